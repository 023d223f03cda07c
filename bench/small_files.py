"""Many small files through rsa-file-crypt-cli, in a RAM-backed folder, with
-j 1, -j N/2 and the default -j (N = one worker per core), against two
references measured in the same run:
  - `cp -r` of the same tree into a fresh folder (what moving the bytes costs);
  - the RSA ceiling: the time the same number of RSA-4096 operations takes on
    all cores, from `openssl speed -multi N rsa4096` (sign/s for decryption's
    private-key operations, verify/s for encryption's public-key ones).
Every form runs once in each round, in an order that turns from round to
round; the ceiling is measured in each round too (`openssl speed` for
--speed-seconds), so that every ratio is taken within a round. Figures are
the median of the rounds with the minimum and maximum beside it. Every run
writes fresh outputs (the previous ones are removed first, outside the
timing). With --baseline, another build (say main's) runs the same
encryptions and decryptions at -j N/2 and -j N in the same rounds, and each
form's time is also given over the other build's.

  small_files.py --build DIR [--sets 1000x64K,10000x1K] [--rounds 5] [--speed-seconds 2] [--baseline CLI]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

from common import (cli_path, interleaved, make_keys, machine_line, met, parse_size, ram_directory, run_timed,
                    size_name, spread, timing, warn_if_busy)


def openssl_rsa_speed(cores, seconds):
    """(sign/s, verify/s) of RSA-4096 on all cores together."""
    out = subprocess.run(["openssl", "speed", "-multi", str(cores), "-seconds", str(seconds), "rsa4096"],
                         check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        if re.match(r"\s*rsa\s+4096\s+bits", line):
            fields = line.split()
            return float(fields[-2]), float(fields[-1])
    raise RuntimeError("no rsa 4096 line in the output of openssl speed:\n" + out)


def remove_all(folder, names):
    for name in names:
        try:
            os.remove(os.path.join(folder, name))
        except FileNotFoundError:
            pass


def set_name(count, size):
    return f"{count:,} × {size_name(size)}"


def measure_set(cli, work, count, size, jobs, rounds, speed_seconds, public_key, private_key, baseline):
    cores = os.cpu_count() or 1
    plain = os.path.join(work, "plain")
    encrypted = os.path.join(work, "encrypted")
    copy = os.path.join(work, "copy")
    os.mkdir(plain)
    os.mkdir(encrypted)
    names = [f"f{i:05}" for i in range(count)]
    for name in names:
        with open(os.path.join(plain, name), "wb") as f:
            f.write(os.urandom(size))
    enc_names = [n + ".enc" for n in names]
    dec_names = [n + ".dec" for n in names]
    # The decryptions' inputs, made once and kept apart from the plain tree,
    # so that `cp -r` copies the inputs alone.
    subprocess.run([cli, "encrypt", "-q", "-k", public_key] + names, cwd=plain, check=True)
    for name in enc_names:
        os.rename(os.path.join(plain, name), os.path.join(encrypted, name))

    def copy_tree():
        return run_timed(["cp", "-r", plain, copy])

    verify_rates = []

    def ceiling():
        # The time `count` private-key operations take at openssl's rate in
        # this round (its verify rate kept for the encryption ceiling).
        sign, verify = openssl_rsa_speed(cores, speed_seconds)
        verify_rates.append(verify)
        return timing(count / sign, 0.0)

    def encrypt(j, program=cli):
        return lambda: run_timed([program, "encrypt", "-q", "-k", public_key, "-j", str(j)] + names, cwd=plain)

    def decrypt(j, program=cli):
        return lambda: run_timed([program, "decrypt", "-q", "-k", private_key, "-j", str(j)] + enc_names,
                                 cwd=encrypted)

    # Outputs are removed before each run and after the rounds, so that the
    # plain tree holds the inputs alone when `cp -r` copies it.
    def prepare(_):
        shutil.rmtree(copy, ignore_errors=True)
        remove_all(plain, enc_names)
        remove_all(encrypted, dec_names)

    forms = ([("cp", copy_tree), ("ceiling", ceiling)] + [(f"encrypt -j {j}", encrypt(j)) for j in jobs]
             + [(f"decrypt -j {j}", decrypt(j)) for j in jobs])
    if baseline:
        forms += [(f"baseline {way} -j {j}", run(j, baseline)) for j in jobs[-2:]
                  for way, run in (("encrypt", encrypt), ("decrypt", decrypt))]
    measured = interleaved(forms, rounds, prepare)
    prepare(None)
    shutil.rmtree(plain)
    shutil.rmtree(encrypted)
    return measured, spread(verify_rates)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--sets", default="1000x64K,10000x1K", help="COUNTxSIZE,...")
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds of every form")
    parser.add_argument("--speed-seconds", type=int, default=2)
    parser.add_argument("--baseline", help="another build's rsa-file-crypt-cli, run on the same files")
    args = parser.parse_args()

    cli = cli_path(args.build)
    cores = os.cpu_count() or 1
    jobs = sorted({1, max(1, cores // 2), cores})
    half = max(1, cores // 2)
    sets = []
    for item in args.sets.split(","):
        count, size = item.split("x")
        sets.append((int(count), parse_size(size)))

    print(machine_line(), flush=True)
    warn_if_busy()
    work = tempfile.mkdtemp(prefix="filecrypt-small-", dir=ram_directory())
    print(f"files in {work}; every figure is the median (min–max) of {args.rounds} interleaved rounds, "
          f"every ratio taken round by round", flush=True)
    try:
        public_key, private_key = make_keys(cli, work)
        baseline = os.path.abspath(args.baseline) if args.baseline else None
        results = [measure_set(cli, work, count, size, jobs, args.rounds, args.speed_seconds, public_key, private_key,
                               baseline) for count, size in sets]
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print()
    print(f"RSA ceiling: the time as many RSA-4096 private-key operations take on {cores} cores at the rate of "
          f"`openssl speed -multi {cores} -seconds {args.speed_seconds} rsa4096`, measured in each round")
    for (count, size), (m, verify) in zip(sets, results):
        cp = m.wall("cp")
        ceiling = m.wall("ceiling")
        print()
        print(f"{set_name(count, size)}: {m.load_line()}")
        print()
        print("| form | encrypt | encrypt / cp -r | decrypt | decrypt / RSA ceiling |")
        print("|---|---|---|---|---|")
        print(f"| `cp -r` of the tree | {cp.text(3, ' s')} | 1 | | |")
        print(f"| RSA ceiling: {count:,} operations on {cores} cores | {count / verify.median:.3f} s (public, "
              f"at the median verify rate) | | {ceiling.text(3, ' s')} (private) | 1 |")
        for j in jobs:
            e, d = m.wall(f"encrypt -j {j}"), m.wall(f"decrypt -j {j}")
            label = f"-j {j}" + (" (default)" if j == cores else "")
            print(f"| {label} | {e.text(3, ' s')} | {m.ratio(f'encrypt -j {j}', 'cp').text()} | {d.text(3, ' s')} | "
                  f"{m.ratio(f'decrypt -j {j}', 'ceiling').text()} |")
        if baseline:
            print()
            print(f"| against {baseline} | encrypt: this / that | decrypt: this / that |")
            print("|---|---|---|")
            for j in jobs[-2:]:
                print(f"| -j {j} | {m.ratio(f'encrypt -j {j}', f'baseline encrypt -j {j}').text()} | "
                      f"{m.ratio(f'decrypt -j {j}', f'baseline decrypt -j {j}').text()} |")
        print()
        print("\n".join(m.all_runs()))

    print()
    print(f"| set | encrypt -j {cores} / cp -r | decrypt -j {cores} / RSA ceiling | "
          f"-j {cores} / -j {half}: encrypt | decrypt |")
    print("|---|---|---|---|---|")
    for (count, size), (m, _) in zip(sets, results):
        e = m.ratio(f"encrypt -j {cores}", "cp")
        d = m.ratio(f"decrypt -j {cores}", "ceiling")
        ratio_e = m.ratio(f"encrypt -j {cores}", f"encrypt -j {half}")
        ratio_d = m.ratio(f"decrypt -j {cores}", f"decrypt -j {half}")
        small = size <= (1 << 10)
        goal_e = f" (≤ 1.3: {met(e.median <= 1.3)})" if small else ""
        goal_d = f" (≤ 1.2: {met(d.median <= 1.2)})" if small else ""
        print(f"| {set_name(count, size)} | {e.text()}{goal_e} | {d.text()}{goal_d} | "
              f"{ratio_e.text()} (≤ 1: {met(ratio_e.median <= 1)}) | {ratio_d.text()} (≤ 1: {met(ratio_d.median <= 1)}) |")
    print(f"(the cp and RSA-ceiling targets are set for sets of 1 KiB files; -j {cores} against -j {half} for all)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
