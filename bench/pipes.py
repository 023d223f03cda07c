"""One large file encrypted through pipes, in interleaved rounds, against the
same work by file names and the other tools in the same pipe:
  pipe     cat f | rsa-file-crypt-cli encrypt -k pub.pem | cat > out
  files    rsa-file-crypt-cli encrypt -k pub.pem f          (the same work by file names)
  openssl  cat f | openssl enc -aes-256-cfb -K .. -iv .. | cat > out
  age      cat f | age -r RECIPIENT | cat > out
  cats     cat f | cat | cat > out                          (what the pipe alone costs)
Files are in a RAM-backed folder, so the disk is out of the picture.

  pipes.py --build DIR [--size 1G] [--rounds 5]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

from common import (cli_path, command_form, interleaved, machine_line, make_keys, parse_size, ram_directory,
                    size_name, warn_if_busy, write_random)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--size", default="1G")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    cli = cli_path(args.build)
    size = parse_size(args.size)

    print(machine_line(), flush=True)
    warn_if_busy()
    work = tempfile.mkdtemp(prefix="filecrypt-pipes-", dir=ram_directory())
    try:
        make_keys(cli, work)
        write_random(os.path.join(work, "f"), size)
        aes_key, iv = os.urandom(32).hex(), os.urandom(16).hex()
        shell = {
            "pipe": f'cat f | "{cli}" encrypt -k publicKey.txt | cat > out',
            "files": f'"{cli}" encrypt -q -k publicKey.txt f',
            "openssl": f"cat f | openssl enc -aes-256-cfb -K {aes_key} -iv {iv} | cat > out",
            "cats": "cat f | cat | cat > out",
        }
        if shutil.which("age") and shutil.which("age-keygen"):
            subprocess.run(["age-keygen", "-o", "age.key"], cwd=work, check=True, stderr=subprocess.DEVNULL)
            recipient = subprocess.run(["age-keygen", "-y", "age.key"], cwd=work, check=True, capture_output=True,
                                       text=True).stdout.strip()
            shell["age"] = f'cat f | age -r "{recipient}" | cat > out'

        def prepare(_):
            for name in ("out", "f.enc"):
                try:
                    os.remove(os.path.join(work, name))
                except FileNotFoundError:
                    pass

        forms = [command_form(name, ["bash", "-c", "set -o pipefail; " + text], cwd=work)
                 for name, text in shell.items()]
        measured = interleaved(forms, args.rounds, prepare)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print()
    print(f"{size_name(size)} through pipes: median (min–max) of {args.rounds} interleaved rounds, ratios round by "
          f"round; {measured.load_line()}")
    print()
    print("| form | time | pipe / this form |")
    print("|---|---|---|")
    for name in shell:
        ratio = "1" if name == "pipe" else measured.ratio("pipe", name).text()
        print(f"| {name} | {measured.wall(name).text(3, ' s')} | {ratio} |")
    print()
    print("\n".join(measured.all_runs()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
