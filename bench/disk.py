"""One large file encrypted and decrypted on a real disk beside the same in a
RAM-backed folder, in one run, in interleaved rounds (the order turns every round),
median (min–max) of the rounds. Every run writes a fresh output (the last one is
removed, and the removal synced to disk, outside the timing); the input is
read once beforehand and stays in the page cache in both places, so the disk
is seen only in the writing and in the flush the program makes before the
output takes its name.

A third form runs the same program on the disk with sync_file_range(2) made
a no-op (bench/no_write_back.c through LD_PRELOAD): the output's write-back
then waits for the final flush instead of starting as each buffer is written.

  disk.py --build DIR [--size 1G] [--runs 5] [--disk-dir /var/tmp]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

from common import (cli_path, command_form, filesystem_type, interleaved, machine_line, make_keys, met, parse_size,
                    ram_directory, size_name, warn_if_busy, write_random)

HERE = os.path.dirname(os.path.abspath(__file__))


def build_shim(build):
    shim = os.path.abspath(os.path.join(build, "no_write_back.so"))
    source = os.path.join(HERE, "no_write_back.c")
    if not os.path.exists(shim) or os.path.getmtime(shim) < os.path.getmtime(source):
        subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", shim, source], check=True)
    return shim


def device_of(path):
    out = subprocess.run(["df", "--output=source,fstype", path], check=True, capture_output=True, text=True).stdout
    return " ".join(out.splitlines()[-1].split())


def remove(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--size", default="1G")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--disk-dir", default="/var/tmp")
    args = parser.parse_args()
    cli = cli_path(args.build)
    size = parse_size(args.size)
    shim = build_shim(args.build)

    print(machine_line(), flush=True)
    warn_if_busy()
    if filesystem_type(args.disk_dir) == "tmpfs":
        print(f"{args.disk_dir} is in memory (tmpfs), not on a disk; give another with --disk-dir", file=sys.stderr)
        return 2
    ram = ram_directory()
    if filesystem_type(ram) != "tmpfs":
        print(f"{ram} is not in memory (tmpfs); set TMPDIR to a tmpfs folder", file=sys.stderr)
        return 2
    print(f"disk: {args.disk_dir} ({device_of(args.disk_dir)}); memory: {ram} (tmpfs); "
          f"{size_name(size)} file", flush=True)

    places = {"disk": tempfile.mkdtemp(prefix="filecrypt-disk-", dir=args.disk_dir),
              "tmpfs": tempfile.mkdtemp(prefix="filecrypt-disk-", dir=ram)}
    try:
        public_key, private_key = make_keys(cli, places["tmpfs"])
        write_random(os.path.join(places["tmpfs"], "plain"), size)
        shutil.copyfile(os.path.join(places["tmpfs"], "plain"), os.path.join(places["disk"], "plain"))
        os.sync()
        # Both inputs in the page cache: read once, outside the timing.
        for folder in places.values():
            with open(os.path.join(folder, "plain"), "rb") as f:
                while f.read(1 << 24):
                    pass
        forms = [("disk", {}), ("disk, no early write-back", {"LD_PRELOAD": shim}), ("tmpfs", {})]
        commands = {"encrypt": ("plain.enc", [cli, "encrypt", "-q", "-k", public_key, "plain"]),
                    "decrypt": ("plain.dec", [cli, "decrypt", "-q", "-k", private_key, "plain.enc"])}
        # Each place's decryption input, before the rounds.
        for folder in places.values():
            subprocess.run(commands["encrypt"][1], cwd=folder, check=True)
        timed = []
        for op, (output, command) in commands.items():
            for name, extra in forms:
                folder = places[name.split(",")[0]]
                timed.append(command_form((name, op), command, cwd=folder, env=dict(os.environ, **extra),
                                          output=os.path.join(folder, output)))

        def prepare(form):
            # The last run's output goes (in command_form) and its removal
            # reaches the disk before the clock starts.
            name, op = form
            remove(os.path.join(places[name.split(",")[0]], commands[op][0]))
            os.sync()

        measured = interleaved(timed, args.runs, prepare)
    finally:
        for folder in places.values():
            shutil.rmtree(folder, ignore_errors=True)

    print()
    print(f"{size_name(size)} file: median (min–max) of {args.runs} interleaved rounds, ratios round by round; "
          f"{measured.load_line()}")
    print()
    print("| place | encrypt | decrypt | time / tmpfs time | target |")
    print("|---|---|---|---|---|")
    for name, _ in forms:
        e, d = measured.wall((name, "encrypt")), measured.wall((name, "decrypt"))
        re_, rd = measured.ratio((name, "encrypt"), ("tmpfs", "encrypt")), measured.ratio((name, "decrypt"), ("tmpfs", "decrypt"))
        goal = f"≤ 1.05: {met(re_.median <= 1.05)}, {met(rd.median <= 1.05)}" if name == "disk" else ""
        ratio = f"encrypt {re_.text()}, decrypt {rd.text()}" if name != "tmpfs" else "1"
        print(f"| {name} | {e.text(2, ' s')} | {d.text(2, ' s')} | {ratio} | {goal} |")
    print()
    for (name, op), values in measured.runs.items():
        print(f"all runs (s), {name}, {op}: " + " ".join(f"{v.wall:.2f}" for v in values))
    return 0


if __name__ == "__main__":
    sys.exit(main())
