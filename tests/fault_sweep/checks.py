"""The checks of a run: how it ended, what each of its outputs is now, what
else the folder holds, and what its messages say and of what."""

import os
import re
import signal
import stat

from .cases import CORE_OPERATIONS, PROGRAM, template_of, units
from .folders import input_content, openssl_decrypt, public_key_of

TEMPORARY = re.compile(r"\.fc[0-9a-z]{10}\.tmp$")

# Calls whose EINTR the program itself retries or, for close, takes as done:
# a failure reported for one of these is a fault of the program.
EINTR_IS_NO_FAILURE = frozenset({"read", "pread64", "readv", "write", "pwrite64", "writev", "close", "fsync",
                                 "fdatasync", "flock"})

# Phrases that blame a key, a file or someone else; the inputs are always
# sound and nobody else touches the folder, so under an injected fault each of
# them is a false reason.
FALSE_REASONS = ("another key", "damaged", "-bit RSA key", "not an RSA key", "key of type",
                 "not supported for this keytype", "does not hold a PEM", "too short to be",
                 "cut short", "grew while", "pass phrase", "the file is empty", "larger than", "choose the",
                 "another program", "in the way", "already exists", "not a regular file",
                 "no free temporary name", "being stopped", "cancelled", "interrupted;", "terminated;",
                 "internal error")


def must_be_reported(event, work, stream=None):
    """Whether a failed call, seen with strace -y, is one no run may keep
    quiet about: a sync, close or change of mode of an output's named
    temporary, a sync or change of mode of an unnamed one, a sync of the
    folder, or a write or close of a stream output. An unnamed temporary
    may take its name before it is closed, its data synced first: a close
    that fails then changes nothing on disk, and a trace of close alone
    cannot tell that close from one before the name."""
    if event.error in (None, "EINTR"):
        return False
    # strace 6 says "(deleted)" after the path of an unnamed temporary, older ones inside it.
    m = re.match(r"\d+<(.*)>(\(deleted\))?$", event.args[0] if event.args else "")
    if not m:
        return False
    path = m.group(1) + (" " + m.group(2) if m.group(2) else "")
    if stream and event.name in ("write", "writev", "close"):
        return path == stream
    if event.name not in ("fsync", "fdatasync", "close", "fchmod"):
        return False
    folder = os.path.realpath(work)
    if path in (work, folder):
        return event.name in ("fsync", "fdatasync")
    name = path[len(folder) + 1:] if path.startswith(folder + "/") else None
    if name is None:
        return False
    if TEMPORARY.match(name):
        return True
    return re.match(r"#\d+ \(deleted\)$", name) is not None and event.name != "close"


def mode_text(mode):
    return "%04o" % stat.S_IMODE(mode)


def key_pair_state(ctx, unit, before, after, problems):
    """unit_state of the key pair: new only whole, matching, with the modes it must have."""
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


def is_correct_output(ctx, op, original, content):
    """Whether `content` is a correct encryption (read back with openssl) or decryption of `original`."""
    if op == "encrypt":
        return len(content) == len(original) + 528 and openssl_decrypt(ctx, content) == original
    return content == original


def damage_text(op, output, old, now):
    if old is not None and now[1] == old[1]:
        return "%s holds its old content, but its mode changed from %s to %s" % (
            output, mode_text(old[0]), mode_text(now[0]))
    return "%s holds %d bytes that are neither its old content nor a correct %s" % (
        output, len(now[1]), "encryption" if op == "encrypt" else "decryption")


def file_state(ctx, op, unit, before, after, problems):
    """unit_state of an encrypted or decrypted file."""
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
    if not is_correct_output(ctx, op, input_content(ctx, unit["input"]), now[1]):
        problems.append(("damaged-output", damage_text(op, output, old, now)))
        return "damaged"
    expected = old[0] if old is not None else stat.S_IFREG | 0o644
    if now[0] != expected:
        problems.append(("mode-lost", "the new %s has mode %s; %s" % (
            output, mode_text(now[0]), "the file it replaced had %s" % mode_text(old[0]) if old is not None
            else "a new file gets 0644 under umask 022")))
    return "new"


def unit_state(ctx, op, unit, before, after, problems):
    """'new' (a complete, correct new output), 'old' (just as before) or
    'damaged'; what is wrong goes into `problems` as (kind, text)."""
    op = template_of(op)
    if op == "generate":
        return key_pair_state(ctx, unit, before, after, problems)
    return file_state(ctx, op, unit, before, after, problems)


def stream_state(ctx, op, unit, received, status):
    """A stream unit: 'new' when its data arrived whole and correct (for
    /dev/null, which keeps nothing, when the run says so), else 'old': a
    stream cannot be taken back, so a part is no damage."""
    if unit["stream"] == "to-null":
        return "new" if status == 0 else "old"
    original = input_content(ctx, unit["input"])
    correct = received is not None and is_correct_output(ctx, template_of(op), original, received)
    return "new" if correct else "old"


def program_lines(op, stderr):
    """The lines of standard error: the program's messages (without their
    prefix), and the lines that are not the program's."""
    lines = [line for line in stderr.splitlines() if line.strip()]
    prefix = "error: " if op in CORE_OPERATIONS else PROGRAM + ": "
    # The new key's fingerprint, after the pair's line, tells of no failure.
    lines = [line for line in lines if not line.startswith(PROGRAM + ": the new key's fingerprint is SHA256:")]
    messages = [line[len(prefix):] for line in lines if line.startswith(prefix)]
    stray = [line for line in lines if not line.startswith(prefix)]
    return messages, stray


def ending_violations(ctx, status, result, stray):
    """How the run ended, and the lines on standard error that are not the program's."""
    v = []
    if status is None:
        v.append(("hang", "no end within %d s; threads: %s" % (ctx.timeout, "; ".join(result.get("threads", [])))))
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
    return v


def name_violations(before, after, outputs, status, messages, notes):
    """Names: outputs aside, the folder holds what it held. A temporary left
    behind is noted where the sweep killed the run or a message says where."""
    v = []
    for name in sorted(set(after) - set(before) - outputs):
        if TEMPORARY.match(name):
            if status is None:
                notes.append("temporary %s left by the run the sweep killed" % name)
            elif any(name in m for m in messages):
                notes.append("temporary %s left, and a message says where" % name)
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
    return v


def nothing_done(message):
    """A failure before any work may say so once instead of naming every file."""
    return re.search(r"nothing was done|no file was (en|de)crypted|no key pair was written", message)


def names_unit(op, message, unit):
    """Whether a message is about a unit. The core's operation on one file
    with a key file fails for its key file when that cannot be used, and
    names it: that is the file at fault."""
    if op.startswith("core-") and ("publicKey.txt" in message or "privateKey.txt" in message):
        return True
    return nothing_done(message) or any(n and n in message for n in unit["names"])


def unnamed_violations(messages, the_units):
    """Messages that name no file or folder of the run."""
    known = [n for u in the_units for n in u["names"]] + ["publicKey.txt", "privateKey.txt"]
    return [("message-names-no-file", "the message names no file or folder: %s" % m)
            for m in messages if not any(n in m for n in known) and not nothing_done(m)]


def unit_violations(op, u, state, messages, status, result):
    """What the run said of one unit against what became of it."""
    v = []
    about = [m for m in messages if names_unit(op, m, u)]
    if state == "new" and not u.get("stream"):  # a stream that failed at its end may have arrived whole
        for m in about:
            if "in place" not in m:
                v.append(("reported-failed-but-done", "%s was made, but a message says it failed: %s"
                          % (u["name"], m)))
    elif state == "old":
        if u["success"] in result["stdout"].splitlines():
            v.append(("success-claimed", "\"%s\" was printed, but %s was not made" % (u["success"], u["name"])))
        if status == 0:
            v.append(("exit-0-but-not-done", "exit status 0, but %s was not made" % u["name"]))
        elif not about and not result["stderr_hit"] and status == 1:
            v.append(("failure-unnamed", "%s was not made, and no message names it" % u["name"]))
    return v


def status_violations(case, the_units, states, messages, status, result):
    """The exit status against what became of the outputs and what failed."""
    v = []
    if status == 0 and result.get("must_report"):
        v.append(("failure-ignored", "%s failed (%s), yet the run ended with status 0"
                  % (result["must_report"][0], case.get("error"))))
    if (status == 1 and all(s == "new" for s in states.values()) and not result["stderr_hit"]
            and not any(u.get("stream") for u in the_units)
            and not any("in place" in m for m in messages)):
        v.append(("exit-1-but-done", "exit status 1, but every output was made, and no message says what of it "
                  "is not as it should be: %s" % (" | ".join(messages) or "no message")))
    return v


def reason_violations(case, states, messages, result):
    """Reasons: under an injected fault the inputs are sound, so no message may blame them; and every
    message is well formed."""
    v = []
    memory = case["kind"] == "alloc" or case.get("error") == "ENOMEM"
    for m in messages:
        false = [p for p in FALSE_REASONS if p in m]
        if false:
            v.append(("false-reason", "the message gives a false reason (\"%s\"): %s" % (false[0], m)))
        elif memory and result["fault_made"] and not re.search(r"memory|Resource temporarily unavailable", m, re.I):
            v.append(("memory-not-said", "memory ran out, but the message does not say so: %s" % m))
        if "  " in m or m != m.strip():
            v.append(("message-form", "the message has a doubled or a stray space: %r" % m))
    if (case.get("error") == "EINTR" and case.get("call") in EINTR_IS_NO_FAILURE and result["fault_made"]
            and any(s != "new" for s in states.values())):
        v.append(("interruption-taken-as-failure", "an interrupted %s (EINTR) made the operation fail: %s"
                  % (case["call"], " | ".join(messages) or "no message")))
    return v


def trace_violations(case, result):
    """What a normal run's trace shows, and what the durability check fails to see."""
    if case["kind"] != "trace":
        return []
    return ([("not-durable", problem) for problem in result.get("durability", [])] +
            [("sweep-self-check", problem) for problem in result.get("blind_spots", [])])


def unit_states(ctx, case, the_units, before, after, status, result, problems):
    return {u["name"]: stream_state(ctx, case["op"], u, result.get("received"), status) if u.get("stream")
            else unit_state(ctx, case["op"], u, before, after, problems) for u in the_units}


def check(ctx, case, work, before, after, status, result):
    """Every check of a run, from the folder `before` it and `after` it;
    violations go into result['violations'] as (kind, text)."""
    v = result["violations"]
    messages, stray = program_lines(case["op"], result["stderr"])
    v.extend(ending_violations(ctx, status, result, stray))
    problems = []
    the_units = units(case["op"], work, case.get("variants", []))
    states = unit_states(ctx, case, the_units, before, after, status, result, problems)
    v.extend(problems)
    outputs = {o for u in the_units for o in u["outputs"]}
    v.extend(name_violations(before, after, outputs, status, messages, result["notes"]))
    v.extend(unnamed_violations(messages, the_units))
    for u in the_units:
        v.extend(unit_violations(case["op"], u, states[u["name"]], messages, status, result))
    v.extend(status_violations(case, the_units, states, messages, status, result))
    v.extend(reason_violations(case, states, messages, result))
    v.extend(trace_violations(case, result))
    result["states"] = states

