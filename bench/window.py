"""The desktop program's time from exec to its window first shown, against
the floor: bench/minimal_window, a minimal Qt Widgets program with the same
three buttons in a window, built with the same flags. Both run under a
virtual X server (Xvfb, no window manager) and under Qt's offscreen
platform, in the same interleaved rounds.

"First shown" is seen from inside without a switch in the program:
first_shown_probe, preloaded into both, notes the moment the window is
exposed with every button painted and that frame flushed, writes the
monotonic clock and the processor time spent so far, and ends the process
there, so its tear-down is not counted. Wall time runs from just before the
exec. Both run in the same empty environment: no session bus (so no
accessibility bridge), an empty XDG_RUNTIME_DIR, no Wayland.

  window.py --build DIR [--rounds 30] [--before PROGRAM]

--before adds another build of the program (an earlier version, say) to the
same rounds, against the same floor.
"""

import argparse
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

from common import interleaved, machine_line, timing, warn_if_busy

TIMEOUT = 30  # seconds for one start; a window that never shows fails the run


def start_xvfb(work):
    """A virtual X server on a free display; -noreset, or it resets when a
    run's program leaves and refuses the next one for that moment."""
    read, write = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-noreset", "-screen", "0",
                               "640x480x24"], pass_fds=(write,), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, cwd=work)
    os.close(write)
    with os.fdopen(read) as f:
        display = f.readline().strip()
    if not display:
        server.kill()
        raise SystemExit("Xvfb did not start")
    return server, ":" + display


def window_form(name, program, probe, env, cwd):
    def run():
        read, write = os.pipe()
        start = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
        child = subprocess.Popen([program], env=dict(env, FIRST_SHOWN_FD=str(write), LD_PRELOAD=probe), cwd=cwd,
                                 pass_fds=(write,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            line = f.readline() if select.select([f], [], [], TIMEOUT)[0] else ""
        if not line:
            child.kill()
        status = child.wait(timeout=TIMEOUT)
        if status != 0 or not line:
            raise SystemExit(f"{name}: the window was not shown (exit status {status})")
        shown, cpu = (int(x) for x in line.split())
        return timing((shown - start) / 1e9, cpu / 1e9)
    return name, run


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--before", help="another build of rsa-file-crypt, measured in the same rounds")
    args = parser.parse_args()
    ours = os.path.abspath(os.path.join(args.build, "ui", "rsa-file-crypt"))
    floor = os.path.abspath(os.path.join(args.build, "bench", "minimal_window"))
    probe = os.path.abspath(os.path.join(args.build, "bench", "libfirst_shown_probe.so"))

    print(machine_line(), flush=True)
    warn_if_busy()
    work = tempfile.mkdtemp(prefix="filecrypt-window-")
    server = None
    try:
        runtime = os.path.join(work, "runtime")
        os.mkdir(runtime, 0o700)
        base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work, "XDG_RUNTIME_DIR": runtime,
                "LANG": "C.UTF-8"}
        server, display = start_xvfb(work)
        platforms = {"xcb": dict(base, DISPLAY=display, QT_QPA_PLATFORM="xcb"),
                     "offscreen": dict(base, QT_QPA_PLATFORM="offscreen")}
        programs = [("ours", ours), ("minimal", floor)]
        if args.before:
            programs.append(("before", os.path.abspath(args.before)))
        forms = [window_form(f"{name}, {platform}", program, probe, env, work) for platform, env in platforms.items()
                 for name, program in programs]
        # Caches (fonts, the loader's) warm before the rounds.
        for _, run in forms + forms:
            run()
        measured = interleaved(forms, args.rounds)
    finally:
        if server is not None:
            server.kill()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)

    print()
    print(f"the window, exec to first shown: median (min–max) of {args.rounds} interleaved rounds, ratios round by "
          f"round; {measured.load_line()}")
    print()
    print("| platform | ours | minimal Qt window | ours / minimal | processor time, ours | minimal | "
          "ours / minimal, medians |")
    print("|---|---|---|---|---|---|---|")
    for platform in platforms:
        mine, theirs = f"ours, {platform}", f"minimal, {platform}"
        cpu = measured.cpu(mine).median / measured.cpu(theirs).median
        print(f"| {platform} | {measured.wall(mine).ms()} | {measured.wall(theirs).ms()} | "
              f"{measured.ratio(mine, theirs).text()} | {measured.cpu(mine).ms()} | {measured.cpu(theirs).ms()} | "
              f"{cpu:.2f} |")
    if args.before:
        print()
        print("| platform | before | before / minimal | processor time, before | ours / before |")
        print("|---|---|---|---|---|")
        for platform in platforms:
            before, theirs, mine = f"before, {platform}", f"minimal, {platform}", f"ours, {platform}"
            print(f"| {platform} | {measured.wall(before).ms()} | {measured.ratio(before, theirs).text()} | "
                  f"{measured.cpu(before).ms()} | {measured.ratio(mine, before).text()} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
