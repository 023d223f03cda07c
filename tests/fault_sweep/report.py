"""What a sweep prints of its runs (violations grouped by kind and pattern,
the summary, one run told in full) and the JSON report it writes."""

import json
import re
import shutil
import subprocess

from .cases import shell_command

SEVERITY = ("sweep-self-check", "killed-by-the-system", "crash", "hang", "exit-status", "stray-output",
            "exit-0-but-not-done", "damaged-output", "success-claimed", "leftover-temporary", "file-removed",
            "file-changed", "unexpected-file", "mode-lost", "not-durable", "failure-ignored",
            "reported-failed-but-done", "exit-1-but-done", "failure-unnamed", "message-names-no-file",
            "false-reason", "memory-not-said", "interruption-taken-as-failure")

# What --case prints of a run, in this order, where the run has it.
CASE_KEYS = ("id", "status", "seconds", "stdout", "stderr", "injected", "durability", "blind_spots", "allocation",
             "states", "notes", "violations", "folder")


def severity(kind):
    return SEVERITY.index(kind) if kind in SEVERITY else 99


def pattern_of(text):
    """A violation's text with what differs between alike runs taken out."""
    text = re.sub(r"/[^\s\"]*/folder", "<folder>", text)
    text = re.sub(r"\.fc[0-9a-z]{10}\.tmp", ".fc*.tmp", text)
    text = re.sub(r"\b[abc]\.bin", "X.bin", text)
    return re.sub(r"\d+", "N", text)


def symbolise(ctx, lines):
    """An allocation's call stack with the program's own frames named."""
    named = []
    for line in lines or []:
        m = re.match(r"(.*/([^/(]+))\(\+(0x[0-9a-f]+)\)", line)
        if m and m.group(1) == ctx.cli:
            out = subprocess.run(["addr2line", "-f", "-C", "-e", ctx.cli, m.group(3)], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True) if shutil.which("addr2line") else None
            named.append(out.stdout.splitlines()[0] if out and out.stdout else line)
        else:
            m = re.match(r".*/([^/(]+)\(([^)]*)\)", line)
            named.append("%s:%s" % (m.group(1), m.group(2)) if m else line)
    return [n for n in named if "fault_preload" not in n and "libfault_preload" not in n]


def violation_groups(results):
    """{(kind, pattern): [(run, text)]}: three files failing alike in one run are one case."""
    groups = {}
    for r in results:
        seen = set()
        for kind, text in r["violations"]:
            key = (kind, pattern_of(text))
            if key not in seen:
                seen.add(key)
                groups.setdefault(key, []).append((r, text))
    return groups


def print_member(ctx, r, text, first_text):
    """One run of a group of violations, with the command that repeats it."""
    print("  %s" % r["id"])
    if text != first_text:
        print("    what:     %s" % text)
    if r["injected"]:
        print("    failed:   %s" % "; ".join(r["injected"][:3]))
    if r.get("allocation"):
        print("    failed:   the allocation in %s" % " <- ".join(symbolise(ctx, r["allocation"][1:])[:6]))
    print("    status:   %s" % ("no end (killed)" if r["status"] is None else r["status"]))
    for line in r["stderr"].splitlines()[:4]:
        print("    stderr:   %s" % line[:240])
    print("    command:  %s" % shell_command(ctx, r["case"]))


def print_violations(ctx, results):
    groups = violation_groups(results)
    order = sorted(groups, key=lambda g: (severity(g[0]), -len(groups[g])))
    for key in order:
        members = groups[key]
        kind = key[0]
        print("\n[%s] %s   (%d run%s)" % (kind, members[0][1], len(members), "" if len(members) == 1 else "s"))
        for r, text in members[:3]:
            print_member(ctx, r, text, members[0][1])
        if len(members) > 3:
            print("  and %d more: %s" % (len(members) - 3, " ".join(r["id"] for r, _ in members[3:])))
    return groups


def tally(results):
    """Runs per operation, runs with a fault made, runs by how they ended,
    and runs with each kind of violation."""
    by_op = {}
    outcome = {"exit 0": 0, "exit 1": 0, "other": 0}
    faults = 0
    kinds = {}
    for r in results:
        by_op[r["case"]["op"]] = by_op.get(r["case"]["op"], 0) + 1
        faults += r["fault_made"]
        key = "exit 0" if r["status"] == 0 else "exit 1" if r["status"] == 1 else "other"
        outcome[key] += 1
        for kind in {k for k, _ in r["violations"]}:
            kinds[kind] = kinds.get(kind, 0) + 1
    return by_op, faults, outcome, kinds


def summary(results, seconds, jobs):
    by_op, faults, outcome, kinds = tally(results)
    bad = sum(1 for r in results if r["violations"])
    print("\n== fault sweep: %d runs in %.0f s with %d workers (%s)" % (
        len(results), seconds, jobs, ", ".join("%s %d" % kv for kv in sorted(by_op.items()))))
    print("   a fault was made in %d runs; exit 0: %d, exit 1: %d, other ends: %d" % (
        faults, outcome["exit 0"], outcome["exit 1"], outcome["other"]))
    if kinds:
        print("   runs with violations: %d, by kind:" % bad)
        for kind in sorted(kinds, key=severity):
            print("     %-32s %d" % (kind, kinds[kind]))
    else:
        print("   no violations")
    return bad


def report_entry(r):
    """Everything of a run with violations; of the others, what they were and how they ended."""
    return {k: r[k] for k in r if k != "counts" and (r["violations"] or k in ("id", "status", "seconds"))}


def write_report(path, results):
    with open(path, "w") as f:
        json.dump([report_entry(r) for r in results], f, indent=1, default=str)


def print_case(ctx, r):
    """One run told in full, for --case."""
    print(json.dumps({k: r[k] for k in CASE_KEYS if k in r}, indent=2))
    if r.get("allocation"):
        print("allocation that failed: " + " <- ".join(symbolise(ctx, r["allocation"][1:])))
    print("command: " + shell_command(ctx, r["case"]))


def print_baseline(baseline, settings, operations, errors):
    """What the normal runs counted: the most calls of each kind in a thread, and the allocations."""
    for op, variants in settings:
        b = baseline[op, variants]
        most = {c: max(max(k.get(c, [0]) or [0]) for k in b["counts"]) for c in errors
                if any(c in k for k in b["counts"])}
        print("   %s: most calls in a thread: %s" % ("/".join((op,) + variants), " ".join(
            "%s %d" % kv for kv in sorted(most.items()))), flush=True)
    for op in operations:
        b = baseline[op]
        print("   %s: allocations %s%s" % (op, "/".join(map(str, b["allocations"])), (
            ", in key generation " + "/".join(map(str, b["allocations_in_keygen"])))
            if b["allocations_in_keygen"] else ""), flush=True)
