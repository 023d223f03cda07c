"""The plan of a sweep: the normal runs that count what each operation does,
and from their counts the runs with a fault."""

from .cases import ALL_OPERATIONS, CORE_OPERATIONS, ERRORS

SETTLE_MARGIN = 1.02  # allocation counts vary a little between runs


def occurrences(count, full, rare=6, points=8):
    """Which occurrences (1-based) of a call made `count` times are failed:
    all of them in the whole sweep and for rare calls; otherwise the first
    two, the last two and a fixed stride between."""
    if full or count <= rare:
        return list(range(1, count + 1))
    chosen = {1, 2, count - 1, count}
    chosen.update(1 + round(k * (count - 1) / (points - 1)) for k in range(points))
    return sorted(chosen)


def allocation_numbers(count, full):
    """Which allocations are failed, of the `count` a normal run made: all in
    the whole sweep (and a few more, as counts vary a little between runs);
    otherwise the first forty (main setting up: arguments, threads), a stride
    over the middle and each of the last hundred (installing outputs, lines,
    clean-up)."""
    if full:
        return list(range(1, int(count * SETTLE_MARGIN) + 2))
    head = list(range(1, min(count, 40) + 1))
    tail = list(range(max(41, count - 100), count + 1))
    step = max(1, (count - 140) // 250)
    middle = list(range(41, max(41, count - 100), step))
    return sorted(set(head + middle + tail))


def thread_profile(counts_runs, call):
    """The per-thread counts of `call` in each run, each sorted, as a set."""
    return {tuple(sorted(c.get(call, []))) for c in counts_runs}


def syscall_cases(op, variants, entry, full):
    """The runs that fail each chosen occurrence of each call a setting makes,
    with each of its errors; with the stand-in key where that counts the same."""
    cases = []
    real, standin = entry["counts"], entry.get("standin_counts")
    for call in sorted({c for counts in real for c in counts} & set(ERRORS)):
        most = max(max(counts.get(call, [0]) or [0]) for counts in real)
        use_standin = bool(standin) and thread_profile(real, call) == thread_profile(standin, call) \
            and len(thread_profile(real, call)) == 1
        # The quick sweep takes fewer occurrences in the variants, and of the calls
        # only real key generations make, which cost seconds of processor time each.
        points = 10 if not variants else 5
        if standin and not use_standin:
            points = 4 if not variants else 2
        for n in occurrences(most, full, points=points):
            for error in ERRORS[call]:
                cases.append({"op": op, "kind": "syscall", "call": call, "error": error, "n": n,
                              "standin": use_standin, "variants": list(variants)})
    return cases


def alloc_cases(op, allocations, standin, full):
    """The runs that fail an allocation of an operation's usual setting; for
    generate-keys also a sample of those in real key generations."""
    count = max(allocations["allocations"])
    numbers = allocation_numbers(count, full)
    if op in CORE_OPERATIONS and not full:
        # Loading the key is the same core code as in the program's
        # runs; the one-file operation's own part is what follows it
        # (its console line, its output's name, the work, the output).
        numbers = list(range(max(1, count - 200), count + 1))
    cases = [{"op": op, "kind": "alloc", "n": n, "standin": bool(standin), "variants": []} for n in numbers]
    if standin:
        inside = min(allocations["allocations_in_keygen"])
        picks = 24 if full else 3
        for k in range(picks):
            cases.append({"op": op, "kind": "alloc", "in_keygen": True, "variants": [],
                          "n": 1 + k * (inside - 1) // (picks - 1)})
    return cases


def make_plan(baseline, full, settings):
    """The runs of the sweep, from the normal runs' counts."""
    cases = []
    for op, variants in settings:
        cases += syscall_cases(op, variants, baseline[op, variants], full)
        if not variants:
            cases += alloc_cases(op, baseline[op], baseline[op, variants].get("standin_counts"), full)
    return cases


def baseline_cases(settings, repeats):
    """Normal runs: traced (for the counts and the durability checks) in each
    setting, and counted (allocations)."""
    cases = []
    for op, variants in settings:
        for _ in range(repeats):
            cases.append({"op": op, "kind": "trace", "variants": list(variants)})
            if op == "generate":
                cases.append({"op": op, "kind": "trace", "variants": list(variants), "standin": True})
            if not variants:
                # generate-keys' allocations are failed with the stand-in key, and so counted with it.
                cases.append({"op": op, "kind": "count", "standin": op == "generate"})
                if op == "generate":
                    cases.append({"op": op, "kind": "count", "in_keygen": True})
    return cases


def baseline_of(results, settings):
    """What the normal runs counted: {(op, variants): {"counts": [...],
    "standin_counts": [...]}} of the traces and {op: {"allocations": [...],
    "allocations_in_keygen": [...]}} of the allocations."""
    baseline = {}
    for op, variants in settings:
        baseline[op, variants] = {"counts": []}
    for op in ALL_OPERATIONS:
        baseline[op] = {"allocations": [], "allocations_in_keygen": []}
    for r in results:
        c = r["case"]
        if c["kind"] == "trace":
            b = baseline[c["op"], tuple(c.get("variants", []))]
            b.setdefault("standin_counts" if c.get("standin") else "counts", []).append(r["counts"])
        elif c["kind"] == "count" and r["count"] is not None:
            key = "allocations_in_keygen" if c.get("in_keygen") else "allocations"
            baseline[c["op"]][key].append(r["count"])
    return baseline


def selected(cases, only, faults):
    """The runs of the operations and kinds of fault asked for (all where none are named)."""
    ops = set(filter(None, only.split(",")))
    kinds = set(filter(None, faults.split(",")))
    cases = [c for c in cases if (not ops or c["op"] in ops) and c["kind"] in kinds]
    # The slow ones first, so that they do not all come at the end.
    cases.sort(key=lambda c: not (c["op"] == "generate" and not c.get("standin")))
    return cases
