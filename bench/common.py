"""What the benchmark scripts share: the machine's description, the paths of
the built programs, a key pair, and the timing of whole commands.

Every figure comes from interleaved(): the forms compared run in turn within
each round (the order turns from round to round), so that a slow moment of a
shared machine touches all of them alike, and each is reported as the median
of its rounds with the minimum and the maximum beside it. A ratio is taken
round by round (this form's time in a round over the other's in the same
round), and reported the same way. The load average is sampled before and
after each set of rounds and printed with it."""

import datetime
import math
import os
import platform
import resource
import statistics
import subprocess
import time


def cpu_name():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def load_text():
    one, five, fifteen = os.getloadavg()
    return f"{one:.2f}, {five:.2f}, {fifteen:.2f}"


def machine_line():
    """Where and when: figures from a busy machine say little, so the load goes with them."""
    now = datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")
    return f"machine: {cpu_name()}, {os.cpu_count()} cores; {now}; load average {load_text()} (1, 5, 15 min)"


def busy_fraction(seconds=1.0):
    """The share of all processors' time spent on anything but idling, over
    `seconds` from now (nothing of ours runs then): unlike the load average,
    it does not remember the benchmark that ran just before."""
    def sample():
        with open("/proc/stat") as f:
            fields = [int(x) for x in f.readline().split()[1:]]
        return sum(fields), fields[3] + fields[4]  # idle and iowait
    total0, idle0 = sample()
    time.sleep(seconds)
    total1, idle1 = sample()
    return 1.0 - (idle1 - idle0) / max(1, total1 - total0)


def warn_if_busy():
    busy = busy_fraction()
    print(f"processors busy in the second before the start: {busy * 100:.0f} %", flush=True)
    if busy > 0.05:
        print("note: the machine is busy; the figures will be noisy", flush=True)


def ram_directory():
    return os.environ.get("TMPDIR") or ("/dev/shm" if os.access("/dev/shm", os.W_OK) else "/tmp")


def filesystem_type(path):
    return subprocess.run(["stat", "-f", "-c", "%T", path], check=True, capture_output=True, text=True).stdout.strip()


def cli_path(build):
    return os.path.abspath(os.path.join(build, "cli", "rsa-file-crypt-cli"))


def make_keys(cli, folder):
    """A key pair of this program's own making: publicKey.txt and privateKey.txt in folder."""
    subprocess.run([cli, "generate-keys", "-q", "-f"], cwd=folder, check=True)
    return os.path.join(folder, "publicKey.txt"), os.path.join(folder, "privateKey.txt")


def write_random(path, size):
    block = os.urandom(min(size, 1 << 20))
    with open(path, "wb") as f:
        for done in range(0, size, len(block)):
            f.write(block[: min(len(block), size - done)])


class timing:
    """Wall time and the processor time (user + system, all threads) of one command."""

    def __init__(self, wall, cpu):
        self.wall = wall
        self.cpu = cpu


def run_timed(command, cwd=None, env=None):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(command, check=True, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return timing(wall, cpu)


class spread:
    """The median of some values with their minimum and maximum."""

    def __init__(self, values):
        self.values = list(values)
        self.median = statistics.median(self.values)
        self.low = min(self.values)
        self.high = max(self.values)

    def text(self, digits=2, unit=""):
        return f"{self.median:.{digits}f}{unit} ({self.low:.{digits}f}–{self.high:.{digits}f})"

    def ms(self):
        return f"{self.median * 1000:.1f} ms ({self.low * 1000:.1f}–{self.high * 1000:.1f})"


class rounds:
    """What interleaved() measured: per form, each round's timing, in round order."""

    def __init__(self, runs, load_before, load_after):
        self.runs = runs
        self.load_before = load_before
        self.load_after = load_after

    def wall(self, name):
        return spread(t.wall for t in self.runs[name])

    def cpu(self, name):
        return spread(t.cpu for t in self.runs[name])

    def ratio(self, name, other):
        """Round by round: name's wall time over other's in the same round."""
        return spread(a.wall / b.wall for a, b in zip(self.runs[name], self.runs[other]))

    def load_line(self):
        return f"load average (1 min) {self.load_before:.1f} before, {self.load_after:.1f} after"

    def all_runs(self, digits=3):
        return [f"all runs (s), {name}: " + " ".join(f"{t.wall:.{digits}f}" for t in values)
                for name, values in self.runs.items()]


def interleaved(forms, count, prepare=None, warm_up=False):
    """Runs each of `forms` (name, run) once per round, `count` rounds, in an
    order that turns by one each round; run() returns a timing (or seconds).
    prepare(name), if given, runs before each, outside the timing (to remove
    the last run's output, say). warm_up runs each form once first, untimed."""
    runs = {name: [] for name, _ in forms}
    if warm_up:
        for name, run in forms:
            if prepare is not None:
                prepare(name)
            run()
    load_before = os.getloadavg()[0]
    for r in range(count):
        turn = r % len(forms)
        for name, run in forms[turn:] + forms[:turn]:
            if prepare is not None:
                prepare(name)
            t = run()
            runs[name].append(t if isinstance(t, timing) else timing(t, 0.0))
    return rounds(runs, load_before, os.getloadavg()[0])


def command_form(name, command, cwd=None, env=None, output=None):
    """A form for interleaved() that runs a command; `output` (a path) is
    removed before each run, outside the timing, so that every run writes a
    new file rather than replacing one."""
    def run():
        if output is not None:
            try:
                os.remove(output)
            except FileNotFoundError:
                pass
        return run_timed(command, cwd=cwd, env=env)
    return name, run


def nearest_rank(values, fraction):
    """The value below which `fraction` of the values lie (nearest rank: p90 of 30 is the 27th smallest)."""
    ordered = sorted(values)
    return ordered[max(0, math.ceil(fraction * len(ordered)) - 1)]


def met(ok):
    return "met" if ok else "MISSED"


def size_name(size):
    for unit, name in ((1 << 30, "GiB"), (1 << 20, "MiB"), (1 << 10, "KiB")):
        if size >= unit and size % unit == 0:
            return f"{size // unit} {name}"
    return f"{size} B"


UNITS = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}


def parse_size(text):
    return int(text[:-1]) * UNITS[text[-1]] if text[-1] in UNITS else int(text)
