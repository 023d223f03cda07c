"""A sweep of injected faults through rsa-file-crypt-cli.

For each operation (generate-keys --force over an existing pair; encrypt and
decrypt of three files with -j 2: two small enough for the one-pass path and
one of about 3 MiB for the threaded pipeline; the same with the fault library
making the file system one without O_TMPFILE, and for generate-keys one
without RENAME_EXCHANGE; encrypt and decrypt without --force where no output
exists yet, so that each output takes a free name; decrypt with the private key from a pipe on
standard input (--key -); the large file decrypted into /dev/null and encrypted into a FIFO that the
sweep reads (-o); and the core's encrypt and decrypt of the large file
through tests/support/core_driver; where /dev/fuse is there, generate-keys --force
and encrypt where no output exists in a folder on the tests' FUSE file system,
tests/support/test_fuse.cpp, which has neither links, renameat2's flags nor
unnamed temporaries) it

  * traces a normal run with strace -f, checks from the trace that every
    output's data is synced before the rename or link that names it and its
    folder after, and counts each system call per thread;
  * fails each occurrence of each system call that can fail in a way worth
    seeing, with each error it can return (strace -e inject=CALL:error=E:when=N);
  * fails each heap allocation in turn (FILECRYPT_FAULT_ALLOC_FAILS_AT=N, from
    the fault library, tests/support/fault_preload.cpp);

and after every run checks that nothing crashed or hung, that exit status 0
means every output is complete and correct, and that otherwise each failure
has a one-line message naming its file (or the key pair's folder), with a
reason that is not false, and that every name still holds its old content and
mode, with no temporary left behind.

strace counts the calls for when=N per thread, from the thread's first traced
call. So that the dynamic loader's calls are not counted (they are the same in
every run, and not the program's), the fault library holds the program at the
start of main (FILECRYPT_FAULT_AWAIT_TRACER) until strace has attached to it
(strace -f -p); each thread's counts then start at main or at its creation.
As the counts are per thread, when=N fails the Nth call in every thread that
makes that many; every occurrence is failed in some run.

The key generation's search for primes takes seconds of processor time and
its allocations come in a random order. Where that cannot change what is
counted (allocations outside the generation, and each system call whose
counts per thread are the same either way), generate-keys runs get a
stand-in key at once (FILECRYPT_FAULT_KEY_FROM); the calls the generation
itself makes, and a sample of its allocations, are failed in real generations.

  fault_sweep.py                 the quick sweep: every occurrence of the rare
                                 calls, a fixed sample of the frequent ones and
                                 of the allocations
  fault_sweep.py --full          every occurrence and every allocation
  fault_sweep.py --case ID       one run, described in full (IDs are printed
                                 with each violation); --keep keeps its folder
  fault_sweep.py --list          the runs a sweep would make, without making them

Exit status: 0 when no check failed, 1 when any did, 2 when the sweep itself
could not run (missing tools, or a normal run that already fails).

The sweep's parts: cases.py (the operations, their settings and variants, a
run's ID and command), trace.py (strace's output), durability.py (what a
trace shows of syncs), folders.py (templates, keys, FUSE), runs.py (one run),
checks.py (the checks of a run), plan.py (which runs), report.py (what is
printed, and the JSON report); this file drives them.
"""

import argparse
import concurrent.futures
import dataclasses
import functools
import os
import shutil
import sys
import tempfile
import time

from . import report
from .cases import ALL_OPERATIONS, ERRORS, OPERATIONS, PROGRAM, case_id, parse_case_id
from .context import Context
from .folders import make_templates, mount_fuse, unmount_fuse
from .plan import baseline_cases, baseline_of, make_plan, selected
from .runs import TracerFailed, prepare_worker, run_case

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TIMEOUT = 30


def parse_arguments(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--full", action="store_true", help="every occurrence and every allocation")
    parser.add_argument("--case", action="append", default=[], metavar="ID", help="one run, told in full")
    parser.add_argument("--list", action="store_true", help="print the runs, make none")
    parser.add_argument("--keep", action="store_true", help="keep the sweep's folders")
    parser.add_argument("--only", default="", help="operations, comma-separated: %s" % ",".join(ALL_OPERATIONS))
    parser.add_argument("--faults", default="syscall,alloc", help="kinds of fault, comma-separated: syscall,alloc")
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "test"), help="the build to test")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--timeout", type=int, default=TIMEOUT, help="seconds a run may take")
    parser.add_argument("--scratch", default=os.environ.get("FAULT_SWEEP_SCRATCH", tempfile.gettempdir()),
                        help="where the runs' folders go")
    parser.add_argument("--report", help="write every run's result to this JSON file")
    args = parser.parse_args(argv)
    args.build = os.path.abspath(args.build)
    return args


def context_of(args):
    """The programs of the build and the tools; None, having said what is missing, without them."""
    ctx = Context(build=args.build, cli=os.path.join(args.build, "cli", PROGRAM),
                  driver=os.path.join(args.build, "tests", "core_driver"),
                  preload=os.path.join(args.build, "tests", "libfault_preload.so"),
                  strace=shutil.which("strace"), openssl=shutil.which("openssl"),
                  timeout=args.timeout, keep=args.keep)
    for what in ("cli", "driver", "preload"):
        if not os.access(getattr(ctx, what), os.R_OK):
            print("fault sweep: %s is not built" % getattr(ctx, what), file=sys.stderr)
            return None
    for tool in ("strace", "openssl"):
        if getattr(ctx, tool) is None:
            print("fault sweep: needs %s (scripts/install-deps.sh test)" % tool, file=sys.stderr)
            return None
    return ctx


def run_all(pool, ctx, cases, label):
    """Runs the cases on the pool, with a line of progress now and then; the
    results in the order of the cases."""
    results = []
    started = last = time.monotonic()
    futures = {pool.submit(run_case, ctx, c): i for i, c in enumerate(cases)}
    for future in concurrent.futures.as_completed(futures):
        results.append((futures[future], future.result()))
        now = time.monotonic()
        if now - last >= 15:
            last = now
            print("   %s: %d of %d runs, %.0f s" % (label, len(results), len(cases), now - started), flush=True)
    return [r for _, r in sorted(results, key=lambda pair: pair[0])]


def tell_cases(ctx, ids):
    """--case: each run made here, and told in full."""
    prepare_worker()
    results = [run_case(ctx, parse_case_id(c)) for c in ids]
    for r in results:
        report.print_case(ctx, r)
    return 1 if any(r["violations"] for r in results) else 0


def normal_runs(pool, ctx, full):
    """The counts of the normal runs and their results; None for the counts,
    having said why, when a normal run already fails."""
    print("== fault sweep (%s): normal runs, traced and counted" % ("whole" if full else "quick"), flush=True)
    base_results = list(pool.map(functools.partial(run_case, ctx),
                                 baseline_cases(ctx.settings, 3 if full else 2)))
    failing = [r for r in base_results if r["status"] != 0]
    if failing:
        report.print_violations(ctx, failing)
        for r in failing:
            print("fault sweep: a normal run fails: %s (status %s): %s"
                  % (r["id"], r["status"], r["stderr"].strip()[:400]), file=sys.stderr)
        return None, base_results
    return baseline_of(base_results, ctx.settings), base_results


def finish(ctx, args, results, seconds):
    """The report, the violations and the summary; the exit status."""
    if args.report:
        report.write_report(args.report, results)
    report.print_violations(ctx, results)
    bad = report.summary(results, seconds, args.jobs)
    if bad:
        print("   each run above is repeated, and told in full, by: scripts/fault_sweep.py --case ID [--keep];")
        print("   the commands shown use the sweep's folders, which are removed at its end unless --keep is given")
    return 1 if bad else 0


def sweep(ctx, args, started):
    """The normal runs, the plan from them, and (unless --list) its runs."""
    with concurrent.futures.ProcessPoolExecutor(max_workers=args.jobs, initializer=prepare_worker) as pool:
        baseline, base_results = normal_runs(pool, ctx, args.full)
        if baseline is None:
            return 2
        cases = selected(make_plan(baseline, args.full, ctx.settings), args.only, args.faults)
        report.print_baseline(baseline, ctx.settings, OPERATIONS, ERRORS)
        if args.list:
            for c in cases:
                print(case_id(c))
            print("%d runs" % len(cases))
            return 0
        print("== fault sweep: %d runs with a fault" % len(cases), flush=True)
        results = run_all(pool, ctx, cases, "faults")
    return finish(ctx, args, base_results + results, time.monotonic() - started)


def with_fuse(ctx, root):
    """The FUSE daemon (None where there is none), and the context with its
    mount point or, without one, without the settings on it."""
    daemon, mountpoint, no_fuse = mount_fuse(ctx, root)
    if no_fuse:
        print("   no runs on FUSE: %s" % no_fuse, flush=True)
        return None, dataclasses.replace(ctx, settings=tuple(s for s in ctx.settings if "fuse" not in s[1]))
    return daemon, dataclasses.replace(ctx, fuse=mountpoint)


def main(argv=None):
    args = parse_arguments(argv)
    ctx = context_of(args)
    if ctx is None:
        return 2
    root = tempfile.mkdtemp(prefix="fault-sweep-", dir=args.scratch)
    ctx = dataclasses.replace(ctx, runs=os.path.join(root, "runs"))
    os.makedirs(ctx.runs)
    started = time.monotonic()
    daemon = None
    try:
        daemon, ctx = with_fuse(ctx, root)
        ctx = make_templates(ctx, root)
        if args.case:
            return tell_cases(ctx, args.case)
        return sweep(ctx, args, started)
    except TracerFailed as failure:
        print("fault sweep: strace cannot trace the program: %s" % failure, file=sys.stderr)
        return 2
    finally:
        if daemon is not None:
            unmount_fuse(ctx.fuse, daemon)
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)
        else:
            print("   folders kept in %s (those of runs on FUSE in its fuse-backing)" % root)
