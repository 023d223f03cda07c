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

from common import (command_form, interleaved, machine_line, met, parse_size, ram_directory, size_name, spread,
                    write_random)


def make_file(path, size):
    write_random(path, size)

def cli_parallel(args):
    # The command-line program on many files at once: all cores (the default
    # -j) against one job and against half the cores, in the same rounds. CFB
    # encryption is serial within a file, so the gain comes from working on
    # files side by side; more workers must never make it slower.
    cli = os.path.abspath(os.path.join(args.build, "cli", "rsa-file-crypt-cli"))
    if not os.path.exists(cli):
        return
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

        def command(op, j):
            inputs = names if op == "encrypt" else [name + ".enc" for name in names]
            key = "pub.pem" if op == "encrypt" else "priv.pem"
            return [cli, op, "-q", "--key", key, "-j", str(j)] + inputs

        def prepare(form):
            op = form.split()[0]
            for name in names:
                try:
                    os.remove(os.path.join(work, name + (".enc" if op == "encrypt" else ".dec")))
                except FileNotFoundError:
                    pass

        # The decryptions' inputs, once before the rounds: every encryption
        # then writes them anew, and every decryption reads what is there.
        subprocess.run(command("encrypt", cores), cwd=work, check=True, stdout=subprocess.DEVNULL)
        forms = [command_form(f"{op} -j {j}", command(op, j), cwd=work) for op in ("encrypt", "decrypt")
                 for j in jobs]
        measured = interleaved(forms, args.cli_rounds, prepare)
        print()
        print(f"rsa-file-crypt-cli, {args.cli_files} files of {args.cli_size}: median (min–max) of "
              f"{args.cli_rounds} interleaved rounds; {measured.load_line()}")
        print()
        print("| -j | encrypt | speed-up | decrypt | speed-up | target |")
        print("|---|---|---|---|---|---|")
        for j in jobs:
            e, d = measured.wall(f"encrypt -j {j}"), measured.wall(f"decrypt -j {j}")
            # Speed-ups round by round: -j 1's time over this -j's in the same round.
            se = measured.ratio("encrypt -j 1", f"encrypt -j {j}")
            sd = measured.ratio("decrypt -j 1", f"decrypt -j {j}")
            goal = f"encrypt ≥ 6 × on 15 cores: {met(se.median >= 6)}" if j == cores else ""
            print(f"| {j} | {e.text(2, ' s')} | {se.text(1, ' ×')} | {d.text(2, ' s')} | {sd.text(1, ' ×')} | {goal} |")
        re_ = measured.ratio(f"encrypt -j {cores}", f"encrypt -j {half}")
        rd = measured.ratio(f"decrypt -j {cores}", f"decrypt -j {half}")
        print(f"| time -j {cores} / time -j {half} | {re_.text()} | | {rd.text()} | | "
              f"≤ 1: {met(re_.median <= 1)}, {met(rd.median <= 1)} |")
        print()
        print("\n".join(measured.all_runs(2)))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def whole_process(args, peak, big):
    # Whole processes on one file: this program's core (through peak_memory,
    # which is nothing but the call) against the openssl command line and
    # age, all in the same interleaved rounds, each run writing a new output.
    work = tempfile.mkdtemp(prefix="filecrypt-compare-", dir=ram_directory())
    try:
        make_file(os.path.join(work, "plain"), big)
        subprocess.run(["openssl", "genrsa", "-traditional", "-out", "priv.pem", "4096"], cwd=work, check=True,
                       stderr=subprocess.DEVNULL)
        subprocess.run(["openssl", "pkey", "-in", "priv.pem", "-pubout", "-out", "pub.pem"], cwd=work, check=True)
        key, iv = "11" * 32, "22" * 16
        at = lambda name: os.path.join(work, name)  # noqa: E731
        tools = [("this program", [peak, "encrypt", "plain", "pub.pem"], "plain.enc",
                  [peak, "decrypt", "plain.enc", "priv.pem"], "plain.dec"),
                 ("openssl enc -aes-256-cfb",
                  ["openssl", "enc", "-aes-256-cfb", "-K", key, "-iv", iv, "-in", "plain", "-out", "o.cfb"], "o.cfb",
                  ["openssl", "enc", "-d", "-aes-256-cfb", "-K", key, "-iv", iv, "-in", "o.cfb", "-out", "o.out"],
                  "o.out")]
        if shutil.which("age") and shutil.which("age-keygen"):
            subprocess.run(["age-keygen", "-o", "id.txt"], cwd=work, check=True, stderr=subprocess.DEVNULL)
            recipient = subprocess.run(["age-keygen", "-y", "id.txt"], cwd=work, check=True,
                                       capture_output=True, text=True).stdout.strip()
            tools.append(("age", ["age", "-r", recipient, "-o", "a.age", "plain"], "a.age",
                          ["age", "-d", "-i", "id.txt", "-o", "a.out", "a.age"], "a.out"))
        forms = []
        for name, enc, enc_out, dec, dec_out in tools:
            # Each decryption's input, before the rounds.
            subprocess.run(enc, cwd=work, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            forms.append(command_form(f"{name} encrypt", enc, cwd=work, output=at(enc_out)))
            forms.append(command_form(f"{name} decrypt", dec, cwd=work, output=at(dec_out)))
        measured = interleaved(forms, args.rounds)
        targets = {"openssl enc -aes-256-cfb": (0.6, 0.22), "age": (1.25, 0.4)}
        print()
        print(f"whole process, {size_name(big)} file: median (min–max) of {args.rounds} interleaved rounds; "
              f"ratios round by round; {measured.load_line()}")
        print()
        print("| tool | encrypt | decrypt | our time / its time | target |")
        print("|---|---|---|---|---|")
        for name, *_ in tools:
            e, d = measured.wall(f"{name} encrypt"), measured.wall(f"{name} decrypt")
            re_ = measured.ratio("this program encrypt", f"{name} encrypt")
            rd = measured.ratio("this program decrypt", f"{name} decrypt")
            goal = ""
            if name in targets:
                te, td = targets[name]
                goal = f"≤ {te}, ≤ {td}: {met(re_.median <= te)}, {met(rd.median <= td)}"
            ratio = "1" if name == "this program" else f"encrypt {re_.text()}, decrypt {rd.text()}"
            print(f"| {name} | {e.text(2, ' s')} | {d.text(2, ' s')} | {ratio} | {goal} |")
        print()
        print("\n".join(measured.all_runs(2)))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--sizes", required=True)
    parser.add_argument("--big", required=True)
    parser.add_argument("--peak-sizes", required=True)
    parser.add_argument("--keygen-runs", type=int, required=True)
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds of every timed form")
    parser.add_argument("--cli-files", type=int, default=16)
    parser.add_argument("--cli-size", default="64M")
    parser.add_argument("--cli-rounds", type=int, default=5)
    parser.add_argument("--only-cli", action="store_true", help="just the command-line program's parallel run")
    args = parser.parse_args()
    if args.only_cli:
        print(machine_line(), flush=True)
        cli_parallel(args)
        return 0

    bench = os.path.join(args.build, "bench", "throughput_bench")
    peak = os.path.join(args.build, "bench", "peak_memory")
    out_json = os.path.join(args.build, "throughput.json")
    print(f"{machine_line()}; files in {ram_directory()}", flush=True)
    # Google Benchmark's random interleaving runs the repetitions of all the
    # benchmarks in a shuffled order, one repetition at a time.
    load_before = os.getloadavg()[0]
    subprocess.run([bench, f"--sizes={args.sizes}", f"--keygen-runs={args.keygen_runs}",
                    f"--benchmark_repetitions={args.rounds}", "--benchmark_enable_random_interleaving=true", "--benchmark_display_aggregates_only=true",
                    "--benchmark_out_format=json", f"--benchmark_out={out_json}"], check=True)
    load_after = os.getloadavg()[0]
    with open(out_json) as f:
        results = json.load(f)["benchmarks"]

    writes = {}   # name -> seconds per call, for benchmarks that move no bytes
    rates = {}    # name -> bytes per second, every repetition
    seconds = {}  # name -> seconds, every repetition
    for r in results:
        if r.get("run_type") == "aggregate":
            continue
        name = r["run_name"] if "run_name" in r else r["name"]
        key = name.split("/real_time")[0].split("/repeats")[0].split("/iterations")[0]
        if "bytes_per_second" in r:
            rates.setdefault(key, []).append(r["bytes_per_second"])
        elif key.startswith("write_key_files"):
            writes.setdefault("write_key_files", []).append(r["real_time"] / 1000.0)
        else:
            seconds.setdefault(key, []).append(r["real_time"] / 1000.0)
    rate = {k: spread(v) for k, v in rates.items()}

    def gbs(name):
        return f"{rate[name].median / 1e9:.2f} GB/s ({rate[name].low / 1e9:.2f}–{rate[name].high / 1e9:.2f})"

    cfb = rate["openssl_aes256_cfb_encrypt"].median
    cfb_dec = rate["openssl_aes256_cfb_decrypt"].median
    ecb = rate["openssl_aes256_ecb_encrypt"].median
    core_enc = rate["core_content_encrypt"].median
    core_enc_evp = rate["core_content_encrypt_evp"].median
    core_dec = rate["core_content_decrypt"].median
    print()
    print(f"rates: median (min–max) of {args.rounds} repetitions, all benchmarks' repetitions in one shuffled order; "
          f"ratios of the medians; load average (1 min) {load_before:.1f} before, {load_after:.1f} after")
    print()
    print("| measurement | figure | ratio | target |")
    print("|---|---|---|---|")
    print(f"| OpenSSL AES-256-CFB encrypt (limit for encryption) | {gbs('openssl_aes256_cfb_encrypt')} | 1 | |")
    print(f"| OpenSSL AES-256-CFB decrypt | {gbs('openssl_aes256_cfb_decrypt')} | {cfb_dec / cfb:.2f} × CFB encrypt | |")
    print(f"| OpenSSL AES-256-ECB encrypt (limit for decryption) | {gbs('openssl_aes256_ecb_encrypt')} | 1 | |")
    print(f"| core content encryption through EVP, in memory | {gbs('core_content_encrypt_evp')} | "
          f"{core_enc_evp / cfb:.2f} × OpenSSL CFB | |")
    print(f"| core content encryption, AES instructions, in memory | {gbs('core_content_encrypt')} | "
          f"{core_enc / core_enc_evp:.2f} × EVP CFB | ≥ 1.4: {met(core_enc / core_enc_evp >= 1.4)} |")
    print(f"| core content decryption, in memory | {gbs('core_content_decrypt')} | {core_dec / ecb:.2f} × ECB limit, "
          f"{core_dec / cfb_dec:.1f} × OpenSSL CFB decrypt | ≥ 0.7: {met(core_dec / ecb >= 0.7)} |")
    for size in [parse_size(s) for s in args.sizes.split(",")]:
        copy = rate[f"copy_file/{size}"].median
        for op, cipher in (("encrypt", core_enc), ("decrypt", core_dec)):
            r = rate[f"{op}_file/{size}"].median
            # Time of the op against the time of the cipher alone over the same
            # bytes: with reading and writing hidden behind the cipher, close to 1.
            ratio = cipher / r
            target = f"≤ 1.2: {met(ratio <= 1.2)}" if op == "encrypt" and size >= (1 << 30) else ""
            print(f"| {op}_file, {size_name(size)} | {gbs(f'{op}_file/{size}')} | time {ratio:.2f} × its cipher alone; "
                  f"plain copy {copy / 1e9:.2f} GB/s | {target} |")
    if "generate_keys" in seconds and "rsa4096_keygen" in seconds:
        g, k = spread(seconds["generate_keys"]), spread(seconds["rsa4096_keygen"])
        print(f"| generate_keys, {args.keygen_runs} runs | {g.ms()} | {g.median / k.median:.2f} × bare RSA-4096 "
              f"keygen ({k.ms()}), medians | |")
        if "write_key_files" in writes:
            w = spread(writes["write_key_files"])
            print(f"| writing both key files | {w.median * 1000:.2f} ms | (keygen + files) = "
                  f"{(k.median + w.median) / k.median:.3f} × keygen | ≤ 1.05: {met((k.median + w.median) / k.median <= 1.05)} |")

    for big in [parse_size(s) for s in args.big.split(",")]:
        whole_process(args, peak, big)

    cli_parallel(args)

    # Peak resident memory per file size: a flat line, not a slope. One run
    # each: the kernel's high-water mark does not depend on the machine's load.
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
