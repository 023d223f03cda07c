"""Many large files encrypted at the default -j, more files than cores, in
interleaved rounds: the processor time per GiB (user and system apart) and
the wall time of
  together   all the files in one run: each worker encrypts several at once
  alone      the same files in runs of as many files as cores: each worker
             one file at a time, one AES chain per core
  baseline   all the files in one run of another build (--baseline, say
             main's), when given
  copies     the same files copied by dd in pieces of the workers' size, one
             dd a file, all at once: what the kernel's reading and writing of
             the bytes costs with no cipher at all, the floor under any
             program that reads and writes them
Files are in a RAM-backed folder, so the disk is out of the picture.

  together.py --build DIR [--files 100] [--size 16M] [--rounds 7] [--baseline CLI]
"""

import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

from common import (cli_path, interleaved, machine_line, make_keys, parse_size, ram_directory, size_name, spread,
                    timing, warn_if_busy, write_random)


class split_timing(timing):
    def __init__(self, wall, user, system):
        super().__init__(wall, user + system)
        self.user = user
        self.system = system


def children_timed(body):
    """The wall time of body() and the user and system time of the processes it waited for."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    body()
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return split_timing(wall, after.ru_utime - before.ru_utime, after.ru_stime - before.ru_stime)


def run_all(commands, cwd):
    """The commands one after another."""
    def body():
        for command in commands:
            subprocess.run(command, check=True, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return children_timed(body)


def run_parallel(commands, cwd):
    """The commands all at once; each is waited for, and any failure fails the run."""
    def body():
        running = [subprocess.Popen(command, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                   for command in commands]
        statuses = [p.wait() for p in running]
        failed = [c for c, status in zip(commands, statuses) if status != 0]
        if failed:
            raise RuntimeError(f"{len(failed)} of {len(commands)} failed, the first: " + " ".join(failed[0]))
    return children_timed(body)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--files", type=int, default=100)
    parser.add_argument("--size", default="16M")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--baseline", help="another build's rsa-file-crypt-cli, run on the same files")
    args = parser.parse_args()
    cli = cli_path(args.build)
    size = parse_size(args.size)
    cores = os.cpu_count() or 1
    gib = args.files * size / (1 << 30)

    print(machine_line(), flush=True)
    warn_if_busy()
    work = tempfile.mkdtemp(prefix="filecrypt-together-", dir=ram_directory())
    try:
        make_keys(cli, work)
        names = ["f%03d" % i for i in range(args.files)]
        for name in names:
            write_random(os.path.join(work, name), size)
        encrypt = ["encrypt", "-q", "--force", "--key", "publicKey.txt"]
        forms = [("together", lambda: run_all([[cli] + encrypt + names], work)),
                 ("alone", lambda: run_all([[cli] + encrypt + names[i:i + cores]
                                            for i in range(0, len(names), cores)], work))]
        if args.baseline:
            baseline = os.path.abspath(args.baseline)
            forms.append(("baseline", lambda: run_all([[baseline] + encrypt + names], work)))
        forms.append(("copies", lambda: run_parallel(
            [["dd", f"if={name}", f"of={name}.enc", "bs=256K", "status=none"] for name in names], work)))

        def prepare(_):
            for name in names:
                try:
                    os.remove(os.path.join(work, name + ".enc"))
                except FileNotFoundError:
                    pass

        # The first run after the files are made takes up to five times the
        # processor time of the rest (the kernel's, for the outputs' pages):
        # a round of each, untimed, first.
        r = interleaved(forms, args.rounds, prepare, warm_up=True)
        print(f"\n{args.files} x {size_name(size)} on {ram_directory()}, encrypt, default -j ({cores}), "
              f"{args.rounds} interleaved rounds; {r.load_line()}")
        # Ratios round by round, against the other build where there is one.
        reference = "baseline" if args.baseline else "alone"
        print(f"| form | CPU per GiB | of which user | of which system | wall | CPU / {reference}'s "
              f"| wall / {reference}'s |")
        print("|---|---|---|---|---|---|---|")
        for name, _ in forms:
            runs = r.runs[name]
            per_gib = spread(t.cpu / gib for t in runs)
            user = spread(t.user / gib for t in runs)
            system = spread(t.system / gib for t in runs)
            cpu_ratio = spread(a.cpu / b.cpu for a, b in zip(runs, r.runs[reference]))
            print(f"| {name} | {per_gib.text(2, ' s')} | {user.text(2, ' s')} | {system.text(2, ' s')} | "
                  f"{r.wall(name).text(3, ' s')} | {cpu_ratio.text(2)} | {r.ratio(name, reference).text(2)} |")
        alone = spread(t.cpu / gib for t in r.runs["alone"])
        copies = spread(t.cpu / gib for t in r.runs["copies"])
        print(f"half of alone's CPU per GiB (the target): {alone.median / 2:.2f} s; the copies alone: "
              f"{copies.median:.2f} s, {copies.median / alone.median:.2f} of alone's")
        for line in r.all_runs():
            print(line)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
