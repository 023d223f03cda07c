"""Many small files encrypted on a real disk (/var/tmp, or --disk-dir)
against `cp -r` of the same tree followed by `sync -f` (the copy made
durable, as every output of rsa-file-crypt-cli is before its line is
printed), in interleaved rounds; median (min–max) of the rounds, ratios
round by round. Every run writes fresh outputs: the previous ones are
removed, and the removal synced to disk, outside the timing. With
--compare BUILD, another build's program (say, main's) runs in the same
rounds as a form of its own.

  disk_small_files.py --build DIR [--compare DIR] [--sets 10000x1K,1000x64K] [--rounds 5] [--disk-dir /var/tmp]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

from common import (cli_path, filesystem_type, interleaved, machine_line, make_keys, met, parse_size, run_timed,
                    size_name, warn_if_busy)


def remove_outputs(folder):
    for name in os.listdir(folder):
        if name.endswith(".enc"):
            os.remove(os.path.join(folder, name))


def measure_set(programs, work, count, size, rounds, public_key):
    plain = os.path.join(work, "plain")
    copy = os.path.join(work, "copy")
    os.mkdir(plain)
    names = [f"f{i:05}" for i in range(count)]
    for name in names:
        with open(os.path.join(plain, name), "wb") as f:
            f.write(os.urandom(size))
    os.sync()

    def copy_tree():
        return run_timed(["sh", "-c", 'cp -r "$0" "$1" && sync -f "$1"', plain, copy])

    def encrypt(cli):
        return lambda: run_timed([cli, "encrypt", "-q", "-k", public_key] + names, cwd=plain)

    def prepare(_):
        shutil.rmtree(copy, ignore_errors=True)
        remove_outputs(plain)
        os.sync()

    forms = [("cp -r + sync -f", copy_tree)] + [(name, encrypt(cli)) for name, cli in programs]
    measured = interleaved(forms, rounds, prepare)
    prepare(None)
    shutil.rmtree(plain)
    return measured


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--compare", help="another build, run in the same rounds")
    parser.add_argument("--sets", default="10000x1K,1000x64K", help="COUNTxSIZE,...")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--disk-dir", default="/var/tmp")
    args = parser.parse_args()

    programs = [("encrypt", cli_path(args.build))]
    if args.compare:
        programs.append(("encrypt, " + os.path.basename(os.path.normpath(args.compare)), cli_path(args.compare)))
    print(machine_line(), flush=True)
    warn_if_busy()
    if filesystem_type(args.disk_dir) == "tmpfs":
        print(f"{args.disk_dir} is in memory (tmpfs), not on a disk; give another with --disk-dir", file=sys.stderr)
        return 2
    sets = []
    for item in args.sets.split(","):
        count, size = item.split("x")
        sets.append((int(count), parse_size(size)))
    work = tempfile.mkdtemp(prefix="filecrypt-disk-small-", dir=args.disk_dir)
    kind = filesystem_type(args.disk_dir)
    print(f"files in {work} ({kind}); default -j; every figure is the median (min–max) of {args.rounds} "
          f"interleaved rounds, every ratio taken round by round", flush=True)
    try:
        public_key, _ = make_keys(programs[0][1], work)
        results = [measure_set(programs, work, count, size, args.rounds, public_key) for count, size in sets]
    finally:
        shutil.rmtree(work, ignore_errors=True)

    for (count, size), m in zip(sets, results):
        print()
        print(f"{count:,} × {size_name(size)} on {kind}: {m.load_line()}")
        print()
        print("| form | time | time / (cp -r + sync -f) |")
        print("|---|---|---|")
        print(f"| `cp -r` + `sync -f` | {m.wall('cp -r + sync -f').text(3, ' s')} | 1 |")
        for name, _ in programs:
            ratio = m.ratio(name, "cp -r + sync -f")
            goal = f" (≤ 1.5: {met(ratio.median <= 1.5)})" if name == "encrypt" and size <= (1 << 10) else ""
            print(f"| {name} | {m.wall(name).text(3, ' s')} | {ratio.text()}{goal} |")
        print()
        print("\n".join(m.all_runs()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
