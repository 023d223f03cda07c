#!/usr/bin/env python3
"""A sweep of injected faults through rsa-file-crypt-cli.

For each operation (generate-keys --force over an existing pair; encrypt and
decrypt of three files with -j 2: two small enough for the one-pass path and
one of about 3 MiB for the threaded pipeline; the same with the fault library
making the file system one without O_TMPFILE, and for generate-keys one
without RENAME_EXCHANGE; encrypt and decrypt without --force where no output
exists yet, so that each output takes a free name; decrypt with the private key from a pipe on
standard input (--key -); the large file decrypted into /dev/null and encrypted into a FIFO that the
sweep reads (-o); and the core's encrypt and decrypt of the large file
through tests/support/core_driver; where /dev/fuse is there, generate-keys --force
and encrypt where no output exists in a folder on the tests' FUSE file system,
tests/support/test_fuse.cpp, which has neither links, renameat2's flags nor
unnamed temporaries) it

  * traces a normal run with strace -f, checks from the trace that every
    output's data is synced before the rename or link that names it and its
    folder after, and counts each system call per thread;
  * fails each occurrence of each system call that can fail in a way worth
    seeing, with each error it can return (strace -e inject=CALL:error=E:when=N);
  * fails each heap allocation in turn (FILECRYPT_FAULT_ALLOC_FAILS_AT=N, from
    the fault library, tests/support/fault_preload.cpp);

and after every run checks that nothing crashed or hung, that exit status 0
means every output is complete and correct, and that otherwise each failure
has a one-line message naming its file (or the key pair's folder), with a
reason that is not false, and that every name still holds its old content and
mode, with no temporary left behind.

strace counts the calls for when=N per thread, from the thread's first traced
call. So that the dynamic loader's calls are not counted (they are the same in
every run, and not the program's), the fault library holds the program at the
start of main (FILECRYPT_FAULT_AWAIT_TRACER) until strace has attached to it
(strace -f -p); each thread's counts then start at main or at its creation.
As the counts are per thread, when=N fails the Nth call in every thread that
makes that many; every occurrence is failed in some run.

The key generation's search for primes takes seconds of processor time and
its allocations come in a random order. Where that cannot change what is
counted (allocations outside the generation, and each system call whose
counts per thread are the same either way), generate-keys runs get a
stand-in key at once (FILECRYPT_FAULT_KEY_FROM); the calls the generation
itself makes, and a sample of its allocations, are failed in real generations.

  fault_sweep.py                 the quick sweep: every occurrence of the rare
                                 calls, a fixed sample of the frequent ones and
                                 of the allocations
  fault_sweep.py --full          every occurrence and every allocation
  fault_sweep.py --case ID       one run, described in full (IDs are printed
                                 with each violation); --keep keeps its folder
  fault_sweep.py --list          the runs a sweep would make, without making them

Exit status: 0 when no check failed, 1 when any did, 2 when the sweep itself
could not run (missing tools, or a normal run that already fails).
"""

import argparse
import concurrent.futures
import json
import os
import random
import re
import resource
import select
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROGRAM = "rsa-file-crypt-cli"

# The calls failed, and with which errors: those each call can return in a
# way a program must be ready for. EINTR only where a signal can interrupt
# the call at all.
ERRORS = {
    "read": ["EIO", "EINTR"],
    "pread64": ["EIO", "EINTR"],
    "readv": ["EIO", "EINTR"],
    "write": ["EIO", "ENOSPC", "EINTR"],
    "pwrite64": ["EIO", "ENOSPC", "EINTR"],
    "writev": ["EIO", "ENOSPC", "EINTR"],
    "open": ["EIO", "ENOSPC", "ENOMEM", "EINTR"],
    "openat": ["EIO", "ENOSPC", "ENOMEM", "EINTR"],
    "close": ["EIO", "EINTR"],
    "fsync": ["EIO", "ENOSPC", "EINTR"],
    "fdatasync": ["EIO", "ENOSPC", "EINTR"],
    "sync_file_range": ["EIO", "ENOSPC", "ENOMEM"],
    "rename": ["EIO", "ENOSPC", "ENOMEM"],
    "renameat": ["EIO", "ENOSPC", "ENOMEM"],
    "renameat2": ["EIO", "ENOSPC", "ENOMEM"],
    "link": ["EIO", "ENOSPC", "ENOMEM"],
    "linkat": ["EIO", "ENOSPC", "ENOMEM"],
    "unlink": ["EIO", "ENOMEM"],
    "unlinkat": ["EIO", "ENOMEM"],
    "fchmod": ["EIO"],
    "fchmodat": ["EIO"],
    "stat": ["EIO", "ENOMEM"],
    "lstat": ["EIO", "ENOMEM"],
    "fstat": ["EIO", "ENOMEM"],
    "newfstatat": ["EIO", "ENOMEM"],
    "statx": ["EIO", "ENOMEM"],
    "statfs": ["EIO", "ENOMEM"],
    "fstatfs": ["EIO", "ENOMEM"],
    "fallocate": ["EIO", "ENOSPC", "EINTR"],
    "ftruncate": ["EIO", "EINTR"],
    "flock": ["EINTR", "ENOLCK"],
    "getrandom": ["EINTR", "EAGAIN"],
    "clone": ["EAGAIN", "ENOMEM"],
    "clone3": ["EAGAIN", "ENOMEM"],
    "mmap": ["ENOMEM"],
    "mprotect": ["ENOMEM"],
    "mremap": ["ENOMEM"],
    "brk": ["ENOMEM"],
    "getcwd": ["ENOMEM", "ENOENT"],
    "readlink": ["EIO", "ENOMEM"],
    "readlinkat": ["EIO", "ENOMEM"],
    "lseek": ["EIO"],
    "fcntl": ["EINVAL"],
    "getdents64": ["EIO", "ENOMEM"],
}

# Calls whose EINTR the program itself retries or, for close, takes as done:
# a failure reported for one of these is a fault of the program.
EINTR_IS_NO_FAILURE = {"read", "pread64", "readv", "write", "pwrite64", "writev", "close", "fsync",
                       "fdatasync", "flock"}

# Phrases that blame a key, a file or someone else; the inputs are always
# sound and nobody else touches the folder, so under an injected fault each of
# them is a false reason.
FALSE_REASONS = ["another key", "damaged", "-bit RSA key", "not an RSA key", "key of type",
                 "not supported for this keytype", "does not hold a PEM", "too short to be",
                 "cut short", "grew while", "pass phrase", "the file is empty", "larger than", "choose the",
                 "another program", "in the way", "already exists", "not a regular file",
                 "no free temporary name", "being stopped", "cancelled", "interrupted;", "terminated;",
                 "internal error"]

# The files: two below the one-pass limit (1 MiB), one for the threaded pipeline.
INPUTS = [("a.bin", 300 * 1024 + 17), ("b.bin", 200 * 1024 - 3), ("c.bin", 3 * 1024 * 1024 + 12345)]
# Outputs already there before the run, with a mode a replacement must keep.
OLD_OUTPUT_MODES = {"a": 0o640, "c": 0o604}
OLD_PUBLIC_KEY_MODE = 0o640
OTHER_FILE = "notes.txt"

OPERATIONS = ("generate", "encrypt", "decrypt")
# The core's own operations through tests/support/core_driver, on the large
# file alone, with no threads of the program around them: there the pipeline's
# threads are the only ones the main thread starts, so strace's per-thread
# counts fail each start of them alone.
CORE_OPERATIONS = ("core-encrypt", "core-decrypt")
ALL_OPERATIONS = OPERATIONS + CORE_OPERATIONS
LARGE = INPUTS[2][0]
TIMEOUT = 30
SETTLE_MARGIN = 1.02  # allocation counts vary a little between runs


def template_of(op):
    """The folder an operation starts from, and what it does there."""
    return op[len("core-"):] if op.startswith("core-") else op


def template_name(case):
    """The template a run starts from: its operation's, or that template
    without the old outputs for the fresh variant."""
    name = template_of(case["op"])
    return name + "-fresh" if "fresh" in case.get("variants", []) else name


def program_for(ctx, case, rundir):
    op = case["op"]
    if op == "core-encrypt":
        return [ctx["driver"], "encrypt", LARGE, "publicKey.txt"]
    if op == "core-decrypt":
        return [ctx["driver"], "decrypt", LARGE + ".enc", "privateKey.txt"]
    variants = case.get("variants", [])
    args = command_args(op, force="fresh" not in variants)
    if "key-from-pipe" in variants:
        args[args.index("--key") + 1] = "-"
    target = stream_target(case, rundir)
    if target:
        # The large file alone, through the pipeline, into the device or FIFO.
        args = [op, "--key", args[args.index("--key") + 1], "-o", target, LARGE + (".enc" if op == "decrypt" else "")]
    return [ctx["cli"]] + args


# The stream outputs: a device, and a FIFO the sweep reads (in the run's
# folder, beside the copy of the template, so that no name appears there).
STREAMS = {"to-null": "/dev/null", "to-fifo": "stream.fifo"}


def stream_target(case, rundir):
    """Where a stream variant's output goes, or None."""
    for variant, target in STREAMS.items():
        if variant in case.get("variants", []):
            return target if target.startswith("/") else os.path.join(rundir, target)
    return None


def command_args(op, force=True):
    """Without --force, an output may only take a free name (the fresh variant's, where every name is)."""
    replace = ["--force"] if force else []
    if op == "generate":
        return ["generate-keys"] + replace
    if op == "encrypt":
        return ["encrypt"] + replace + ["--key", "publicKey.txt", "-j", "2"] + [name for name, _ in INPUTS]
    return ["decrypt"] + replace + ["--key", "privateKey.txt", "-j", "2"] + [name + ".enc" for name, _ in INPUTS]


# ---------------------------------------------------------------- strace traces

def split_args(text):
    """Splits strace's argument text at the commas that separate arguments."""
    args, depth, current, i, quoted = [], 0, [], 0, False
    while i < len(text):
        c = text[i]
        if quoted:
            current.append(c)
            if c == "\\" and i + 1 < len(text):
                current.append(text[i + 1])
                i += 1
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True
            current.append(c)
        elif c in "([{":
            depth += 1
            current.append(c)
        elif c in ")]}":
            depth -= 1
            current.append(c)
        elif c == "," and depth == 0:
            args.append("".join(current).strip())
            current = []
        else:
            current.append(c)
        i += 1
    if "".join(current).strip():
        args.append("".join(current).strip())
    return args


def call_end(text):
    """The index of the parenthesis that closes the call's arguments, or -1."""
    depth, quoted, i = 0, False, 0
    while i < len(text):
        c = text[i]
        if quoted:
            if c == "\\":
                i += 1
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True
        elif c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                return i
            depth -= 1
        i += 1
    return -1


class Event:
    __slots__ = ("tid", "name", "args", "result", "error", "injected", "start", "end")

    def __init__(self, tid, name, args_text, result_text, start, end):
        self.tid, self.name, self.start, self.end = tid, name, start, end
        self.args = split_args(args_text)
        result_text = result_text.strip()
        self.injected = "(INJECTED)" in result_text
        m = re.match(r"(-?\d+|0x[0-9a-f]+|\?)(?:\s+(E[A-Z0-9]+))?", result_text)
        self.result = None
        self.error = None
        if m:
            value = m.group(1)
            self.result = None if value == "?" else int(value, 0)
            self.error = m.group(2)

    def ok(self):
        return self.result is not None and self.result >= 0 and self.error is None

    def fd_arg(self, i):
        if i >= len(self.args):
            return None
        m = re.match(r"(-?\d+)", self.args[i])
        if m:
            return int(m.group(1))
        return "cwd" if self.args[i].startswith("AT_FDCWD") else None

    def str_arg(self, i):
        if i >= len(self.args):
            return None
        m = re.match(r'"((?:[^"\\]|\\.)*)"', self.args[i])
        return m.group(1) if m else None

    def describe(self, scratch=None):
        text = "%s(%s)" % (self.name, ", ".join(self.args))
        if scratch:
            text = text.replace(scratch + "/", "").replace(scratch, ".")
        return text if len(text) <= 140 else text[:137] + "..."


def parse_trace(path):
    """strace -f -o output as events in the order the calls ended; each
    event also knows where its call began (line numbers)."""
    events, pending = [], {}
    with open(path, errors="replace") as f:
        for number, line in enumerate(f):
            m = re.match(r"(\d+)\s+(.*)$", line.rstrip("\n"))
            if not m:
                continue
            tid, rest = int(m.group(1)), m.group(2)
            if rest.startswith("+++") or rest.startswith("---"):
                continue
            resumed = re.match(r"<\.\.\. (\w+) resumed>(.*)$", rest)
            if resumed:
                name, tail = resumed.group(1), resumed.group(2)
                started = pending.pop(tid, None)
                head, start = (started[1], started[2]) if started and started[0] == name else ("", number)
                end = call_end(tail)
                args_text = head + tail[:end] if end >= 0 else head
                result = tail[end + 1:].split("=", 1)[1] if end >= 0 and "=" in tail[end + 1:] else "?"
                events.append(Event(tid, name, args_text, result, start, number))
                continue
            call = re.match(r"(\w+)\((.*)$", rest)
            if not call:
                continue
            name, tail = call.group(1), call.group(2)
            if tail.endswith("<unfinished ...>"):
                pending[tid] = (name, tail[: -len("<unfinished ...>")].rstrip(), number)
                continue
            end = call_end(tail)
            if end < 0:
                continue
            after = tail[end + 1:]
            result = after.split("=", 1)[1] if "=" in after else "?"
            events.append(Event(tid, name, tail[:end], result, number, number))
    return events


def threads_of(events):
    """The threads in a trace, in the order they first appear (main first)."""
    order = []
    for e in events:
        if e.tid not in order:
            order.append(e.tid)
    return order


def counts_per_thread(events):
    """{call: [count in each thread, in order of first appearance]}"""
    threads = threads_of(events)
    index = {tid: i for i, tid in enumerate(threads)}
    counts = {}
    for e in events:
        if e.tid in index:
            counts.setdefault(e.name, [0] * len(threads))[index[e.tid]] += 1
    return counts


def descriptor_instances(events):
    """Each descriptor from its opening to its closing: a list of dicts with
    fd, path, flags, directory (bool), opened and closed (trace lines: the end
    of the call that returned it, the start of the close that released it;
    strace may print the end of a close after a call that reused its number)."""
    instances, open_now = [], {}
    for e in sorted(events, key=lambda e: e.start if e.name == "close" else e.end):
        if e.name in ("openat", "open") and e.ok():
            at = 1 if e.name == "openat" else 0
            flags = e.args[at + 1] if len(e.args) > at + 1 else ""
            inst = {"fd": e.result, "path": e.str_arg(at), "flags": flags, "directory": "O_DIRECTORY" in flags,
                    "opened": e.end, "closed": float("inf")}
            instances.append(inst)
            open_now[e.result] = inst
        elif e.name == "close" and e.fd_arg(0) in open_now:
            open_now.pop(e.fd_arg(0))["closed"] = e.start
    return instances


def durability_problems(events, outputs, scratch):
    """What a normal run's trace shows of outputs named before their data was
    synced, or of folders not synced after a name was put in them."""
    problems = []
    instances = descriptor_instances(events)

    def instance_at(fd, line):
        """The descriptor `fd` was at trace line `line`."""
        for inst in instances:
            if inst["fd"] == fd and inst["opened"] < line < inst["closed"]:
                return inst
        return None

    def source_of(e):
        """The descriptor whose file the link or rename `e` gives a name."""
        source = e.str_arg(1)
        through_proc = re.match(r"/proc/self/fd/(\d+)$", source or "")
        if through_proc:
            return instance_at(int(through_proc.group(1)), e.start)
        if e.name == "linkat" and source == "" and len(e.args) > 4 and "AT_EMPTY_PATH" in e.args[4]:
            return instance_at(e.fd_arg(0), e.start)
        return writer_of(source, e.start)

    def writer_of(name, line):
        """The descriptor whose file the name `name` holds at trace line `line`."""
        for e in reversed([e for e in events if e.end < line and e.ok()]):
            if e.name in ("linkat", "renameat", "renameat2") and e.str_arg(3) == name:
                return source_of(e)
            if e.name == "openat" and e.str_arg(1) == name and "O_CREAT" in e.args[2]:
                return instance_at(e.result, e.end + 0.5)
        return None

    for output in outputs:
        naming = [e for e in events if e.ok() and e.name in ("renameat", "renameat2", "linkat") and e.str_arg(3) == output]
        if not naming:
            problems.append("%s: no rename or link gives it its name (written in place?)" % output)
            continue
        r = naming[-1]
        writer = source_of(r)
        if writer is None:
            problems.append("%s: cannot tell which descriptor wrote the file that %s names"
                            % (output, r.describe(scratch)))
            continue
        fd = writer["fd"]
        during = [e for e in events if e.fd_arg(0) == fd and writer["opened"] < e.start and e.end < writer["closed"]
                  and e.start < r.start]
        writes = [e for e in during if e.name in ("write", "pwrite64", "writev", "ftruncate", "fallocate")]
        last_write = max((e.end for e in writes), default=writer["opened"])
        if not any(e.ok() and e.name in ("fsync", "fdatasync") and e.start > last_write and e.end < r.start
                   for e in during):
            problems.append("%s: its data (descriptor %d) is not synced between its last write and %s"
                            % (output, fd, r.describe(scratch)))
        folder = instance_at(r.fd_arg(2), r.start) if isinstance(r.fd_arg(2), int) else None
        folder_path = folder["path"] if folder else "."
        synced = False
        for e in events:
            if not (e.ok() and e.name in ("fsync", "fdatasync") and e.start > r.end and isinstance(e.fd_arg(0), int)):
                continue
            inst = instance_at(e.fd_arg(0), e.start)
            if inst is not None and inst["directory"] and (inst is folder or inst["path"] == folder_path):
                synced = True
                break
        if not synced:
            problems.append("%s: its folder is not synced after %s" % (output, r.describe(scratch)))
    return problems


def durability_blind_spots(events, outputs, scratch):
    """The durability check, tried on the same trace with the syncs taken out:
    what it fails to notice there (nothing, if it works)."""
    instances = descriptor_instances(events)

    def on_directory(i, e):
        return any(inst["fd"] == e.fd_arg(0) and inst["opened"] < e.start < inst["closed"] and inst["directory"]
                   for inst in instances)

    blind = []
    syncs = [(i, e) for i, e in enumerate(events) if e.name in ("fsync", "fdatasync")]
    for what, dropped in (("data", {i for i, e in syncs if not on_directory(i, e)}),
                          ("folder", {i for i, e in syncs if on_directory(i, e)})):
        found = durability_problems([e for i, e in enumerate(events) if i not in dropped], outputs, scratch)
        for output in outputs:
            if not any(p.startswith(output + ":") and ("folder" in p) == (what == "folder") for p in found):
                blind.append("with no %s sync in the trace, the check finds nothing wrong with %s" % (what, output))
    return blind


# ---------------------------------------------------------------- the folders

def snapshot(directory):
    """{name: (mode, content)} of a folder's entries; content None for what is
    not a regular file."""
    result = {}
    for name in os.listdir(directory):
        st = os.lstat(os.path.join(directory, name))
        content = None
        if stat.S_ISREG(st.st_mode):
            with open(os.path.join(directory, name), "rb") as f:
                content = f.read()
        result[name] = (stat.S_IMODE(st.st_mode) | stat.S_IFMT(st.st_mode), content)
    return result


def run_tool(args, data=None):
    return subprocess.run(args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=None
                          if data is not None else subprocess.DEVNULL, check=False)


def openssl_decrypt(ctx, encrypted):
    """The content of an encrypted file, decrypted with the openssl command
    line and the sweep's private key; None if it cannot be."""
    if len(encrypted) < 528:
        return None
    unwrap = run_tool([ctx["openssl"], "pkeyutl", "-decrypt", "-inkey", ctx["private_key"],
                       "-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256",
                       "-pkeyopt", "rsa_mgf1_md:sha256"], encrypted[:512])
    if unwrap.returncode != 0 or len(unwrap.stdout) != 32:
        return None
    content = run_tool([ctx["openssl"], "enc", "-d", "-aes-256-cfb", "-K", unwrap.stdout.hex(),
                        "-iv", encrypted[512:528].hex()], encrypted[528:])
    return content.stdout if content.returncode == 0 else None


def public_key_of(ctx, private_pem):
    result = run_tool([ctx["openssl"], "pkey", "-pubout"], private_pem)
    return result.stdout if result.returncode == 0 else None


def make_templates(ctx, root):
    """The folders each run starts from, and the sweep's keys."""
    cli, openssl = ctx["cli"], ctx["openssl"]
    keys = {}
    makers = {}
    for which in ("pair", "standin", "old"):
        d = os.path.join(root, "keys-" + which)
        os.makedirs(d)
        makers[which] = subprocess.Popen([cli, "generate-keys"], cwd=d, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    for which, p in makers.items():
        _, err = p.communicate(timeout=120)
        d = os.path.join(root, "keys-" + which)
        if p.returncode != 0:
            raise SystemExit("fault sweep: cannot make a key pair for the sweep: %s" % err.decode(errors="replace"))
        with open(os.path.join(d, "privateKey.txt"), "rb") as f:
            private = f.read()
        with open(os.path.join(d, "publicKey.txt"), "rb") as f:
            public = f.read()
        if public_key_of(ctx, private) != public:
            raise SystemExit("fault sweep: generate-keys made a pair that does not match (%s)" % d)
        keys[which] = d
    ctx["private_key"] = os.path.join(keys["pair"], "privateKey.txt")
    ctx["standin_key"] = os.path.join(keys["standin"], "privateKey.txt")

    rng = random.Random(15)
    inputs = {name: rng.randbytes(size) for name, size in INPUTS}
    templates = {op: os.path.join(root, "template-" + op) for op in OPERATIONS}
    for d in templates.values():
        os.makedirs(d)

    def put(directory, name, content, mode):
        path = os.path.join(directory, name)
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, mode)

    notes = b"a file the operations leave alone\n"
    # generate-keys --force over the pair "old", whose public key has a mode of its own.
    t = templates["generate"]
    shutil.copy(os.path.join(keys["old"], "privateKey.txt"), t)
    shutil.copy(os.path.join(keys["old"], "publicKey.txt"), t)
    os.chmod(os.path.join(t, "privateKey.txt"), 0o600)
    os.chmod(os.path.join(t, "publicKey.txt"), OLD_PUBLIC_KEY_MODE)
    put(t, OTHER_FILE, notes, 0o644)
    # encrypt: outputs a and c exist with modes of their own, b's does not.
    t = templates["encrypt"]
    shutil.copy(os.path.join(keys["pair"], "publicKey.txt"), t)
    for name, content in inputs.items():
        put(t, name, content, 0o644)
        if name[0] in OLD_OUTPUT_MODES:
            put(t, name + ".enc", b"an older %s.enc\n" % name.encode() * 50, OLD_OUTPUT_MODES[name[0]])
    put(t, OTHER_FILE, notes, 0o644)
    # decrypt: the inputs encrypted by the program, checked with openssl.
    scratch = os.path.join(root, "encrypting")
    os.makedirs(scratch)
    shutil.copy(os.path.join(keys["pair"], "publicKey.txt"), scratch)
    for name, content in inputs.items():
        put(scratch, name, content, 0o644)
    done = subprocess.run([cli] + command_args("encrypt"), cwd=scratch, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        raise SystemExit("fault sweep: cannot encrypt the inputs: %s" % done.stderr.decode(errors="replace"))
    t = templates["decrypt"]
    shutil.copy(os.path.join(keys["pair"], "privateKey.txt"), t)
    os.chmod(os.path.join(t, "privateKey.txt"), 0o600)
    for name, content in inputs.items():
        with open(os.path.join(scratch, name + ".enc"), "rb") as f:
            encrypted = f.read()
        if openssl_decrypt(ctx, encrypted) != content:
            raise SystemExit("fault sweep: openssl does not decrypt what the program encrypted (%s)" % name)
        put(t, name + ".enc", encrypted, 0o644)
        if name[0] in OLD_OUTPUT_MODES:
            put(t, name + ".dec", b"an older %s.dec\n" % name.encode() * 50, OLD_OUTPUT_MODES[name[0]])
    put(t, OTHER_FILE, notes, 0o644)
    shutil.rmtree(scratch)
    # The fresh variant: the same without the old outputs, so that every
    # output takes a free name.
    for op, suffix in (("encrypt", ".enc"), ("decrypt", ".dec")):
        fresh = templates[op + "-fresh"] = templates[op] + "-fresh"
        shutil.copytree(templates[op], fresh, symlinks=True)
        for name, _ in INPUTS:
            if os.path.exists(os.path.join(fresh, name + suffix)):
                os.remove(os.path.join(fresh, name + suffix))
    ctx["templates"] = templates


# ---------------------------------------------------------------- runs

# Ways of running an operation other than the usual one, from the fault library.
VARIANTS = {
    "named-temporaries": "FILECRYPT_FAULT_NO_O_TMPFILE",  # as on file systems without O_TMPFILE
    "no-exchange": "FILECRYPT_FAULT_NO_EXCHANGE",  # as on file systems without RENAME_EXCHANGE
    "fresh": None,  # no old outputs, and no --force: each output takes a free name
    "fuse": None,  # the folder is on the tests' FUSE file system, without links or renameat2's flags
    "key-from-pipe": None,  # --key -, the key written into a pipe on standard input
    "to-null": None,  # the large file with -o /dev/null
    "to-fifo": None,  # the large file with -o a FIFO that the sweep reads
}

# Faults strace makes otherwise than by an error number: brk returns the
# break, never an error; a break below the one asked for is its failure.
INJECTION = {("brk", "ENOMEM"): "retval=0"}


def case_id(case):
    op = case["op"]
    kind = case["kind"]
    if kind == "syscall":
        text = "%s/%s=%s@%d" % (op, case["call"], case["error"], case["n"])
    elif kind == "alloc":
        text = "%s/%s@%d" % (op, "alloc-in-keygen" if case.get("in_keygen") else "alloc", case["n"])
    elif kind == "count":
        text = "%s/count%s" % (op, "-in-keygen" if case.get("in_keygen") else "")
    else:
        text = "%s/normal" % op
    text += "".join("/" + v for v in case.get("variants", []))
    if case.get("standin"):
        text += "/stand-in-key"
    return text


def parse_case_id(text):
    parts = text.split("/")
    if len(parts) < 2 or parts[0] not in ALL_OPERATIONS:
        raise SystemExit("fault sweep: not a run's ID: %s" % text)
    extra = parts[2:]
    if any(p not in VARIANTS and p != "stand-in-key" for p in extra):
        raise SystemExit("fault sweep: not a run's ID: %s" % text)
    case = {"op": parts[0], "standin": "stand-in-key" in extra, "variants": [p for p in extra if p in VARIANTS]}
    m = re.fullmatch(r"(\w+)=(E[A-Z0-9]+)@(\d+)", parts[1])
    a = re.fullmatch(r"(alloc|alloc-in-keygen)@(\d+)", parts[1])
    if m and m.group(1) in ERRORS:
        case.update(kind="syscall", call=m.group(1), error=m.group(2), n=int(m.group(3)))
    elif a:
        case.update(kind="alloc", in_keygen=a.group(1) == "alloc-in-keygen", n=int(a.group(2)))
    elif parts[1] == "normal":
        case.update(kind="trace")
    else:
        raise SystemExit("fault sweep: not a run's ID: %s" % text)
    return case


TRACER_ANSWER = 9999999  # what getppid() returns to the fault library once strace is there


def command_for(ctx, case, rundir):
    """The environment and command of a run, made in a copy of the template,
    and the strace command that attaches to it (with -p PID), if any."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C", "LD_PRELOAD": ctx["preload"]}
    if case.get("standin"):
        env["FILECRYPT_FAULT_KEY_FROM"] = ctx["standin_key"]
    for variant in case.get("variants", []):
        if VARIANTS[variant]:
            env[VARIANTS[variant]] = "1"
    program = program_for(ctx, case, rundir)
    kind = case["kind"]
    attach = [ctx["strace"], "-f", "-qq", "-s", "16", "-e", "inject=getppid:retval=%d" % TRACER_ANSWER]
    if kind == "syscall":
        call = case["call"]
        return env, program, attach + ["-y", "-o", os.path.join(rundir, "strace.txt"), "-e", "trace=getppid," + call,
                                       "-e", "inject=%s:%s:when=%d" % (call, INJECTION.get(
                                           (call, case["error"]), "error=" + case["error"]), case["n"])]
    if kind == "alloc":
        env["FILECRYPT_FAULT_ALLOC_FAILS_AT"] = str(case["n"])
        env["FILECRYPT_FAULT_ALLOC_TRACE_TO"] = os.path.join(rundir, "allocation.txt")
        if case.get("in_keygen"):
            env["FILECRYPT_FAULT_ALLOC_IN_KEY_GENERATION"] = "1"
        return env, program, None
    if kind == "count":
        env["FILECRYPT_FAULT_ALLOC_COUNT_TO"] = os.path.join(rundir, "count.txt")
        if case.get("in_keygen"):
            env["FILECRYPT_FAULT_ALLOC_IN_KEY_GENERATION"] = "1"
        return env, program, None
    return env, program, attach + ["-o", os.path.join(rundir, "trace.txt")]


def shell_command(ctx, case):
    """The run as shell commands, for a person to repeat it."""
    env, program, tracer = command_for(ctx, case, ".")
    shown = " ".join("%s=%s" % (k, shlex.quote(v)) for k, v in sorted(env.items()) if k != "PATH")
    where = " -p " + shlex.quote(ctx["fuse"]) if "fuse" in case.get("variants", []) else ""
    start = "cd \"$(mktemp -d%s)\" && cp -a %s/. . && " % (where, shlex.quote(ctx["templates"][template_name(case)]))
    run = " ".join(shlex.quote(c) for c in program)
    if "key-from-pipe" in case.get("variants", []):
        run = "cat %s | %s" % ("privateKey.txt" if case["op"] == "decrypt" else "publicKey.txt", run)
    if "to-fifo" in case.get("variants", []):
        start += "mkfifo stream.fifo && { cat stream.fifo > /dev/null & } && "
    if tracer is None:
        return start + "env %s %s" % (shown, run)
    tracer = [("strace.log" if c.startswith("./") else c) for c in tracer]
    return start + ("{ env %s FILECRYPT_FAULT_AWAIT_TRACER=3 %s 3>/dev/null & sleep 0.3; %s -p $!; wait $!; }"
                    % (shown, run, " ".join(shlex.quote(c) for c in tracer)))


def session_threads(leader):
    """Each thread of the processes of a run that did not end: what it waits in."""
    lines = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[3]) != leader:
                continue
            with open("/proc/%s/comm" % pid) as f:
                comm = f.read().strip()
            waits = []
            for tid in sorted(os.listdir("/proc/%s/task" % pid), key=int):
                with open("/proc/%s/task/%s/stat" % (pid, tid)) as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
                with open("/proc/%s/task/%s/wchan" % (pid, tid)) as f:
                    wchan = f.read().strip() or "-"
                waits.append("%s:%s" % (state, wchan))
            lines.append("%s[%s] %s" % (comm, pid, " ".join(waits)))
        except (OSError, IndexError, ValueError):
            continue
    return lines


WORKER = {}


def must_be_reported(event, work, stream=None):
    """Whether a failed call, seen with strace -y, is one no run may keep
    quiet about: a sync, close or change of mode of an output's temporary,
    a sync of the folder, or a write or close of a stream output."""
    if event.error in (None, "EINTR"):
        return False
    m = re.match(r"\d+<(.*)>$", event.args[0] if event.args else "")
    if not m:
        return False
    path = m.group(1)
    if stream and event.name in ("write", "writev", "close"):
        return path == stream
    if event.name not in ("fsync", "fdatasync", "close", "fchmod"):
        return False
    folder = os.path.realpath(work)
    if path in (work, folder):
        return event.name in ("fsync", "fdatasync")
    name = path[len(folder) + 1:] if path.startswith(folder + "/") else None
    return name is not None and (TEMPORARY.match(name) is not None or re.match(r"#\d+ \(deleted\)$", name))


class TracerFailed(Exception):
    pass


def launch(ctx, env, program, tracer, rundir, work, result, stdin_data=None):
    """Runs the program (with strace attached at main, if `tracer`), with
    `stdin_data` in a pipe on its standard input if given; its exit status,
    negative for a signal, None if it did not end in time."""
    ready_read = ready_write = None
    pass_fds = ()
    stdin = subprocess.DEVNULL
    if stdin_data is not None:
        # A key is far less than a pipe holds: all of it is in the pipe before the program starts.
        stdin, feed = os.pipe()
        os.write(feed, stdin_data)
        os.close(feed)
    if tracer is not None:
        ready_read, ready_write = os.pipe()
        env = dict(env, FILECRYPT_FAULT_AWAIT_TRACER=str(ready_write))
        pass_fds = (ready_write,)
    deadline = time.monotonic() + ctx["timeout"]
    with open(os.path.join(rundir, "stdout"), "wb") as out, open(os.path.join(rundir, "stderr"), "wb") as err:
        p = subprocess.Popen(program, cwd=work, env=env, stdin=stdin, stdout=out, stderr=err,
                             start_new_session=True, umask=0o022, pass_fds=pass_fds)
    if stdin_data is not None:
        os.close(stdin)
    s = None
    if tracer is not None:
        os.close(ready_write)
        ready = select.select([ready_read], [], [], ctx["timeout"])[0]
        word = os.read(ready_read, 1) if ready else b""
        os.close(ready_read)
        if word == b"r":
            with open(os.path.join(rundir, "tracer-errors"), "wb") as err:
                s = subprocess.Popen(tracer + ["-p", str(p.pid)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=err, start_new_session=True)
    status = None
    while True:
        try:
            status = p.wait(timeout=0.05 if s is not None else max(0.01, deadline - time.monotonic()))
            break
        except subprocess.TimeoutExpired:
            pass
        if s is not None and s.poll() is not None:
            # strace ends just after the program it traces; one that ended first failed.
            try:
                status = p.wait(timeout=2)
                break
            except subprocess.TimeoutExpired:
                pass
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
            raise TracerFailed(open(os.path.join(rundir, "tracer-errors")).read().strip() or
                               "strace ended with status %s before the program" % s.returncode)
        if time.monotonic() >= deadline:
            result["threads"] = session_threads(p.pid)
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
            status = None
            break
    if s is not None:
        try:
            s.wait(timeout=10)
        except subprocess.TimeoutExpired:
            s.kill()
            s.wait()
        errors = open(os.path.join(rundir, "tracer-errors")).read().strip()
        if errors:
            raise TracerFailed(errors)
    return status


def start_worker(ctx):
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    WORKER.clear()
    WORKER.update(ctx)
    inputs = {}
    for name, _ in INPUTS:
        with open(os.path.join(ctx["templates"]["encrypt"], name), "rb") as f:
            inputs[name] = f.read()
    WORKER["inputs"] = inputs
    WORKER["before"] = {name: snapshot(path) for name, path in ctx["templates"].items()}


def run_case(case):
    """Makes one run in a folder of its own and checks it; a dict of what happened."""
    ctx = WORKER
    rundir = tempfile.mkdtemp(prefix="run-", dir=ctx["runs"])
    work = os.path.join(rundir, "folder")
    if "fuse" in case.get("variants", []):
        if "fuse" not in ctx:
            raise SystemExit("fault sweep: no FUSE file system here for %s" % case_id(case))
        work = os.path.join(ctx["fuse"], os.path.basename(rundir))
    shutil.copytree(ctx["templates"][template_name(case)], work, symlinks=True)
    env, program, tracer = command_for(ctx, case, rundir)
    result = {"case": case, "id": case_id(case), "violations": [], "notes": []}
    stream = stream_target(case, rundir)
    reader = FifoReader(stream) if "to-fifo" in case.get("variants", []) else None
    key_data = None
    if "key-from-pipe" in case.get("variants", []):
        with open(os.path.join(work, "privateKey.txt" if case["op"] == "decrypt" else "publicKey.txt"), "rb") as f:
            key_data = f.read()
    started = time.monotonic()
    try:
        status = launch(ctx, env, program, tracer, rundir, work, result, key_data)
    finally:
        if reader:
            result["received"] = reader.finish()
    result["seconds"] = time.monotonic() - started
    result["status"] = status
    with open(os.path.join(rundir, "stdout"), "rb") as f:
        result["stdout"] = f.read().decode(errors="replace")
    with open(os.path.join(rundir, "stderr"), "rb") as f:
        result["stderr"] = f.read().decode(errors="replace")
    injected = []
    if case["kind"] == "syscall" and os.path.exists(os.path.join(rundir, "strace.txt")):
        injected = [e for e in parse_trace(os.path.join(rundir, "strace.txt")) if e.injected and e.name != "getppid"]
    result["injected"] = [e.describe(work) for e in injected]
    result["stderr_hit"] = any(e.name in ("write", "writev") and e.fd_arg(0) == 2 for e in injected)
    result["must_report"] = [e.describe(work) for e in injected if must_be_reported(e, work, stream)]
    if case["kind"] == "alloc":
        trace = os.path.join(rundir, "allocation.txt")
        result["allocation"] = open(trace).read().splitlines()[:24] if os.path.exists(trace) else None
    if case["kind"] == "trace":
        events = parse_trace(os.path.join(rundir, "trace.txt"))
        result["counts"] = counts_per_thread(events)
        outputs = [o for u in units(case["op"], work, case.get("variants", [])) for o in u["outputs"]]
        result["durability"] = durability_problems(events, outputs, work)
        result["blind_spots"] = durability_blind_spots(events, outputs, work)
    if case["kind"] == "count":
        path = os.path.join(rundir, "count.txt")
        result["count"] = int(open(path).read()) if os.path.exists(path) else None
    fault_made = (case["kind"] == "syscall" and bool(injected)) or (case["kind"] == "alloc" and result["allocation"])
    result["fault_made"] = bool(fault_made)
    check(ctx, case, work, status, result)
    if not ctx.get("keep"):
        shutil.rmtree(rundir, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)
    else:
        result["folder"] = work
    return result


# ---------------------------------------------------------------- checks

TEMPORARY = re.compile(r"\.fc[0-9a-z]{10}\.tmp$")


def units(op, work, variants=()):
    """What an operation makes, each of which succeeds or fails as a whole:
    its outputs, the names a message about it may use, its success line.
    A stream variant's one unit has no output file: its data goes to a
    device or a FIFO ("stream")."""
    for variant, target in STREAMS.items():
        if variant in variants:
            large = [u for u in units(op, work) if u["input"] == LARGE][0]
            return [dict(large, outputs=[], stream=variant, names=large["names"] + [target])]
    if op in CORE_OPERATIONS:
        return [u for u in units(template_of(op), work) if u["input"] == LARGE]
    if op == "generate":
        return [{"name": "the key pair", "outputs": ["privateKey.txt", "publicKey.txt"],
                 "names": [os.path.realpath(work), work, "privateKey.txt", "publicKey.txt"],
                 "success": "Keys generated successfully!"}]
    if op == "encrypt":
        return [{"name": n, "input": n, "outputs": [n + ".enc"], "names": [n],
                 "success": "File %s encrypted successfully!" % n} for n, _ in INPUTS]
    return [{"name": n + ".enc", "input": n, "outputs": [n + ".dec"], "names": [n + ".enc", n + ".dec"],
             "success": "File %s.enc decrypted successfully!" % n} for n, _ in INPUTS]


def mode_text(mode):
    return "%04o" % stat.S_IMODE(mode)


def unit_state(ctx, op, unit, before, after, problems):
    """'new' (a complete, correct new output), 'old' (just as before) or
    'damaged'; what is wrong goes into `problems` as (kind, text)."""
    op = template_of(op)
    if op == "generate":
        names = unit["outputs"]
        if all(after.get(n) == before.get(n) for n in names):
            return "old"
        private, public = after.get(names[0]), after.get(names[1])
        if private is None or public is None or private[1] is None or public[1] is None:
            problems.append(("damaged-output", "the key pair is incomplete: %s" % ", ".join(
                "%s %s" % (n, "missing" if after.get(n) is None else "present") for n in names)))
            return "damaged"
        matches = public_key_of(ctx, private[1]) == public[1]
        changed = [n for n in names if after[n][1] != before[n][1]]
        if not matches or len(changed) != 2:
            problems.append(("damaged-output", "the key pair in place does not match (%s changed, %s kept)" % (
                ", ".join(changed) or "nothing", ", ".join(n for n in names if n not in changed) or "nothing")
                if not matches else "only %s changed, but the pair matches" % ", ".join(changed)))
            return "damaged"
        if stat.S_IMODE(private[0]) != 0o600:
            problems.append(("mode-lost", "the new privateKey.txt has mode %s, not 0600" % mode_text(private[0])))
        if public[0] != before["publicKey.txt"][0]:
            problems.append(("mode-lost", "the new publicKey.txt has mode %s; the one it replaced had %s"
                             % (mode_text(public[0]), mode_text(before["publicKey.txt"][0]))))
        return "new"
    output = unit["outputs"][0]
    old, now = before.get(output), after.get(output)
    if now == old:
        return "old"
    if now is None:
        problems.append(("damaged-output", "%s is gone" % output))
        return "damaged"
    if now[1] is None:
        problems.append(("damaged-output", "%s is not a regular file" % output))
        return "damaged"
    original = ctx["inputs"][unit["input"]]
    if op == "encrypt":
        correct = len(now[1]) == len(original) + 528 and openssl_decrypt(ctx, now[1]) == original
    else:
        correct = now[1] == original
    if not correct:
        if old is not None and now[1] == old[1]:
            problems.append(("damaged-output", "%s holds its old content, but its mode changed from %s to %s"
                             % (output, mode_text(old[0]), mode_text(now[0]))))
        else:
            problems.append(("damaged-output", "%s holds %d bytes that are neither its old content nor a correct %s"
                             % (output, len(now[1]), "encryption" if op == "encrypt" else "decryption")))
        return "damaged"
    expected = old[0] if old is not None else stat.S_IFREG | 0o644
    if now[0] != expected:
        problems.append(("mode-lost", "the new %s has mode %s; %s" % (
            output, mode_text(now[0]), "the file it replaced had %s" % mode_text(old[0]) if old is not None
            else "a new file gets 0644 under umask 022")))
    return "new"


def stream_state(ctx, op, unit, received, status):
    """A stream unit: 'new' when its data arrived whole and correct (for
    /dev/null, which keeps nothing, when the run says so), else 'old': a
    stream cannot be taken back, so a part is no damage."""
    if unit["stream"] == "to-null":
        return "new" if status == 0 else "old"
    original = ctx["inputs"][unit["input"]]
    if template_of(op) == "encrypt":
        correct = received is not None and len(received) == len(original) + 528 and \
            openssl_decrypt(ctx, received) == original
    else:
        correct = received == original
    return "new" if correct else "old"


class FifoReader:
    """Reads a FIFO from before the program starts (so that it never waits
    for a reader, and the calls it makes are the same in every run) until
    its writer closes it, or the run is over."""

    def __init__(self, path):
        os.mkfifo(path, 0o600)
        self.fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        self.data, self.over, self.ended = bytearray(), False, False
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        poller = select.poll()
        poller.register(self.fd, select.POLLIN)
        while not self.ended:
            # A FIFO that no writer has opened yet has nothing to say, not an end.
            if not poller.poll(100):
                if self.over:
                    return
                continue
            try:
                piece = os.read(self.fd, 1 << 20)
            except BlockingIOError:
                continue
            if not piece:
                self.ended = True
            self.data += piece

    def finish(self):
        """What arrived; None unless the writer closed the FIFO."""
        self.over = True
        self.thread.join()
        os.close(self.fd)
        return bytes(self.data) if self.ended else None


def check(ctx, case, work, status, result):
    """Every check of a run; violations go into result['violations'] as (kind, text)."""
    op = case["op"]
    v = result["violations"]
    before = ctx["before"][template_name(case)]
    after = snapshot(work)
    lines = [line for line in result["stderr"].splitlines() if line.strip()]
    prefix = "error: " if op in CORE_OPERATIONS else PROGRAM + ": "
    messages = [line[len(prefix):] for line in lines if line.startswith(prefix)]
    stray = [line for line in lines if not line.startswith(prefix)]

    if status is None:
        v.append(("hang", "no end within %d s; threads: %s" % (ctx["timeout"], "; ".join(result.get("threads", [])))))
    elif status == -signal.SIGKILL:
        # Not the sweep's doing (it kills only runs that outlast the timeout) and never the
        # program's own: the system's, as its out-of-memory killer does.
        v.append(("killed-by-the-system", "killed by SIGKILL, not by the sweep (is the machine out of memory?)"))
    elif status < 0:
        # What the C++ runtime or a sanitizer said on the way out is part of the crash.
        v.append(("crash", "killed by %s%s" % (signal.Signals(-status).name,
                                                ": " + " ".join(l.strip() for l in stray)[:300] if stray else "")))
        stray = []
    elif status not in (0, 1):
        v.append(("exit-status", "exit status %d (0 or 1 expected)" % status))
    for line in stray:
        v.append(("stray-output", "standard error has a line not from the program: %s" % line[:200]))

    problems = []
    the_units = units(op, work, case.get("variants", []))
    states = {u["name"]: stream_state(ctx, op, u, result.get("received"), status) if u.get("stream")
              else unit_state(ctx, op, u, before, after, problems) for u in the_units}
    v.extend(problems)

    # Names: outputs aside, the folder holds what it held.
    outputs = {o for u in the_units for o in u["outputs"]}
    for name in sorted(set(after) - set(before) - outputs):
        if TEMPORARY.match(name):
            if status is None:
                result["notes"].append("temporary %s left by the run the sweep killed" % name)
            elif any(name in m for m in messages):
                result["notes"].append("temporary %s left, and a message says where" % name)
            else:
                v.append(("leftover-temporary", "%s is left in the folder, and no message says so" % name))
        else:
            v.append(("unexpected-file", "%s appeared in the folder" % name))
    for name in sorted(set(before) - outputs):
        if name not in after:
            v.append(("file-removed", "%s is gone" % name))
        elif after[name] != before[name]:
            v.append(("file-changed", "%s changed (mode %s -> %s, %s)" % (
                name, mode_text(before[name][0]), mode_text(after[name][0]),
                "same content" if after[name][1] == before[name][1] else "other content")))

    # A failure before any work may say so once instead of naming every file.
    def nothing_done(message):
        return re.search(r"nothing was done|no file was (en|de)crypted|no key pair was written", message)

    # The core's operation on one file with a key file fails for its key
    # file when that cannot be used, and names it: that is the file at fault.
    def names_unit(message, unit):
        if case["op"].startswith("core-") and ("publicKey.txt" in message or "privateKey.txt" in message):
            return True
        return nothing_done(message) or any(n and n in message for n in unit["names"])

    known = [n for u in the_units for n in u["names"]] + ["publicKey.txt", "privateKey.txt"]
    for m in messages:
        if not any(n in m for n in known) and not nothing_done(m):
            v.append(("message-names-no-file", "the message names no file or folder: %s" % m))

    stdout_lines = result["stdout"].splitlines()
    for u in the_units:
        state = states[u["name"]]
        about = [m for m in messages if names_unit(m, u)]
        if state == "new" and not u.get("stream"):  # a stream that failed at its end may have arrived whole
            for m in about:
                if "in place" not in m:
                    v.append(("reported-failed-but-done", "%s was made, but a message says it failed: %s"
                              % (u["name"], m)))
        elif state == "old":
            if u["success"] in stdout_lines:
                v.append(("success-claimed", "\"%s\" was printed, but %s was not made" % (u["success"], u["name"])))
            if status == 0:
                v.append(("exit-0-but-not-done", "exit status 0, but %s was not made" % u["name"]))
            elif not about and not result["stderr_hit"] and status == 1:
                v.append(("failure-unnamed", "%s was not made, and no message names it" % u["name"]))
    if status == 0 and result.get("must_report"):
        v.append(("failure-ignored", "%s failed (%s), yet the run ended with status 0"
                  % (result["must_report"][0], case.get("error"))))
    if (status == 1 and all(s == "new" for s in states.values()) and not result["stderr_hit"]
            and not any(u.get("stream") for u in the_units)
            and not any("in place" in m for m in messages)):
        v.append(("exit-1-but-done", "exit status 1, but every output was made, and no message says what of it "
                  "is not as it should be: %s" % (" | ".join(messages) or "no message")))

    # Reasons: under an injected fault the inputs are sound, so no message may blame them.
    memory = case["kind"] == "alloc" or case.get("error") == "ENOMEM"
    for m in messages:
        false = [p for p in FALSE_REASONS if p in m]
        if false:
            v.append(("false-reason", "the message gives a false reason (\"%s\"): %s" % (false[0], m)))
        elif memory and result["fault_made"] and not re.search(r"memory|Resource temporarily unavailable", m, re.I):
            v.append(("memory-not-said", "memory ran out, but the message does not say so: %s" % m))
    if (case.get("error") == "EINTR" and case.get("call") in EINTR_IS_NO_FAILURE and result["fault_made"]
            and any(s != "new" for s in states.values())):
        v.append(("interruption-taken-as-failure", "an interrupted %s (EINTR) made the operation fail: %s"
                  % (case["call"], " | ".join(messages) or "no message")))

    if case["kind"] == "trace":
        for problem in result.get("durability", []):
            v.append(("not-durable", problem))
        for problem in result.get("blind_spots", []):
            v.append(("sweep-self-check", problem))
    result["states"] = states


# ---------------------------------------------------------------- the plan

def occurrences(count, full, rare=6, points=8):
    """Which occurrences (1-based) of a call made `count` times are failed:
    all of them in the whole sweep and for rare calls; otherwise the first
    two, the last two and a fixed stride between."""
    if full or count <= rare:
        return list(range(1, count + 1))
    chosen = {1, 2, count - 1, count}
    chosen.update(1 + round(k * (count - 1) / (points - 1)) for k in range(points))
    return sorted(chosen)


def allocation_numbers(count, full):
    """Which allocations are failed, of the `count` a normal run made: all in
    the whole sweep (and a few more, as counts vary a little between runs);
    otherwise the first forty (main setting up: arguments, threads), a stride
    over the middle and each of the last hundred (installing outputs, lines,
    clean-up)."""
    if full:
        return list(range(1, int(count * SETTLE_MARGIN) + 2))
    head = list(range(1, min(count, 40) + 1))
    tail = list(range(max(41, count - 100), count + 1))
    step = max(1, (count - 140) // 250)
    middle = list(range(41, max(41, count - 100), step))
    return sorted(set(head + middle + tail))


def thread_profile(counts_runs, call):
    """The per-thread counts of `call` in each run, each sorted, as a set."""
    return {tuple(sorted(c.get(call, []))) for c in counts_runs}


# The ways each operation is run: the usual one, the fault library's variants, and in a folder on FUSE.
SETTINGS = [(op, ()) for op in ALL_OPERATIONS] + [(op, ("named-temporaries",)) for op in OPERATIONS] + \
           [("generate", ("no-exchange",)), ("encrypt", ("fresh",)), ("decrypt", ("fresh",))] + \
           [("generate", ("fuse",)), ("encrypt", ("fresh", "fuse"))] + \
           [("decrypt", ("key-from-pipe",)), ("decrypt", ("to-null",)), ("encrypt", ("to-fifo",))]


def mount_fuse(ctx, root):
    """Mounts the tests' FUSE file system for the fuse variant, with modes
    (so that the checks of modes hold there too) but without links or
    renameat2's flags; the daemon, or why there is none."""
    program = os.path.join(ctx["build"], "tests", "test_fuse")
    if not os.access(program, os.X_OK):
        return None, "tests/test_fuse is not built (libfuse3 is missing)"
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        return None, "no /dev/fuse here"
    backing, mountpoint = os.path.join(root, "fuse-backing"), os.path.join(root, "fuse")
    os.makedirs(backing)
    os.makedirs(mountpoint)
    with open(os.path.join(root, "fuse.log"), "wb") as log:
        daemon = subprocess.Popen([program, backing, mountpoint, "--chmod=allow"], stdin=subprocess.DEVNULL,
                                  stdout=log, stderr=log, start_new_session=True)
    deadline = time.monotonic() + 10
    while os.stat(mountpoint).st_dev == os.stat(root).st_dev:
        if daemon.poll() is not None or time.monotonic() > deadline:
            unmount_fuse(mountpoint, daemon)
            return None, "the FUSE file system cannot be mounted: " + open(os.path.join(root, "fuse.log")).read()
        time.sleep(0.01)
    ctx["fuse"] = mountpoint
    return daemon, None


def unmount_fuse(mountpoint, daemon):
    subprocess.run(["fusermount3", "-u", "-z", mountpoint], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        daemon.wait(timeout=10)
    except subprocess.TimeoutExpired:
        daemon.kill()
        daemon.wait()


def make_plan(baseline, full):
    """The runs of the sweep, from the normal runs' counts."""
    cases = []
    for op, variants in SETTINGS:
        real = baseline[op, variants]["counts"]
        standin = baseline[op, variants].get("standin_counts")
        calls = sorted({c for counts in real for c in counts} & set(ERRORS))
        for call in calls:
            most = max(max(counts.get(call, [0]) or [0]) for counts in real)
            use_standin = bool(standin) and thread_profile(real, call) == thread_profile(standin, call) \
                and len(thread_profile(real, call)) == 1
            # The quick sweep takes fewer occurrences in the variants, and of the calls
            # only real key generations make, which cost seconds of processor time each.
            points = 10 if not variants else 5
            if standin and not use_standin:
                points = 4 if not variants else 2
            for n in occurrences(most, full, points=points):
                for error in ERRORS[call]:
                    cases.append({"op": op, "kind": "syscall", "call": call, "error": error, "n": n,
                                  "standin": use_standin, "variants": list(variants)})
        if variants:
            continue
        count = max(baseline[op]["allocations"])
        numbers = allocation_numbers(count, full)
        if op in CORE_OPERATIONS and not full:
            # Loading the key is the same core code as in the program's
            # runs; the one-file operation's own part is what follows it
            # (its console line, its output's name, the work, the output).
            numbers = list(range(max(1, count - 200), count + 1))
        for n in numbers:
            cases.append({"op": op, "kind": "alloc", "n": n, "standin": bool(standin), "variants": []})
        if standin:
            inside = min(baseline[op]["allocations_in_keygen"])
            picks = 24 if full else 3
            for k in range(picks):
                cases.append({"op": op, "kind": "alloc", "in_keygen": True, "variants": [],
                              "n": 1 + k * (inside - 1) // (picks - 1)})
    return cases


# ---------------------------------------------------------------- reporting

SEVERITY = ["sweep-self-check", "killed-by-the-system", "crash", "hang", "exit-status", "stray-output", "exit-0-but-not-done", "damaged-output",
            "success-claimed", "leftover-temporary", "file-removed", "file-changed", "unexpected-file",
            "mode-lost", "not-durable", "failure-ignored", "reported-failed-but-done", "exit-1-but-done", "failure-unnamed",
            "message-names-no-file", "false-reason", "memory-not-said", "interruption-taken-as-failure"]


def pattern_of(text):
    text = re.sub(r"/[^\s\"]*/folder", "<folder>", text)
    text = re.sub(r"\.fc[0-9a-z]{10}\.tmp", ".fc*.tmp", text)
    text = re.sub(r"\b[abc]\.bin", "X.bin", text)
    return re.sub(r"\d+", "N", text)


def symbolise(ctx, lines):
    """An allocation's call stack with the program's own frames named."""
    named = []
    for line in lines or []:
        m = re.match(r"(.*/([^/(]+))\(\+(0x[0-9a-f]+)\)", line)
        if m and m.group(1) == ctx["cli"]:
            out = subprocess.run(["addr2line", "-f", "-C", "-e", ctx["cli"], m.group(3)], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True) if shutil.which("addr2line") else None
            named.append(out.stdout.splitlines()[0] if out and out.stdout else line)
        else:
            m = re.match(r".*/([^/(]+)\(([^)]*)\)", line)
            named.append("%s:%s" % (m.group(1), m.group(2)) if m else line)
    return [n for n in named if "fault_preload" not in n and "libfault_preload" not in n]


def print_violations(ctx, results):
    groups = {}
    for r in results:
        seen = set()
        for kind, text in r["violations"]:
            key = (kind, pattern_of(text))
            if key not in seen:  # three files failing alike in one run are one case
                seen.add(key)
                groups.setdefault(key, []).append((r, text))
    order = sorted(groups, key=lambda g: (SEVERITY.index(g[0]) if g[0] in SEVERITY else 99, -len(groups[g])))
    for key in order:
        members = groups[key]
        kind = key[0]
        print("\n[%s] %s   (%d run%s)" % (kind, members[0][1], len(members), "" if len(members) == 1 else "s"))
        for r, text in members[:3]:
            print("  %s" % r["id"])
            if text != members[0][1]:
                print("    what:     %s" % text)
            if r["injected"]:
                print("    failed:   %s" % "; ".join(r["injected"][:3]))
            if r.get("allocation"):
                print("    failed:   the allocation in %s" % " <- ".join(symbolise(ctx, r["allocation"][1:])[:6]))
            print("    status:   %s" % ("no end (killed)" if r["status"] is None else r["status"]))
            for line in r["stderr"].splitlines()[:4]:
                print("    stderr:   %s" % line[:240])
            print("    command:  %s" % shell_command(ctx, r["case"]))
        if len(members) > 3:
            print("  and %d more: %s" % (len(members) - 3, " ".join(r["id"] for r, _ in members[3:])))
    return groups


def summary(results, seconds, jobs):
    by_op = {}
    outcome = {"exit 0": 0, "exit 1": 0, "other": 0}
    faults = 0
    for r in results:
        by_op[r["case"]["op"]] = by_op.get(r["case"]["op"], 0) + 1
        faults += r["fault_made"]
        key = "exit 0" if r["status"] == 0 else "exit 1" if r["status"] == 1 else "other"
        outcome[key] += 1
    kinds = {}
    for r in results:
        for kind in {k for k, _ in r["violations"]}:
            kinds[kind] = kinds.get(kind, 0) + 1
    bad = sum(1 for r in results if r["violations"])
    print("\n== fault sweep: %d runs in %.0f s with %d workers (%s)" % (
        len(results), seconds, jobs, ", ".join("%s %d" % kv for kv in sorted(by_op.items()))))
    print("   a fault was made in %d runs; exit 0: %d, exit 1: %d, other ends: %d" % (
        faults, outcome["exit 0"], outcome["exit 1"], outcome["other"]))
    if kinds:
        print("   runs with violations: %d, by kind:" % bad)
        for kind in sorted(kinds, key=lambda k: SEVERITY.index(k) if k in SEVERITY else 99):
            print("     %-32s %d" % (kind, kinds[kind]))
    else:
        print("   no violations")
    return bad


# ---------------------------------------------------------------- main

def run_all(pool, cases, label):
    """Runs the cases on the pool, with a line of progress now and then."""
    results = []
    started = last = time.monotonic()
    futures = [pool.submit(run_case, c) for c in cases]
    for future in concurrent.futures.as_completed(futures):
        results.append(future.result())
        now = time.monotonic()
        if now - last >= 15:
            last = now
            print("   %s: %d of %d runs, %.0f s" % (label, len(results), len(cases), now - started), flush=True)
    order = {id(c): i for i, c in enumerate(cases)}
    results.sort(key=lambda r: order.get(id(r["case"]), 0))
    return results


def baseline_runs(pool, repeats):
    """Normal runs: traced (for the counts and the durability checks) in each
    setting, and counted (allocations)."""
    cases = []
    for op, variants in SETTINGS:
        for _ in range(repeats):
            cases.append({"op": op, "kind": "trace", "variants": list(variants)})
            if op == "generate":
                cases.append({"op": op, "kind": "trace", "variants": list(variants), "standin": True})
            if not variants:
                # generate-keys' allocations are failed with the stand-in key, and so counted with it.
                cases.append({"op": op, "kind": "count", "standin": op == "generate"})
                if op == "generate":
                    cases.append({"op": op, "kind": "count", "in_keygen": True})
    results = list(pool.map(run_case, cases))
    baseline = {}
    for op, variants in SETTINGS:
        baseline[op, variants] = {"counts": []}
    for op in ALL_OPERATIONS:
        baseline[op] = {"allocations": [], "allocations_in_keygen": []}
    for r in results:
        c = r["case"]
        if c["kind"] == "trace":
            b = baseline[c["op"], tuple(c.get("variants", []))]
            b.setdefault("standin_counts" if c.get("standin") else "counts", []).append(r["counts"])
        elif c["kind"] == "count" and r["count"] is not None:
            key = "allocations_in_keygen" if c.get("in_keygen") else "allocations"
            baseline[c["op"]][key].append(r["count"])
    return baseline, results


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--full", action="store_true", help="every occurrence and every allocation")
    parser.add_argument("--case", action="append", default=[], metavar="ID", help="one run, told in full")
    parser.add_argument("--list", action="store_true", help="print the runs, make none")
    parser.add_argument("--keep", action="store_true", help="keep the sweep's folders")
    parser.add_argument("--only", default="", help="operations, comma-separated: %s" % ",".join(ALL_OPERATIONS))
    parser.add_argument("--faults", default="syscall,alloc", help="kinds of fault, comma-separated: syscall,alloc")
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "test"), help="the build to test")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--timeout", type=int, default=TIMEOUT, help="seconds a run may take")
    parser.add_argument("--scratch", default=os.environ.get("FAULT_SWEEP_SCRATCH", tempfile.gettempdir()),
                        help="where the runs' folders go")
    parser.add_argument("--report", help="write every run's result to this JSON file")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)

    ctx = {"build": args.build, "cli": os.path.join(args.build, "cli", PROGRAM),
           "driver": os.path.join(args.build, "tests", "core_driver"),
           "preload": os.path.join(args.build, "tests", "libfault_preload.so"),
           "strace": shutil.which("strace"), "openssl": shutil.which("openssl"),
           "timeout": args.timeout, "keep": args.keep}
    for what in ("cli", "driver", "preload"):
        if not os.access(ctx[what], os.R_OK):
            print("fault sweep: %s is not built" % ctx[what], file=sys.stderr)
            return 2
    for tool in ("strace", "openssl"):
        if ctx[tool] is None:
            print("fault sweep: needs %s (scripts/install-deps.sh test)" % tool, file=sys.stderr)
            return 2
    root = tempfile.mkdtemp(prefix="fault-sweep-", dir=args.scratch)
    ctx["runs"] = os.path.join(root, "runs")
    os.makedirs(ctx["runs"])
    started = time.monotonic()
    fuse_daemon = None
    try:
        fuse_daemon, no_fuse = mount_fuse(ctx, root)
        if no_fuse:
            print("   no runs on FUSE: %s" % no_fuse, flush=True)
            SETTINGS[:] = [s for s in SETTINGS if "fuse" not in s[1]]
        make_templates(ctx, root)
        with concurrent.futures.ProcessPoolExecutor(max_workers=args.jobs, initializer=start_worker,
                                                    initargs=(ctx,)) as pool:
            if args.case:
                start_worker(ctx)
                results = [run_case(parse_case_id(c)) for c in args.case]
                for r in results:
                    print(json.dumps({k: r[k] for k in ("id", "status", "seconds", "stdout", "stderr", "injected", "durability", "blind_spots",
                                                        "allocation", "states", "notes", "violations", "folder")
                                      if k in r}, indent=2))
                    if r.get("allocation"):
                        print("allocation that failed: " + " <- ".join(symbolise(ctx, r["allocation"][1:])))
                    print("command: " + shell_command(ctx, r["case"]))
                return 1 if any(r["violations"] for r in results) else 0

            print("== fault sweep (%s): normal runs, traced and counted" % ("whole" if args.full else "quick"),
                  flush=True)
            baseline, base_results = baseline_runs(pool, 3 if args.full else 2)
            failing = [r for r in base_results if r["status"] != 0]
            if failing:
                print_violations(ctx, failing)
                for r in failing:
                    print("fault sweep: a normal run fails: %s (status %s): %s"
                          % (r["id"], r["status"], r["stderr"].strip()[:400]), file=sys.stderr)
                return 2
            cases = make_plan(baseline, args.full)
            only = set(filter(None, args.only.split(",")))
            kinds = set(filter(None, args.faults.split(",")))
            cases = [c for c in cases if (not only or c["op"] in only) and c["kind"] in kinds]
            # The slow ones first, so that they do not all come at the end.
            cases.sort(key=lambda c: not (c["op"] == "generate" and not c.get("standin")))
            for op, variants in SETTINGS:
                b = baseline[op, variants]
                most = {c: max(max(k.get(c, [0]) or [0]) for k in b["counts"]) for c in ERRORS
                        if any(c in k for k in b["counts"])}
                print("   %s: most calls in a thread: %s" % ("/".join((op,) + variants), " ".join(
                    "%s %d" % kv for kv in sorted(most.items()))), flush=True)
            for op in OPERATIONS:
                b = baseline[op]
                print("   %s: allocations %s%s" % (op, "/".join(map(str, b["allocations"])), (
                    ", in key generation " + "/".join(map(str, b["allocations_in_keygen"])))
                    if b["allocations_in_keygen"] else ""), flush=True)
            if args.list:
                for c in cases:
                    print(case_id(c))
                print("%d runs" % len(cases))
                return 0
            print("== fault sweep: %d runs with a fault" % len(cases), flush=True)
            results = run_all(pool, cases, "faults")
        results = base_results + results
        seconds = time.monotonic() - started
        if args.report:
            with open(args.report, "w") as f:
                # Everything of the runs with violations; of the others, what they were and how they ended.
                json.dump([{k: r[k] for k in r if k != "counts" and (r["violations"] or k in ("id", "status", "seconds"))}
                           for r in results], f, indent=1, default=str)
        print_violations(ctx, results)
        bad = summary(results, seconds, args.jobs)
        if bad:
            print("   each run above is repeated, and told in full, by: scripts/fault_sweep.py --case ID [--keep];")
            print("   the commands shown use the sweep's folders, which are removed at its end unless --keep is given")
        return 1 if bad else 0
    except TracerFailed as failure:
        print("fault sweep: strace cannot trace the program: %s" % failure, file=sys.stderr)
        return 2
    finally:
        if fuse_daemon is not None:
            unmount_fuse(ctx["fuse"], fuse_daemon)
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)
        else:
            print("   folders kept in %s (those of runs on FUSE in its fuse-backing)" % root)


if __name__ == "__main__":
    sys.exit(main())
