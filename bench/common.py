"""What the benchmark scripts share: the machine's description, the paths of
the built programs, a key pair, and timing of whole commands."""

import datetime
import math
import os
import platform
import resource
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
