"""strace -f -o output: its lines as the calls they record."""

import re


def path_end(text, i):
    """The index of the ">" that ends the path strace -y shows after a
    descriptor ("5</a/b>", "AT_FDCWD</a>") if one begins at text[i], else i.
    strace escapes quotes and ">" in such a path, but not commas or
    parentheses: only its ">" ends it."""
    if text[i] == "<" and i > 0 and text[i - 1].isalnum():
        end = text.find(">", i)
        if end >= 0:
            return end
    return i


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
        elif c == "<":
            end = path_end(text, i)
            current.append(text[i:end + 1])
            i = end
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
        elif c == "<":
            i = path_end(text, i)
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
        # An address before a number: "0x7f…" begins with a digit too.
        m = re.match(r"(0x[0-9a-f]+|-?\d+|\?)(?:\s+(E[A-Z0-9]+))?", result_text)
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


UNFINISHED = "<unfinished ...>"


def result_after(text):
    """The result strace prints after a call's closing parenthesis ("?" if none)."""
    return text.split("=", 1)[1] if "=" in text else "?"


def resumed_event(tid, name, tail, number, pending):
    """The event of a `<... NAME resumed>` line: its arguments are those the
    unfinished line of the same thread began, then the rest."""
    started = pending.pop(tid, None)
    head, start = (started[1], started[2]) if started and started[0] == name else ("", number)
    end = call_end(tail)
    args_text = head + tail[:end] if end >= 0 else head
    result = result_after(tail[end + 1:]) if end >= 0 else "?"
    return Event(tid, name, args_text, result, start, number)


def line_event(number, line, pending):
    """The event a line of the trace ends, or None: for a call that is not
    finished on its line, `pending` keeps its beginning until it resumes.
    Signals, exits and what is not a call are no events."""
    m = re.match(r"(\d+)\s+(.*)$", line.rstrip("\n"))
    if not m:
        return None
    tid, rest = int(m.group(1)), m.group(2)
    if rest.startswith("+++") or rest.startswith("---"):
        return None
    resumed = re.match(r"<\.\.\. (\w+) resumed>(.*)$", rest)
    if resumed:
        return resumed_event(tid, resumed.group(1), resumed.group(2), number, pending)
    call = re.match(r"(\w+)\((.*)$", rest)
    if not call:
        return None
    name, tail = call.group(1), call.group(2)
    if tail.endswith(UNFINISHED):
        pending[tid] = (name, tail[: -len(UNFINISHED)].rstrip(), number)
        return None
    end = call_end(tail)
    if end < 0:
        return None
    return Event(tid, name, tail[:end], result_after(tail[end + 1:]), number, number)


def parse_lines(lines):
    """Lines of strace -f output as events in the order the calls ended;
    each event also knows where its call began (line numbers)."""
    events, pending = [], {}
    for number, line in enumerate(lines):
        event = line_event(number, line, pending)
        if event is not None:
            events.append(event)
    return events


def parse_trace(path):
    """strace -f -o output as events in the order the calls ended; each
    event also knows where its call began (line numbers)."""
    with open(path, errors="replace") as f:
        return parse_lines(f)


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
