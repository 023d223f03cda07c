"""What a normal run's trace shows of its outputs' durability: each output's
data synced before the rename or link that names it, its folder after."""

import os
import re

NAMING_CALLS = ("renameat", "renameat2", "linkat")
WRITING_CALLS = ("write", "pwrite64", "writev", "ftruncate", "fallocate")
SYNCS = ("fsync", "fdatasync")
# A sync of a whole file system: the data of every file there. The trace
# tells a descriptor's file system by the fstatfs of the folder it was
# opened in (its f_fsid), or, where none was made, by that folder alone.
FILE_SYSTEM_SYNC = "syncfs"
FSID = re.compile(r"f_fsid=\{val=\[([^\]]*)\]\}")


def descriptor_instances(events):
    """Each descriptor from its opening to its closing: a list of dicts with
    fd, path, flags, directory (bool), folder (the folder it is in, or is,
    as a path from the working directory), fsid (of that folder's file
    system, where the trace shows it, else None), opened and closed (trace lines:
    the end of the call that returned it, the start of the close that
    released it; strace may print the end of a close after a call that
    reused its number)."""
    instances, open_now = [], {}
    for e in sorted(events, key=lambda e: e.start if e.name == "close" else e.end):
        if e.name in ("openat", "open") and e.ok():
            at = 1 if e.name == "openat" else 0
            flags = e.args[at + 1] if len(e.args) > at + 1 else ""
            base = open_now.get(e.fd_arg(0)) if at == 1 else None
            where = os.path.normpath(os.path.join(base["where"] if base else ".", e.str_arg(at) or ""))
            directory = "O_DIRECTORY" in flags
            folder = where if directory or "O_TMPFILE" in flags else os.path.dirname(where) or "."
            inst = {"fd": e.result, "path": e.str_arg(at), "flags": flags, "directory": directory,
                    "where": where, "folder": folder, "fsid": base["fsid"] if base else None,
                    "opened": e.end, "closed": float("inf")}
            instances.append(inst)
            open_now[e.result] = inst
        elif e.name == "fstatfs" and e.ok() and e.fd_arg(0) in open_now:
            fsid = FSID.search(" ".join(e.args[1:]))
            if fsid:
                open_now[e.fd_arg(0)]["fsid"] = fsid.group(1)
        elif e.name == "close" and e.fd_arg(0) in open_now:
            open_now.pop(e.fd_arg(0))["closed"] = e.start
    return instances


class Descriptors:
    """Which file a descriptor or a name stood for at a line of a trace."""

    def __init__(self, events):
        self.events = events
        self.instances = descriptor_instances(events)

    def instance_at(self, fd, line):
        """The descriptor `fd` was at trace line `line`."""
        for inst in self.instances:
            if inst["fd"] == fd and inst["opened"] < line < inst["closed"]:
                return inst
        return None

    def source_of(self, e):
        """The descriptor whose file the link or rename `e` gives a name."""
        source = e.str_arg(1)
        through_proc = re.match(r"/proc/self/fd/(\d+)$", source or "")
        if through_proc:
            return self.instance_at(int(through_proc.group(1)), e.start)
        if e.name == "linkat" and source == "" and len(e.args) > 4 and "AT_EMPTY_PATH" in e.args[4]:
            return self.instance_at(e.fd_arg(0), e.start)
        return self.writer_of(source, e.start)

    def writer_of(self, name, line):
        """The descriptor whose file the name `name` holds at trace line `line`."""
        for e in reversed([e for e in self.events if e.end < line and e.ok()]):
            if e.name in NAMING_CALLS and e.str_arg(3) == name:
                return self.source_of(e)
            if e.name == "openat" and e.str_arg(1) == name and "O_CREAT" in e.args[2]:
                return self.instance_at(e.result, e.end + 0.5)
        return None


def same_file_system(a, b):
    """Whether the descriptors `a` and `b` are on one file system, as far as the trace tells."""
    if a["fsid"] is not None and b["fsid"] is not None:
        return a["fsid"] == b["fsid"]
    return a["folder"] == b["folder"]


def data_problem(trace, output, naming, writer, scratch):
    """Whether the data of `writer` is synced between its last write and `naming`."""
    fd = writer["fd"]
    during = [e for e in trace.events if e.fd_arg(0) == fd and writer["opened"] < e.start
              and e.end < writer["closed"] and e.start < naming.start]
    writes = [e for e in during if e.name in WRITING_CALLS]
    last_write = max((e.end for e in writes), default=writer["opened"])
    if any(e.ok() and e.name in SYNCS and e.start > last_write and e.end < naming.start for e in during):
        return None
    for e in trace.events:
        if (e.ok() and e.name == FILE_SYSTEM_SYNC and e.start > last_write and e.end < naming.start
                and isinstance(e.fd_arg(0), int)):
            inst = trace.instance_at(e.fd_arg(0), e.start)
            if inst is not None and same_file_system(inst, writer):
                return None
    return ("%s: its data (descriptor %d) is not synced between its last write and %s"
            % (output, fd, naming.describe(scratch)))


def folder_problem(trace, output, naming, scratch):
    """Whether the folder `naming` put a name in is synced after it."""
    folder = trace.instance_at(naming.fd_arg(2), naming.start) if isinstance(naming.fd_arg(2), int) else None
    folder_path = folder["path"] if folder else "."
    for e in trace.events:
        if not (e.ok() and e.name in SYNCS and e.start > naming.end and isinstance(e.fd_arg(0), int)):
            continue
        inst = trace.instance_at(e.fd_arg(0), e.start)
        if inst is not None and inst["directory"] and (inst is folder or inst["path"] == folder_path):
            return None
    return "%s: its folder is not synced after %s" % (output, naming.describe(scratch))


def output_problems(trace, output, scratch):
    """What is wrong with the durability of one output."""
    naming = [e for e in trace.events if e.ok() and e.name in NAMING_CALLS and e.str_arg(3) == output]
    if not naming:
        return ["%s: no rename or link gives it its name (written in place?)" % output]
    r = naming[-1]
    writer = trace.source_of(r)
    if writer is None:
        return ["%s: cannot tell which descriptor wrote the file that %s names" % (output, r.describe(scratch))]
    found = [data_problem(trace, output, r, writer, scratch), folder_problem(trace, output, r, scratch)]
    return [p for p in found if p is not None]


def durability_problems(events, outputs, scratch):
    """What a normal run's trace shows of outputs named before their data was
    synced, or of folders not synced after a name was put in them."""
    trace = Descriptors(events)
    return [problem for output in outputs for problem in output_problems(trace, output, scratch)]


def durability_blind_spots(events, outputs, scratch):
    """The durability check, tried on the same trace with the syncs taken out:
    what it fails to notice there (nothing, if it works)."""
    instances = descriptor_instances(events)

    def on_directory(e):
        return any(inst["fd"] == e.fd_arg(0) and inst["opened"] < e.start < inst["closed"] and inst["directory"]
                   for inst in instances)

    blind = []
    syncs = [(i, e) for i, e in enumerate(events) if e.name in SYNCS or e.name == FILE_SYSTEM_SYNC]
    data = {i for i, e in syncs if e.name == FILE_SYSTEM_SYNC or not on_directory(e)}
    for what, dropped in (("data", data), ("folder", {i for i, _ in syncs if i not in data})):
        found = durability_problems([e for i, e in enumerate(events) if i not in dropped], outputs, scratch)
        for output in outputs:
            if not any(p.startswith(output + ":") and ("folder" in p) == (what == "folder") for p in found):
                blind.append("with no %s sync in the trace, the check finds nothing wrong with %s" % (what, output))
    return blind
