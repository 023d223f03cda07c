"""One run: the program started in a copy of its template, strace attached
at main where the run needs it, waited for within the time it may take;
what it printed and what the trace, the fault library or a FIFO show."""

import os
import resource
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from . import checks
from .cases import case_id, command_for, stream_target, template_name, units
from .durability import durability_blind_spots, durability_problems
from .folders import snapshot
from .trace import counts_per_thread, parse_trace


class TracerFailed(Exception):
    pass


def prepare_worker():
    """A process that makes runs: no core dumps of the programs it starts,
    and a ^C is the sweep's to take, not each worker's."""
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    signal.signal(signal.SIGINT, signal.SIG_IGN)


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


def read_text(path):
    with open(path) as f:
        return f.read()


def stdin_pipe(data):
    """A pipe on standard input that holds `data`: a key is far less than a
    pipe holds, so all of it is in the pipe before the program starts."""
    stdin, feed = os.pipe()
    os.write(feed, data)
    os.close(feed)
    return stdin


def attach_tracer(ctx, tracer, pid, ready_read, rundir):
    """strace, attached to the program once the fault library says it waits
    at main; None if it never says so within the run's time."""
    ready = select.select([ready_read], [], [], ctx.timeout)[0]
    word = os.read(ready_read, 1) if ready else b""
    os.close(ready_read)
    if word != b"r":
        return None
    with open(os.path.join(rundir, "tracer-errors"), "wb") as err:
        return subprocess.Popen(tracer + ["-p", str(pid)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=err, start_new_session=True)


def kill_session(p):
    os.killpg(p.pid, signal.SIGKILL)
    p.wait()


def wait_for_program(p, s, deadline, rundir, result):
    """The program's exit status, negative for a signal, None if it did not
    end by `deadline` (then killed, with what its threads waited in)."""
    while True:
        try:
            return p.wait(timeout=0.05 if s is not None else max(0.01, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            pass
        if s is not None and s.poll() is not None:
            # strace ends just after the program it traces; one that ended first failed.
            try:
                return p.wait(timeout=2)
            except subprocess.TimeoutExpired:
                pass
            kill_session(p)
            raise TracerFailed(read_text(os.path.join(rundir, "tracer-errors")).strip() or
                               "strace ended with status %s before the program" % s.returncode)
        if time.monotonic() >= deadline:
            result["threads"] = session_threads(p.pid)
            kill_session(p)
            return None


def end_tracer(s, rundir):
    """Waits for strace to end after the program; what it said is a failure of the sweep."""
    try:
        s.wait(timeout=10)
    except subprocess.TimeoutExpired:
        s.kill()
        s.wait()
    errors = read_text(os.path.join(rundir, "tracer-errors")).strip()
    if errors:
        raise TracerFailed(errors)


def launch(ctx, env, program, tracer, rundir, work, result, stdin_data=None):
    """Runs the program (with strace attached at main, if `tracer`), with
    `stdin_data` in a pipe on its standard input if given; its exit status,
    negative for a signal, None if it did not end in time."""
    ready_read = ready_write = None
    pass_fds = ()
    stdin = subprocess.DEVNULL if stdin_data is None else stdin_pipe(stdin_data)
    if tracer is not None:
        ready_read, ready_write = os.pipe()
        env = dict(env, FILECRYPT_FAULT_AWAIT_TRACER=str(ready_write))
        pass_fds = (ready_write,)
    deadline = time.monotonic() + ctx.timeout
    with open(os.path.join(rundir, "stdout"), "wb") as out, open(os.path.join(rundir, "stderr"), "wb") as err:
        p = subprocess.Popen(program, cwd=work, env=env, stdin=stdin, stdout=out, stderr=err,
                             start_new_session=True, umask=0o022, pass_fds=pass_fds)
    if stdin_data is not None:
        os.close(stdin)
    s = None
    if tracer is not None:
        os.close(ready_write)
        s = attach_tracer(ctx, tracer, p.pid, ready_read, rundir)
    status = wait_for_program(p, s, deadline, rundir, result)
    if s is not None:
        end_tracer(s, rundir)
    return status


def run_folder(ctx, case, rundir):
    """The folder a run works in, a copy of its template: in the run's own
    folder, or on the FUSE file system for the fuse variant."""
    work = os.path.join(rundir, "folder")
    if "fuse" in case.get("variants", []):
        if ctx.fuse is None:
            raise SystemExit("fault sweep: no FUSE file system here for %s" % case_id(case))
        work = os.path.join(ctx.fuse, os.path.basename(rundir))
    shutil.copytree(ctx.templates[template_name(case)], work, symlinks=True)
    return work


def key_for_pipe(case, work):
    """The key the key-from-pipe variant writes into standard input, or None."""
    if "key-from-pipe" not in case.get("variants", []):
        return None
    with open(os.path.join(work, "privateKey.txt" if case["op"] == "decrypt" else "publicKey.txt"), "rb") as f:
        return f.read()


def make_run(ctx, case, rundir, work, result):
    """Starts the program and waits for it: its status; what it printed and,
    for a FIFO, what arrived go into `result`."""
    env, program, tracer = command_for(ctx, case, rundir)
    stream = stream_target(case, rundir)
    reader = FifoReader(stream) if "to-fifo" in case.get("variants", []) else None
    key_data = key_for_pipe(case, work)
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
    return status


def record_injected(case, rundir, work, result):
    """The calls strace failed in a run of a system call's fault, as the checks need them."""
    injected = []
    if case["kind"] == "syscall" and os.path.exists(os.path.join(rundir, "strace.txt")):
        injected = [e for e in parse_trace(os.path.join(rundir, "strace.txt")) if e.injected and e.name != "getppid"]
    stream = stream_target(case, rundir)
    result["injected"] = [e.describe(work) for e in injected]
    result["stderr_hit"] = any(e.name in ("write", "writev") and e.fd_arg(0) == 2 for e in injected)
    result["must_report"] = [e.describe(work) for e in injected if checks.must_be_reported(e, work, stream)]
    return injected


def record_kind(case, rundir, work, result):
    """What the fault library or the trace of a run says, by its kind."""
    if case["kind"] == "alloc":
        trace = os.path.join(rundir, "allocation.txt")
        result["allocation"] = read_text(trace).splitlines()[:24] if os.path.exists(trace) else None
    if case["kind"] == "trace":
        events = parse_trace(os.path.join(rundir, "trace.txt"))
        result["counts"] = counts_per_thread(events)
        outputs = [o for u in units(case["op"], work, case.get("variants", [])) for o in u["outputs"]]
        result["durability"] = durability_problems(events, outputs, work)
        result["blind_spots"] = durability_blind_spots(events, outputs, work)
    if case["kind"] == "count":
        path = os.path.join(rundir, "count.txt")
        result["count"] = int(read_text(path)) if os.path.exists(path) else None


def run_case(ctx, case):
    """Makes one run in a folder of its own and checks it; a dict of what happened."""
    rundir = tempfile.mkdtemp(prefix="run-", dir=ctx.runs)
    work = run_folder(ctx, case, rundir)
    before = snapshot(ctx.templates[template_name(case)])
    result = {"case": case, "id": case_id(case), "violations": [], "notes": []}
    status = make_run(ctx, case, rundir, work, result)
    injected = record_injected(case, rundir, work, result)
    record_kind(case, rundir, work, result)
    fault_made = (case["kind"] == "syscall" and bool(injected)) or (case["kind"] == "alloc" and result["allocation"])
    result["fault_made"] = bool(fault_made)
    checks.check(ctx, case, work, before, snapshot(work), status, result)
    if not ctx.keep:
        shutil.rmtree(rundir, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)
    else:
        result["folder"] = work
    return result
