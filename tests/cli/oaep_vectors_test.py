#!/usr/bin/env python3
"""Decrypts files made from Project Wycheproof's RSA-OAEP-4096 SHA-256 vectors.

Each vector's ciphertext becomes the first field of an encrypted file, followed
by an IV and a content encrypted with `openssl enc -aes-256-cfb` under the
vector's message; the program decrypts it with the vector's private key. A
vector whose ciphertext is valid, of 512 bytes, with an empty label and a
32-byte message opens, to the content's plaintext. Every other one fails, and
fails exactly as a file encrypted for another key does: the same message, the
same exit status, nothing on standard output and no output file, so the
failure says nothing about why the wrapped key did not open.

Usage: oaep_vectors_test.py CLI VECTORS_JSON
Exit status 0 when all holds, 1 when anything does not.
"""

import json
import os
import subprocess
import sys
import tempfile

IV = bytes(range(0xA0, 0xB0))
# Long enough that even an empty ciphertext gives a file of more than the 528
# bytes of key and IV, so that every file reaches the unwrapping; not a whole
# number of blocks.
PLAINTEXT = bytes((i * 7 + 3) % 256 for i in range(601))


def run(args, cwd):
    return subprocess.run(args, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)


def aes_256_cfb(key, iv, data, cwd):
    r = subprocess.run(["openssl", "enc", "-e", "-aes-256-cfb", "-K", key.hex(), "-iv", iv.hex()], cwd=cwd,
                       input=data, capture_output=True, timeout=30)
    if r.returncode != 0 or len(r.stdout) != len(data):
        raise RuntimeError("openssl enc failed: " + r.stderr.decode(errors="replace"))
    return r.stdout


def decrypt(cli, folder, encrypted, private_key_pem):
    """Decrypts `encrypted` in a folder of its own, always under the same
    names, so that the messages of two runs compare byte for byte."""
    os.mkdir(folder)
    with open(os.path.join(folder, "sealed.enc"), "wb") as f:
        f.write(encrypted)
    with open(os.path.join(folder, "key.pem"), "w") as f:
        f.write(private_key_pem)
    r = run([cli, "decrypt", "-k", "key.pem", "-o", "opened", "sealed.enc"], folder)
    out = os.path.join(folder, "opened")
    opened = None
    if os.path.exists(out):
        with open(out, "rb") as f:
            opened = f.read()
    return r, opened


# The program's words for a wrapped key that does not open, whatever the
# reason; OpenSSL's reasons may follow in parentheses.
REFUSAL = (b'rsa-file-crypt-cli: Cannot decrypt "sealed.enc" with the key in "key.pem": the file was encrypted '
           b'for another key, or it is damaged or not an encrypted file')


def file_for_another_key(cli, work):
    """A file the program encrypted for a key pair of its own making."""
    other = os.path.join(work, "other")
    os.mkdir(other)
    with open(os.path.join(other, "plain"), "wb") as f:
        f.write(PLAINTEXT)
    for args in (["generate-keys"], ["encrypt", "-k", "publicKey.txt", "-o", "sealed.enc", "plain"]):
        r = run([cli] + args, other)
        if r.returncode != 0:
            raise RuntimeError(" ".join(args) + ": " + r.stderr.decode(errors="replace"))
    with open(os.path.join(other, "sealed.enc"), "rb") as f:
        return f.read()


def main():
    cli, vectors_file = os.path.abspath(sys.argv[1]), sys.argv[2]
    with open(vectors_file) as f:
        vectors = json.load(f)
    groups = [g for g in vectors["testGroups"]
              if (g["keySize"], g["sha"], g["mgf"], g["mgfSha"]) == (4096, "SHA-256", "MGF1", "SHA-256")]
    if not groups or not all(g["tests"] for g in groups):
        print("FAIL: no RSA-OAEP-4096 SHA-256 vectors in " + vectors_file)
        return 1

    problems, opened_ids = [], []
    failures = {}  # (exit status, standard error, standard output, output written) -> what gave it
    with tempfile.TemporaryDirectory() as work:
        another_key = file_for_another_key(cli, work)
        for g in groups:
            cases = []
            for t in g["tests"]:
                ciphertext, message, label = (bytes.fromhex(t[k]) for k in ("ct", "msg", "label"))
                opens = t["result"] == "valid" and len(ciphertext) == 512 and len(message) == 32 and not label
                content = aes_256_cfb(message, IV, PLAINTEXT, work) if opens else PLAINTEXT
                what = "vector %d (%s, %s)" % (t["tcId"], t["result"], t["comment"] or ", ".join(t["flags"]))
                cases.append((t["tcId"], what, ciphertext + IV + content, opens))
            cases.append((None, "a file encrypted for another key", another_key, False))

            for tc, what, encrypted, opens in cases:
                r, opened = decrypt(cli, os.path.join(work, "case%d" % len(os.listdir(work))), encrypted,
                                    g["privateKeyPem"])
                if opens:
                    if r.returncode != 0 or opened != PLAINTEXT:
                        problems.append("%s should open to the plaintext: exit status %d, output %s, %s" % (
                            what, r.returncode, "missing" if opened is None else "of %d bytes" % len(opened),
                            r.stderr.decode(errors="replace").strip()))
                    else:
                        opened_ids.append(tc)
                    continue
                ending = (r.returncode, r.stderr, r.stdout, opened is not None)
                failures.setdefault(ending, []).append(what)

    print("opened: vectors " + ", ".join(map(str, opened_ids)))
    if not opened_ids:
        problems.append("no vector opened")
    # Every refusal alike, and as the program words a key that does not open.
    common = max(failures, key=lambda e: len(failures[e])) if failures else None
    if common:
        status, err, out, written = common
        print("%d files refused with exit status %d: %s" % (len(failures[common]), status, err.decode().strip()))
        if status != 1 or not err.startswith(REFUSAL) or err.count(b"\n") != 1 or out or written:
            problems.append("the refusal is not the one expected (exit status 1, one line starting %r, nothing "
                            "on standard output, no output file): exit status %d, %r, standard output %r, "
                            "output file %s" % (REFUSAL.decode(), status, err.decode(errors="replace"),
                                                out.decode(errors="replace"), "written" if written else "missing"))
    for ending, whats in failures.items():
        if ending != common:
            status, err, out, written = ending
            problems.append("%s fail otherwise: exit status %d, %s, standard output %r, output file %s" % (
                "; ".join(whats), status, err.decode(errors="replace").strip(), out.decode(errors="replace"),
                "written" if written else "missing"))
    for p in problems:
        print("FAIL: " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
