"""How long a key pair takes, as a distribution: `rsa-file-crypt-cli
generate-keys` (each prime of the RSA-4096 key raced by several searches,
the first to find one wins) against `openssl genpkey` (one generation), taken in turn
(the order turning each round), so that a slow moment of the machine
touches both alike. Prime search times have a long tail; the median, the
90th percentile (nearest rank) and the worst run are reported, each as a
ratio of ours to openssl's, with the processor time each spent.

  keygen_spread.py --build DIR [--runs 30]
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile

from common import cli_path, command_form, interleaved, machine_line, met, nearest_rank, ram_directory, warn_if_busy


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--runs", type=int, default=30)
    args = parser.parse_args()
    cli = cli_path(args.build)

    print(machine_line(), flush=True)
    warn_if_busy()
    work = tempfile.mkdtemp(prefix="filecrypt-keygen-", dir=ram_directory())
    try:
        measured = interleaved([command_form("ours", [cli, "generate-keys", "-f", "-q"], cwd=work),
                                command_form("openssl", ["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                                         "rsa_keygen_bits:4096", "-out", os.devnull], cwd=work)],
                               args.runs)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    ours, theirs = measured.runs["ours"], measured.runs["openssl"]

    def figures(runs):
        wall = [t.wall for t in runs]
        return {"median": statistics.median(wall), "p90": nearest_rank(wall, 0.9), "worst": max(wall),
                "best": min(wall), "cpu": statistics.median(t.cpu for t in runs)}

    o, t = figures(ours), figures(theirs)
    targets = {"median": 0.5, "p90": 0.45}
    print()
    print(f"{measured.load_line()}; the race's median ratio round by round: {measured.ratio('ours', 'openssl').text()}")
    print()
    print(f"| RSA-4096 key pair, {args.runs} runs each, taken in turn | ours | openssl genpkey | ours / openssl | target |")
    print("|---|---|---|---|---|")
    for name, label in (("best", "minimum"), ("median", "median"), ("p90", "90th percentile"), ("worst", "worst")):
        ratio = o[name] / t[name]
        goal = f"≤ {targets[name]}: {met(ratio <= targets[name])}" if name in targets else ""
        print(f"| {label} | {o[name]:.2f} s | {t[name]:.2f} s | {ratio:.2f} | {goal} |")
    cpu_ratio = o["cpu"] / t["cpu"]
    print(f"| processor time, median | {o['cpu']:.2f} s | {t['cpu']:.2f} s | {cpu_ratio:.2f} "
          f"| ≤ 1.6: {met(cpu_ratio <= 1.6)} |")
    print()
    print("all runs (s), ours:   " + " ".join(f"{x.wall:.2f}" for x in ours))
    print("all runs (s), openssl: " + " ".join(f"{x.wall:.2f}" for x in theirs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
