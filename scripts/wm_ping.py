#!/usr/bin/python3
"""Pings an X11 window the way a window manager does (_NET_WM_PING, EWMH) every
10 ms until stopped with SIGTERM/SIGINT, and prints how long the longest
answer took and how many pings went unanswered.

    wm_ping.py WINDOW_ID

The window's answer goes to the root window, where this client listens too
(Qt sends it for StructureNotify, other toolkits for SubstructureNotify).
A window whose event loop is blocked answers late or not at all: desktops
offer "Force Quit" after about 5 s without an answer."""
import signal
import sys
import time

from Xlib import X, display
from Xlib.protocol import event

running = True


def stop(*_):
    global running
    running = False


def main():
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    d = display.Display()
    root = d.screen().root
    window = d.create_resource_object("window", int(sys.argv[1], 0))
    protocols = d.intern_atom("WM_PROTOCOLS")
    ping = d.intern_atom("_NET_WM_PING")
    root.change_attributes(event_mask=X.StructureNotifyMask | X.SubstructureNotifyMask)
    sent = {}
    longest = 0.0
    answered = 0
    serial = 1
    next_ping = time.monotonic()
    while running:
        now = time.monotonic()
        if now >= next_ping:
            message = event.ClientMessage(window=window, client_type=protocols,
                                          data=(32, [ping, serial, window.id, 0, 0]))
            window.send_event(message, event_mask=X.NoEventMask)
            d.flush()
            sent[serial] = now
            serial += 1
            next_ping = now + 0.01
        # The oldest unanswered ping counts as answered no sooner than now.
        if sent:
            longest = max(longest, now - min(sent.values()))
        while d.pending_events():
            e = d.next_event()
            if e.type == X.ClientMessage and e.client_type == protocols and e.data[1][0] == ping:
                stamp = e.data[1][1]
                if stamp in sent:
                    longest = max(longest, time.monotonic() - sent.pop(stamp))
                    answered += 1
        time.sleep(0.002)
    print(f"pings {serial - 1}, answered {answered}, longest wait {longest * 1000:.0f} ms")


if __name__ == "__main__":
    main()
