"""Many small files through rsa-file-crypt-cli, in a RAM-backed folder, with
-j 1, -j N/2 and the default -j (N = one worker per core), against two
references measured in the same run:
  - `cp -r` of the same tree into a fresh folder (what moving the bytes costs);
  - the RSA ceiling: the time the same number of RSA-4096 operations takes on
    all cores, from `openssl speed -multi N rsa4096` (sign/s for decryption's
    private-key operations, verify/s for encryption's public-key ones).
Each figure is the best of the rounds; a round runs every form in an order
that turns from round to round, and every run writes fresh outputs (the
previous ones are removed first, outside the timing). The quick forms (cp and
the encryptions, well under a second for these sets, so the machine's noise
is large against them) run --quick-runs times in all, spread over the rounds
(more of them, e.g. 9, steady the -j comparison of encryption); the
decryptions --runs times.

  small_files.py --build DIR [--sets 1000x64K,10000x1K] [--runs 3] [--quick-runs 3] [--speed-seconds 5]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

from common import (cli_path, make_keys, machine_line, met, parse_size, ram_directory, run_timed, size_name,
                    warn_if_busy)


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


def measure_set(cli, work, count, size, jobs, runs, quick_runs, public_key, private_key):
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

    def copy_tree(_):
        shutil.rmtree(copy, ignore_errors=True)
        return run_timed(["cp", "-r", plain, copy]).wall

    # Outputs are removed before each run, and again after it, so that the
    # plain tree holds the inputs alone when `cp -r` copies it.
    def encrypt(j):
        remove_all(plain, enc_names)
        t = run_timed([cli, "encrypt", "-q", "-k", public_key, "-j", str(j)] + names, cwd=plain).wall
        remove_all(plain, enc_names)
        return t

    def decrypt(j):
        remove_all(encrypted, dec_names)
        t = run_timed([cli, "decrypt", "-q", "-k", private_key, "-j", str(j)] + enc_names, cwd=encrypted).wall
        remove_all(encrypted, dec_names)
        return t

    quick = [("cp", None, copy_tree)] + [("encrypt", j, encrypt) for j in jobs]
    slow = [("decrypt", j, decrypt) for j in jobs]
    times = {(what, j): [] for what, j, _ in quick + slow}
    per_round = -(-quick_runs // runs)  # rounded up; the last round may take fewer
    for r in range(runs):
        repeats = min(per_round, quick_runs - r * per_round)
        for k in range(repeats):
            turn = (r * per_round + k) % len(quick)
            for what, j, run in quick[turn:] + quick[:turn]:
                times[(what, j)].append(run(j))
        turn = r % len(slow)
        for what, j, run in slow[turn:] + slow[:turn]:
            times[(what, j)].append(run(j))
    shutil.rmtree(plain)
    shutil.rmtree(encrypted)
    shutil.rmtree(copy, ignore_errors=True)
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--sets", default="1000x64K,10000x1K", help="COUNTxSIZE,...")
    parser.add_argument("--runs", type=int, default=3, help="runs of each decryption")
    parser.add_argument("--quick-runs", type=int, default=3, help="runs of cp and of each encryption")
    parser.add_argument("--speed-seconds", type=int, default=5)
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
    print(f"files in {work}; times are the best of {args.quick_runs} (cp, encryption) "
          f"and of {args.runs} (decryption)", flush=True)
    try:
        public_key, private_key = make_keys(cli, work)
        # The ceiling is measured before and after the files, and the faster
        # of the two kept: a busy moment only ever slows it down.
        speeds = [openssl_rsa_speed(cores, args.speed_seconds)]
        results = [measure_set(cli, work, count, size, jobs, args.runs, args.quick_runs, public_key, private_key)
                   for count, size in sets]
        speeds.append(openssl_rsa_speed(cores, args.speed_seconds))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    sign = max(s[0] for s in speeds)
    verify = max(s[1] for s in speeds)

    print()
    print(f"RSA-4096 on {cores} cores (`openssl speed -multi {cores} -seconds {args.speed_seconds} rsa4096`, "
          f"the better of 2): {sign:,.0f} sign/s, {verify:,.0f} verify/s")
    for (count, size), times in zip(sets, results):
        best = {k: min(v) for k, v in times.items()}
        cp = best[("cp", None)]
        dec_ceiling = count / sign
        enc_ceiling = count / verify
        print()
        print(f"| {set_name(count, size)} | encrypt, best of {args.quick_runs} | encrypt / cp -r | "
              f"decrypt, best of {args.runs} | decrypt / RSA ceiling |")
        print("|---|---|---|---|---|")
        print(f"| `cp -r` of the tree | {cp:.3f} s | 1 | | |")
        print(f"| RSA ceiling: {count:,} operations on {cores} cores | {enc_ceiling:.3f} s (public) | "
              f"{enc_ceiling / cp:.2f} | {dec_ceiling:.3f} s (private) | 1 |")
        for j in jobs:
            e, d = best[("encrypt", j)], best[("decrypt", j)]
            label = f"-j {j}" + (" (default)" if j == cores else "")
            print(f"| {label} | {e:.3f} s | {e / cp:.2f} | {d:.3f} s | {d / dec_ceiling:.2f} |")
        print()
        for (what, j), values in times.items():
            label = what if j is None else f"{what} -j {j}"
            print(f"all runs (s), {label}: " + " ".join(f"{v:.3f}" for v in values))

    print()
    print(f"| set | encrypt -j {cores} / cp -r | decrypt -j {cores} / RSA ceiling | "
          f"-j {cores} / -j {half}: encrypt | decrypt |")
    print("|---|---|---|---|---|")
    for (count, size), times in zip(sets, results):
        best = {k: min(v) for k, v in times.items()}
        cp = best[("cp", None)]
        e, d = best[("encrypt", cores)], best[("decrypt", cores)]
        ratio_e = e / best[("encrypt", half)]
        ratio_d = d / best[("decrypt", half)]
        small = size <= (1 << 10)
        goal_e = f" (≤ 3: {met(e / cp <= 3)})" if small else ""
        goal_d = f" (≤ 1.2: {met(d / (count / sign) <= 1.2)})" if small else ""
        print(f"| {set_name(count, size)} | {e / cp:.2f}{goal_e} | {d / (count / sign):.2f}{goal_d} | "
              f"{ratio_e:.2f} (≤ 1: {met(ratio_e <= 1)}) | {ratio_d:.2f} (≤ 1: {met(ratio_d <= 1)}) |")
    print(f"(the cp and RSA-ceiling targets are set for sets of 1 KiB files; -j {cores} against -j {half} for all)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
