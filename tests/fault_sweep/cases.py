"""The operations a sweep runs, the ways each is run, the faults made in
them, and a run's ID, command line and environment."""

import os
import re
import shlex
from types import MappingProxyType

PROGRAM = "rsa-file-crypt-cli"

# The calls failed, and with which errors: those each call can return in a
# way a program must be ready for. EINTR only where a signal can interrupt
# the call at all.
ERRORS = MappingProxyType({
    "read": ("EIO", "EINTR"),
    "pread64": ("EIO", "EINTR"),
    "readv": ("EIO", "EINTR"),
    "write": ("EIO", "ENOSPC", "EINTR"),
    "pwrite64": ("EIO", "ENOSPC", "EINTR"),
    "writev": ("EIO", "ENOSPC", "EINTR"),
    "open": ("EIO", "ENOSPC", "ENOMEM", "EINTR"),
    "openat": ("EIO", "ENOSPC", "ENOMEM", "EINTR"),
    "close": ("EIO", "EINTR"),
    "fsync": ("EIO", "ENOSPC", "EINTR"),
    "fdatasync": ("EIO", "ENOSPC", "EINTR"),
    "sync_file_range": ("EIO", "ENOSPC", "ENOMEM"),
    "rename": ("EIO", "ENOSPC", "ENOMEM"),
    "renameat": ("EIO", "ENOSPC", "ENOMEM"),
    "renameat2": ("EIO", "ENOSPC", "ENOMEM"),
    "link": ("EIO", "ENOSPC", "ENOMEM"),
    "linkat": ("EIO", "ENOSPC", "ENOMEM"),
    "unlink": ("EIO", "ENOMEM"),
    "unlinkat": ("EIO", "ENOMEM"),
    "fchmod": ("EIO",),
    "fchmodat": ("EIO",),
    "stat": ("EIO", "ENOMEM"),
    "lstat": ("EIO", "ENOMEM"),
    "fstat": ("EIO", "ENOMEM"),
    "newfstatat": ("EIO", "ENOMEM"),
    "statx": ("EIO", "ENOMEM"),
    "statfs": ("EIO", "ENOMEM"),
    "fstatfs": ("EIO", "ENOMEM"),
    "fallocate": ("EIO", "ENOSPC", "EINTR"),
    "ftruncate": ("EIO", "EINTR"),
    "flock": ("EINTR", "ENOLCK"),
    "getrandom": ("EINTR", "EAGAIN"),
    "clone": ("EAGAIN", "ENOMEM"),
    "clone3": ("EAGAIN", "ENOMEM"),
    "mmap": ("ENOMEM",),
    "mprotect": ("ENOMEM",),
    "mremap": ("ENOMEM",),
    "brk": ("ENOMEM",),
    "getcwd": ("ENOMEM", "ENOENT"),
    "readlink": ("EIO", "ENOMEM"),
    "readlinkat": ("EIO", "ENOMEM"),
    "lseek": ("EIO",),
    "fcntl": ("EINVAL",),
    "getdents64": ("EIO", "ENOMEM"),
})

# Faults strace makes otherwise than by an error number: brk returns the
# break, never an error; a break below the one asked for is its failure.
INJECTION = MappingProxyType({("brk", "ENOMEM"): "retval=0"})

# The files: two below the one-pass limit (1 MiB), one for the threaded pipeline.
INPUTS = (("a.bin", 300 * 1024 + 17), ("b.bin", 200 * 1024 - 3), ("c.bin", 3 * 1024 * 1024 + 12345))
# Outputs already there before the run, with a mode a replacement must keep.
OLD_OUTPUT_MODES = MappingProxyType({"a": 0o640, "c": 0o604})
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

# Ways of running an operation other than the usual one, from the fault library.
VARIANTS = MappingProxyType({
    "named-temporaries": "FILECRYPT_FAULT_NO_O_TMPFILE",  # as on file systems without O_TMPFILE
    "no-exchange": "FILECRYPT_FAULT_NO_EXCHANGE",  # as on file systems without RENAME_EXCHANGE
    "fresh": None,  # no old outputs, and no --force: each output takes a free name
    "fuse": None,  # the folder is on the tests' FUSE file system, without links or renameat2's flags
    "key-from-pipe": None,  # --key -, the key written into a pipe on standard input
    "to-null": None,  # the large file with -o /dev/null
    "to-fifo": None,  # the large file with -o a FIFO that the sweep reads
    # The first output's flush is held, so that the two others wait for the committer and are
    # committed as one batch: a fault in the middle of a batch.
    "batch": "FILECRYPT_FAULT_HOLD_FIRST_FSYNC",
    # The large file named first: of the 3 files on 2 workers, the first worker encrypts the large file
    # and a small one together, so a fault can fall in the middle of the group.
    "grouped": None,
})

# The ways each operation is run: the usual one, the fault library's variants, and in a folder on FUSE.
SETTINGS = tuple([(op, ()) for op in ALL_OPERATIONS] + [(op, ("named-temporaries",)) for op in OPERATIONS] +
                 [("generate", ("no-exchange",)), ("encrypt", ("fresh",)), ("decrypt", ("fresh",))] +
                 [("generate", ("fuse",)), ("encrypt", ("fresh", "fuse"))] +
                 [("decrypt", ("key-from-pipe",)), ("decrypt", ("to-null",)), ("encrypt", ("to-fifo",))] +
                 [("encrypt", ("batch",)), ("decrypt", ("fresh", "batch"))] +
                 [("encrypt", ("grouped",))])

# The stream outputs: a device, and a FIFO the sweep reads (in the run's
# folder, beside the copy of the template, so that no name appears there).
STREAMS = MappingProxyType({"to-null": "/dev/null", "to-fifo": "stream.fifo"})

TRACER_ANSWER = 9999999  # what getppid() returns to the fault library once strace is there


def template_of(op):
    """The folder an operation starts from, and what it does there."""
    return op[len("core-"):] if op.startswith("core-") else op


def template_name(case):
    """The template a run starts from: its operation's, or that template
    without the old outputs for the fresh variant."""
    name = template_of(case["op"])
    return name + "-fresh" if "fresh" in case.get("variants", []) else name


def command_args(op, force=True):
    """Without --force, an output may only take a free name (the fresh variant's, where every name is)."""
    replace = ["--force"] if force else []
    if op == "generate":
        return ["generate-keys"] + replace
    if op == "encrypt":
        return ["encrypt"] + replace + ["--key", "publicKey.txt", "-j", "2"] + [name for name, _ in INPUTS]
    return ["decrypt"] + replace + ["--key", "privateKey.txt", "-j", "2"] + [name + ".enc" for name, _ in INPUTS]


def stream_target(case, rundir):
    """Where a stream variant's output goes, or None."""
    for variant, target in STREAMS.items():
        if variant in case.get("variants", []):
            return target if target.startswith("/") else os.path.join(rundir, target)
    return None


def program_for(ctx, case, rundir):
    op = case["op"]
    if op == "core-encrypt":
        return [ctx.driver, "encrypt", LARGE, "publicKey.txt"]
    if op == "core-decrypt":
        return [ctx.driver, "decrypt", LARGE + ".enc", "privateKey.txt"]
    variants = case.get("variants", [])
    args = command_args(op, force="fresh" not in variants)
    if "key-from-pipe" in variants:
        args[args.index("--key") + 1] = "-"
    if "grouped" in variants:
        args.remove(LARGE)
        args.insert(args.index("-j") + 2, LARGE)
    target = stream_target(case, rundir)
    if target:
        # The large file alone, through the pipeline, into the device or FIFO.
        args = [op, "--key", args[args.index("--key") + 1], "-o", target, LARGE + (".enc" if op == "decrypt" else "")]
    return [ctx.cli] + args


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


def run_environment(ctx, case):
    """What every run has in its environment, whatever its kind."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C", "LD_PRELOAD": ctx.preload}
    if case.get("standin"):
        env["FILECRYPT_FAULT_KEY_FROM"] = ctx.standin_key
    for variant in case.get("variants", []):
        if VARIANTS[variant]:
            env[VARIANTS[variant]] = "1"
    return env


def command_for(ctx, case, rundir):
    """The environment and command of a run, made in a copy of the template,
    and the strace command that attaches to it (with -p PID), if any."""
    env = run_environment(ctx, case)
    program = program_for(ctx, case, rundir)
    kind = case["kind"]
    attach = [ctx.strace, "-f", "-qq", "-s", "16", "-e", "inject=getppid:retval=%d" % TRACER_ANSWER]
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
    where = " -p " + shlex.quote(ctx.fuse) if "fuse" in case.get("variants", []) else ""
    start = "cd \"$(mktemp -d%s)\" && cp -a %s/. . && " % (where, shlex.quote(ctx.templates[template_name(case)]))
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


def operation_units(op, work):
    """The units of an operation's usual run: the key pair, or one per file.
    The success lines are the program's in the sweep's locale (no UTF-8)."""
    if op == "generate":
        return [{"name": "the key pair", "outputs": ["privateKey.txt", "publicKey.txt"],
                 "names": [os.path.realpath(work), work, "privateKey.txt", "publicKey.txt"],
                 "success": "Generated a key pair -> %s" % os.path.realpath(work)}]
    if op == "encrypt":
        return [{"name": n, "input": n, "outputs": [n + ".enc"], "names": [n],
                 "success": "Encrypted %s -> %s.enc" % (n, n)} for n, _ in INPUTS]
    return [{"name": n + ".enc", "input": n, "outputs": [n + ".dec"], "names": [n + ".enc", n + ".dec"],
             "success": "Decrypted %s.enc -> %s.dec" % (n, n)} for n, _ in INPUTS]


def core_success(unit):
    """The core's console line for a unit, which the window prints too."""
    if "input" not in unit:
        return "Keys generated successfully!"
    return "File %s %s successfully!" % (unit["name"], "decrypted" if unit["name"].endswith(".enc") else "encrypted")


def units(op, work, variants=()):
    """What an operation makes, each of which succeeds or fails as a whole:
    its outputs, the names a message about it may use, its success line.
    A stream variant's one unit has no output file: its data goes to a
    device or a FIFO ("stream")."""
    for variant, target in STREAMS.items():
        if variant in variants:
            large = [u for u in units(op, work) if u["input"] == LARGE][0]
            success = large["success"][:large["success"].rindex(" -> ") + 4] + target
            return [dict(large, outputs=[], stream=variant, names=large["names"] + [target], success=success)]
    if op in CORE_OPERATIONS:
        return [dict(u, success=core_success(u)) for u in units(template_of(op), work) if u["input"] == LARGE]
    return operation_units(op, work)
