"""What a process costs to start and end: the command-line program on one
1 KiB file and on --version, against the openssl command line doing the
nearest thing (`openssl pkeyutl` wrapping 32 bytes with RSA-OAEP and SHA-256
under the same public key; `openssl version`), in interleaved rounds. Each
run writes a fresh output.

  start.py --build DIR [--rounds 40]
"""

import argparse
import os
import shutil
import sys
import tempfile

from common import (cli_path, command_form, interleaved, machine_line, make_keys, ram_directory, warn_if_busy,
                    write_random)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--rounds", type=int, default=40)
    args = parser.parse_args()
    cli = cli_path(args.build)

    print(machine_line(), flush=True)
    warn_if_busy()
    work = tempfile.mkdtemp(prefix="filecrypt-start-", dir=ram_directory())
    try:
        public_key, private_key = make_keys(cli, work)
        write_random(os.path.join(work, "small"), 1024)
        write_random(os.path.join(work, "aes-key"), 32)
        forms = [
            command_form("encrypt 1 KiB", [cli, "encrypt", "-q", "-k", public_key, "small"], cwd=work,
                         output=os.path.join(work, "small.enc")),
            command_form("openssl pkeyutl -encrypt", ["openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", public_key,
                                                      "-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt",
                                                      "rsa_oaep_md:sha256", "-in", "aes-key", "-out", "wrapped"],
                         cwd=work, output=os.path.join(work, "wrapped")),
            command_form("--version", [cli, "--version"], cwd=work),
            command_form("openssl version", ["openssl", "version"], cwd=work),
        ]
        measured = interleaved(forms, args.rounds)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print()
    print(f"whole processes: median (min–max) of {args.rounds} interleaved rounds, ratios round by round; "
          f"{measured.load_line()}")
    print()
    print("| form | time | ours / openssl | processor time | ours / openssl, medians |")
    print("|---|---|---|---|---|")
    for ours, theirs in (("encrypt 1 KiB", "openssl pkeyutl -encrypt"), ("--version", "openssl version")):
        cpu = measured.cpu(ours).median / measured.cpu(theirs).median
        print(f"| {ours} | {measured.wall(ours).ms()} | {measured.ratio(ours, theirs).text()} | "
              f"{measured.cpu(ours).ms()} | {cpu:.2f} |")
        print(f"| {theirs} | {measured.wall(theirs).ms()} | | {measured.cpu(theirs).ms()} | |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
