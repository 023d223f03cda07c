"""What a process costs to start and end: the command-line program on one
1 KiB file (encrypt and decrypt) and on --version, against the openssl
command line doing the nearest thing (`openssl pkeyutl` wrapping or
unwrapping 32 bytes with RSA-OAEP and SHA-256 under the same key pair;
`openssl version`), in interleaved rounds. Each run writes a fresh output.
With --baseline, another build's program (an older one, say) runs in the
same rounds, so that the two compare under the same load.

  start.py --build DIR [--baseline DIR] [--rounds 40]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

from common import (cli_path, command_form, interleaved, machine_line, make_keys, ram_directory, warn_if_busy,
                    write_random)

OAEP = ["-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256"]


def program_forms(prefix, cli, work, public_key, private_key):
    """The program's three forms, named with `prefix` ("" for the build measured)."""
    return [
        command_form(prefix + "encrypt 1 KiB", [cli, "encrypt", "-q", "-k", public_key, "small"], cwd=work,
                     output=os.path.join(work, "small.enc")),
        command_form(prefix + "decrypt 1 KiB", [cli, "decrypt", "-q", "-k", private_key, "-o", "small.dec",
                                                "small.fixed.enc"],
                     cwd=work, output=os.path.join(work, "small.dec")),
        command_form(prefix + "--version", [cli, "--version"], cwd=work),
    ]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--baseline", help="another build whose program runs in the same rounds")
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
        # The inputs of the decrypting forms, made once.
        subprocess.run([cli, "encrypt", "-q", "-k", public_key, "-o", "small.fixed.enc", "small"], cwd=work,
                       check=True)
        subprocess.run(["openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", public_key, *OAEP, "-in", "aes-key",
                        "-out", "wrapped.fixed"], cwd=work, check=True)
        forms = program_forms("", cli, work, public_key, private_key) + [
            command_form("openssl pkeyutl -encrypt", ["openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", public_key,
                                                      *OAEP, "-in", "aes-key", "-out", "wrapped"],
                         cwd=work, output=os.path.join(work, "wrapped")),
            command_form("openssl pkeyutl -decrypt", ["openssl", "pkeyutl", "-decrypt", "-inkey", private_key, *OAEP,
                                                      "-in", "wrapped.fixed", "-out", "unwrapped"],
                         cwd=work, output=os.path.join(work, "unwrapped")),
            command_form("openssl version", ["openssl", "version"], cwd=work),
        ]
        if args.baseline:
            forms += program_forms("baseline ", cli_path(args.baseline), work, public_key, private_key)
        measured = interleaved(forms, args.rounds)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print()
    print(f"whole processes: median (min–max) of {args.rounds} interleaved rounds, ratios round by round; "
          f"{measured.load_line()}")
    print()
    print("| form | time | ours / openssl | processor time | ours / openssl, medians |")
    print("|---|---|---|---|---|")
    pairs = (("encrypt 1 KiB", "openssl pkeyutl -encrypt"), ("decrypt 1 KiB", "openssl pkeyutl -decrypt"),
             ("--version", "openssl version"))
    for ours, theirs in pairs:
        for prefix in ("", "baseline ") if args.baseline else ("",):
            name = prefix + ours
            cpu = measured.cpu(name).median / measured.cpu(theirs).median
            print(f"| {name} | {measured.wall(name).ms()} | {measured.ratio(name, theirs).text()} | "
                  f"{measured.cpu(name).ms()} | {cpu:.2f} |")
        print(f"| {theirs} | {measured.wall(theirs).ms()} | | {measured.cpu(theirs).ms()} | |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
