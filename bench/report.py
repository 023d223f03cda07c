"""Runs the benchmark programs and the tools people use instead, and prints
one table of the figures, as ratios against limits measured in the same run."""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from common import machine_line

UNITS = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}


def parse_size(text):
    return int(text[:-1]) * UNITS[text[-1]] if text[-1] in UNITS else int(text)


def size_name(size):
    for unit, name in ((1 << 30, "GiB"), (1 << 20, "MiB"), (1 << 10, "KiB")):
        if size >= unit and size % unit == 0:
            return f"{size // unit} {name}"
    return f"{size} B"


def ram_directory():
    return os.environ.get("TMPDIR") or ("/dev/shm" if os.access("/dev/shm", os.W_OK) else "/tmp")


def make_file(path, size):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for done in range(0, size, len(block)):
            f.write(block[: min(len(block), size - done)])


def timed(command, runs=3, cwd=None, output=None, best=False):
    """Median (or best) wall time of `runs` runs; `output` is removed before
    each, so that every tool writes a new file rather than replacing one."""
    times = []
    for _ in range(runs):
        if output is not None and os.path.exists(os.path.join(cwd or ".", output)):
            os.remove(os.path.join(cwd or ".", output))
        start = time.perf_counter()
        subprocess.run(command, check=True, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
    return min(times) if best else statistics.median(times)


def met(ok):
    return "met" if ok else "MISSED"


def cli_parallel(args):
    # The command-line program on many files at once: all cores (the default
    # -j) against one job and against half the cores, in the same run. CFB
    # encryption is serial within a file, so the gain comes from working on
    # files side by side; more workers must never make it slower.
    cli = os.path.abspath(os.path.join(args.build, "cli", "rsa-file-crypt-cli"))
    if os.path.exists(cli):
        work = tempfile.mkdtemp(prefix="filecrypt-cli-", dir=ram_directory())
        try:
            names = [f"f{i:02}" for i in range(args.cli_files)]
            for name in names:
                make_file(os.path.join(work, name), parse_size(args.cli_size))
            subprocess.run(["openssl", "genrsa", "-traditional", "-out", "priv.pem", "4096"], cwd=work, check=True,
                           stderr=subprocess.DEVNULL)
            subprocess.run(["openssl", "pkey", "-in", "priv.pem", "-pubout", "-out", "pub.pem"], cwd=work, check=True)
            cores = os.cpu_count()
            half = max(1, cores // 2)
            jobs = sorted({1, half, cores})

            def run_cli(op, j):
                inputs = names if op == "encrypt" else [name + ".enc" for name in names]
                key = "pub.pem" if op == "encrypt" else "priv.pem"
                for name in names:
                    output = os.path.join(work, name + (".enc" if op == "encrypt" else ".dec"))
                    if os.path.exists(output):
                        os.remove(output)
                start = time.perf_counter()
                subprocess.run([cli, op, "--key", key, "-j", str(j)] + inputs, cwd=work, check=True,
                               stdout=subprocess.DEVNULL)
                return time.perf_counter() - start

            # Rounds take every -j in turn, in an order that turns each round,
            # so that a slow moment of the machine touches all of them alike.
            # Each round's decryptions read what its last encryption wrote.
            best = {}
            for r in range(3):
                turn = r % len(jobs)
                for op in ("encrypt", "decrypt"):
                    for j in jobs[turn:] + jobs[:turn]:
                        t = run_cli(op, j)
                        best[op, j] = min(best.get((op, j), t), t)
            print()
            print(f"| rsa-file-crypt-cli, {args.cli_files} files of {args.cli_size}, best of 3 | encrypt | speed-up | "
                  f"decrypt | speed-up | target |")
            print("|---|---|---|---|---|---|")
            for j in jobs:
                e, d = best["encrypt", j], best["decrypt", j]
                e1, d1 = best["encrypt", 1], best["decrypt", 1]
                goal = f"encrypt ≥ 6 × on 15 cores: {met(e1 / e >= 6)}" if j == cores else ""
                print(f"| -j {j} | {e:.2f} s | {e1 / e:.1f} × | {d:.2f} s | {d1 / d:.1f} × | {goal} |")
            re_ = best["encrypt", cores] / best["encrypt", half]
            rd = best["decrypt", cores] / best["decrypt", half]
            print(f"| time -j {cores} / time -j {half} | {re_:.2f} | | {rd:.2f} | | "
                  f"≤ 1: {met(re_ <= 1)}, {met(rd <= 1)} |")
        finally:
            shutil.rmtree(work, ignore_errors=True)



def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--sizes", required=True)
    parser.add_argument("--big", required=True)
    parser.add_argument("--peak-sizes", required=True)
    parser.add_argument("--keygen-runs", type=int, required=True)
    parser.add_argument("--cli-files", type=int, default=16)
    parser.add_argument("--cli-size", default="64M")
    parser.add_argument("--only-cli", action="store_true", help="just the command-line program's parallel run")
    args = parser.parse_args()
    if args.only_cli:
        cli_parallel(args)
        return 0

    bench = os.path.join(args.build, "bench", "throughput_bench")
    peak = os.path.join(args.build, "bench", "peak_memory")
    out_json = os.path.join(args.build, "throughput.json")
    print(f"{machine_line()}; files in {ram_directory()}", flush=True)
    print("file rates are the best of 3 repetitions; key generation figures are medians", flush=True)
    subprocess.run([bench, f"--sizes={args.sizes}", f"--keygen-runs={args.keygen_runs}",
                    "--benchmark_out_format=json", f"--benchmark_out={out_json}"], check=True)
    with open(out_json) as f:
        results = json.load(f)["benchmarks"]

    writes = {}   # name -> seconds per call, for benchmarks that move no bytes
    rate = {}     # name -> bytes per second
    median = {}   # name -> seconds
    for r in results:
        name = r["run_name"] if "run_name" in r else r["name"]
        if r.get("run_type") == "aggregate":
            if r.get("aggregate_name") == "median":
                median[name.split("/")[0]] = r["real_time"] / 1000.0
            continue
        if "bytes_per_second" in r:
            # The best of the repetitions: noise on a shared machine only ever adds time.
            key = name.split("/real_time")[0].split("/repeats")[0]
            rate[key] = max(rate.get(key, 0.0), r["bytes_per_second"])
        elif name.startswith("write_key_files"):
            writes["write_key_files"] = r["real_time"] / 1000.0

    cfb = rate["openssl_aes256_cfb_encrypt"]
    cfb_dec = rate["openssl_aes256_cfb_decrypt"]
    ecb = rate["openssl_aes256_ecb_encrypt"]
    core_enc = rate["core_content_encrypt"]
    core_enc_evp = rate["core_content_encrypt_evp"]
    core_dec = rate["core_content_decrypt"]
    gb = 1e9
    print()
    print("| measurement | figure | ratio | target |")
    print("|---|---|---|---|")
    print(f"| OpenSSL AES-256-CFB encrypt (limit for encryption) | {cfb / gb:.2f} GB/s | 1 | |")
    print(f"| OpenSSL AES-256-CFB decrypt | {cfb_dec / gb:.2f} GB/s | {cfb_dec / cfb:.2f} × CFB encrypt | |")
    print(f"| OpenSSL AES-256-ECB encrypt (limit for decryption) | {ecb / gb:.2f} GB/s | 1 | |")
    print(f"| core content encryption through EVP, in memory | {core_enc_evp / gb:.2f} GB/s | {core_enc_evp / cfb:.2f} × OpenSSL CFB | |")
    print(f"| core content encryption, AES instructions, in memory | {core_enc / gb:.2f} GB/s | {core_enc / core_enc_evp:.2f} × EVP CFB | ≥ 1.4: {met(core_enc / core_enc_evp >= 1.4)} |")
    print(f"| core content decryption, in memory | {core_dec / gb:.2f} GB/s | {core_dec / ecb:.2f} × ECB limit, {core_dec / cfb_dec:.1f} × OpenSSL CFB decrypt | ≥ 0.7: {met(core_dec / ecb >= 0.7)} |")
    for size in [parse_size(s) for s in args.sizes.split(",")]:
        copy = rate[f"copy_file/{size}"]
        for op, cipher in (("encrypt", core_enc), ("decrypt", core_dec)):
            r = rate[f"{op}_file/{size}"]
            # Time of the op against the time of the cipher alone over the same
            # bytes: with reading and writing hidden behind the cipher, close to 1.
            ratio = cipher / r
            target = f"≤ 1.2: {met(ratio <= 1.2)}" if op == "encrypt" and size >= (1 << 30) else ""
            print(f"| {op}_file, {size_name(size)} | {r / gb:.2f} GB/s | time {ratio:.2f} × its cipher alone; plain copy {copy / gb:.2f} GB/s | {target} |")
    if "generate_keys" in median and "rsa4096_keygen" in median:
        g, k = median["generate_keys"], median["rsa4096_keygen"]
        print(f"| generate_keys, median of {args.keygen_runs} | {g * 1000:.0f} ms | {g / k:.2f} × bare RSA-4096 keygen ({k * 1000:.0f} ms), both medians | |")
        genrsa = statistics.median(
            timed(["openssl", "genrsa", "-out", os.devnull, "4096"], runs=1) for _ in range(args.keygen_runs))
        print(f"| `openssl genrsa 4096`, median of {args.keygen_runs} | {genrsa * 1000:.0f} ms | generate_keys = {g / genrsa:.2f} × genrsa | |")
        w = writes.get("write_key_files")
        if w is not None:
            print(f"| writing both key files | {w * 1000:.2f} ms | (keygen + files) = {(k + w) / k:.3f} × keygen | ≤ 1.05: {met((k + w) / k <= 1.05)} |")

    # Whole processes on one file: this program's core (through peak_memory,
    # which is nothing but the call) against the openssl command line and age.
    # Best of 3, each writing a new output file.
    targets = {"openssl enc -aes-256-cfb": (0.6, 0.22), "age": (1.25, 0.4)}
    for big in [parse_size(s) for s in args.big.split(",")]:
        work = tempfile.mkdtemp(prefix="filecrypt-compare-", dir=ram_directory())
        try:
            src = os.path.join(work, "plain")
            make_file(src, big)
            subprocess.run(["openssl", "genrsa", "-traditional", "-out", "priv.pem", "4096"], cwd=work, check=True,
                           stderr=subprocess.DEVNULL)
            subprocess.run(["openssl", "pkey", "-in", "priv.pem", "-pubout", "-out", "pub.pem"], cwd=work, check=True)
            ours_enc = timed([peak, "encrypt", "plain", "pub.pem"], cwd=work, output="plain.enc", best=True)
            ours_dec = timed([peak, "decrypt", "plain.enc", "priv.pem"], cwd=work, output="plain.dec", best=True)
            os.remove(os.path.join(work, "plain.dec"))
            os.remove(os.path.join(work, "plain.enc"))
            key, iv = "11" * 32, "22" * 16
            ossl_enc = timed(["openssl", "enc", "-aes-256-cfb", "-K", key, "-iv", iv, "-in", "plain", "-out", "o.cfb"],
                             cwd=work, output="o.cfb", best=True)
            ossl_dec = timed(["openssl", "enc", "-d", "-aes-256-cfb", "-K", key, "-iv", iv, "-in", "o.cfb", "-out", "o.out"],
                             cwd=work, output="o.out", best=True)
            os.remove(os.path.join(work, "o.cfb"))
            os.remove(os.path.join(work, "o.out"))
            rows = [("this program", ours_enc, ours_dec), ("openssl enc -aes-256-cfb", ossl_enc, ossl_dec)]
            if shutil.which("age") and shutil.which("age-keygen"):
                subprocess.run(["age-keygen", "-o", "id.txt"], cwd=work, check=True, stderr=subprocess.DEVNULL)
                recipient = subprocess.run(["age-keygen", "-y", "id.txt"], cwd=work, check=True,
                                           capture_output=True, text=True).stdout.strip()
                age_enc = timed(["age", "-r", recipient, "-o", "a.age", "plain"], cwd=work, output="a.age", best=True)
                age_dec = timed(["age", "-d", "-i", "id.txt", "-o", "a.out", "a.age"], cwd=work, output="a.out", best=True)
                rows.append(("age", age_enc, age_dec))
            print()
            print(f"| whole process, {size_name(big)} file, best of 3 | encrypt | decrypt | our time / its time | target |")
            print("|---|---|---|---|---|")
            for name, e, d in rows:
                if name in targets:
                    te, td = targets[name]
                    goal = f"≤ {te}, ≤ {td}: {met(ours_enc / e <= te)}, {met(ours_dec / d <= td)}"
                else:
                    goal = ""
                print(f"| {name} | {e:.2f} s | {d:.2f} s | encrypt {ours_enc / e:.2f}, decrypt {ours_dec / d:.2f} | {goal} |")
        finally:
            shutil.rmtree(work, ignore_errors=True)

    cli_parallel(args)

    # Peak resident memory per file size: a flat line, not a slope.
    print()
    print("| peak resident memory | encrypt | decrypt | target |")
    print("|---|---|---|---|")
    floor = subprocess.run([peak, "baseline"], check=True, capture_output=True, text=True).stdout.split()[1]
    print(f"| the same program doing nothing | {int(floor) / 1024:.1f} MiB | | |")
    for text in args.peak_sizes.split():
        size = parse_size(text)
        work = tempfile.mkdtemp(prefix="filecrypt-peak-", dir=ram_directory())
        try:
            make_file(os.path.join(work, "plain"), size)
            subprocess.run(["openssl", "genrsa", "-traditional", "-out", "priv.pem", "4096"], cwd=work, check=True,
                           stderr=subprocess.DEVNULL)
            subprocess.run(["openssl", "pkey", "-in", "priv.pem", "-pubout", "-out", "pub.pem"], cwd=work, check=True)
            enc = subprocess.run([peak, "encrypt", "plain", "pub.pem"], cwd=work, check=True, capture_output=True, text=True)
            os.remove(os.path.join(work, "plain"))
            dec = subprocess.run([peak, "decrypt", "plain.enc", "priv.pem"], cwd=work, check=True, capture_output=True, text=True)
            e = int(enc.stdout.split("peak_rss_kib")[1].split()[0])
            d = int(dec.stdout.split("peak_rss_kib")[1].split()[0])
            print(f"| {size_name(size)} file | {e / 1024:.1f} MiB | {d / 1024:.1f} MiB | ≤ 12 MiB: {met(max(e, d) <= 12 * 1024)} |")
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
