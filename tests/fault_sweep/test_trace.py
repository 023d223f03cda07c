"""The reading of strace's output, on traces of real runs (fixtures/README.md)."""

import os
import unittest

from . import trace

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")


def fixture(name):
    return trace.parse_trace(os.path.join(FIXTURES, name))


def lines_of(name):
    with open(os.path.join(FIXTURES, name)) as f:
        return f.read().splitlines(keepends=True)


def event_at(events, line, name=None):
    """The event whose call began on a fixture's line (1-based, as an editor shows it)."""
    found = [e for e in events if e.start == line - 1 and (name is None or e.name == name)]
    assert len(found) == 1, "no single event begins on line %d: %s" % (line, [e.name for e in found])
    return found[0]


class SplitArgs(unittest.TestCase):
    def test_arguments_as_strace_prints_them(self):
        cases = [
            # A name with a quote, a comma, parentheses, backslashes and a tab, as strace escapes them.
            (r'AT_FDCWD, "we\"ird, (name)\\\\x\tz.bin", O_RDONLY|O_NONBLOCK|O_CLOEXEC',
             ["AT_FDCWD", r'"we\"ird, (name)\\\\x\tz.bin"', "O_RDONLY|O_NONBLOCK|O_CLOEXEC"]),
            # A string that ends in a backslash, and data cut short by -s.
            (r'1, "a\\", 2', ["1", r'"a\\"', "2"]),
            (r'8, "\270;\310\247\352\324\240\257\247\246fo/83\350"..., 1048576',
             ["8", r'"\270;\310\247\352\324\240\257\247\246fo/83\350"...', "1048576"]),
            # Structures, arrays and what clone3 returns in its argument.
            ("[{fd=4, events=POLLIN}, {fd=3, events=POLLIN}], 2, 250",
             ["[{fd=4, events=POLLIN}, {fd=3, events=POLLIN}]", "2", "250"]),
            ("{flags=CLONE_VM, exit_signal=0, tls=0x7fe04a8156c0} => {parent_tid=[8739]}, 88",
             ["{flags=CLONE_VM, exit_signal=0, tls=0x7fe04a8156c0} => {parent_tid=[8739]}", "88"]),
            # Descriptors with their paths (strace -y), which escapes quotes and ">" there, and nothing else.
            (r'AT_FDCWD</tmp/a,b (c)>, "x", O_RDONLY', [r'AT_FDCWD</tmp/a,b (c)>', '"x"', "O_RDONLY"]),
            (r'8</tmp/habits/fx/#10956715>(deleted), "e3"..., 3528',
             ["8</tmp/habits/fx/#10956715>(deleted)", '"e3"...', "3528"]),
            (r'5</tmp/habits/fx/we\"ird, (name)\\\\x\tz.bin>', [r'5</tmp/habits/fx/we\"ird, (name)\\\\x\tz.bin>']),
            ("", []),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(trace.split_args(text), expected)


class CallEnd(unittest.TestCase):
    def test_the_parenthesis_that_closes_the_arguments(self):
        cases = [
            ('AT_FDCWD, "a)b", O_RDONLY) = 3', ") = 3"),
            (r'1, "\")", 2) = 2', ") = 2"),
            ("[{fd=4, events=POLLIN}], 1, 250) = 1 ([{fd=4, revents=POLLIN}])", ") = 1"),
            (r'5</tmp/habits/fx/we\"ird, (name)\\\\x\tz.bin>) = 0', ") = 0"),
            (r'3</tmp/x\76y(z>) = 0', ") = 0"),
            ("5, ", None),
        ]
        for text, closing in cases:
            with self.subTest(text=text):
                self.assertEqual(trace.call_end(text), text.index(closing) if closing else -1)


class WholeRun(unittest.TestCase):
    """encrypt -j 2 of two files: the loader, five threads, calls cut in two."""

    @classmethod
    def setUpClass(cls):
        cls.events = fixture("encrypt-j2.trace")

    def test_every_call_is_one_event_and_nothing_else_is(self):
        lines = lines_of("encrypt-j2.trace")
        unfinished = [line for line in lines if line.rstrip().endswith("<unfinished ...>")]
        exits = [line for line in lines if line.split(None, 1)[1].startswith("+++")]
        self.assertEqual((len(lines), len(unfinished), len(exits)), (445, 23, 6))
        self.assertEqual(len(self.events), 445 - 23 - 6)
        self.assertEqual([e.end for e in self.events], sorted(e.end for e in self.events))

    def test_a_call_cut_in_two_has_the_arguments_of_both_lines(self):
        mask = event_at(self.events, 177, "rt_sigprocmask")
        self.assertEqual((mask.tid, mask.args, mask.result, mask.end), (8734, ["SIG_SETMASK", "[HUP INT TERM]", "NULL", "8"], 0, 178))
        start = event_at(self.events, 364, "clone3")
        self.assertEqual(start.result, 8739)
        self.assertTrue(start.args[0].endswith("=> {parent_tid=[8739]}"), start.args)
        self.assertEqual(start.args[1], "88")
        fsync = event_at(self.events, 213, "fsync")
        self.assertEqual((fsync.tid, fsync.fd_arg(0), fsync.end, fsync.ok()), (8737, 7, 240, True))

    def test_results(self):
        opened = event_at(self.events, 149, "openat")
        self.assertEqual((opened.result, opened.error, opened.ok()), (5, None, True))
        self.assertEqual((opened.fd_arg(0), opened.str_arg(1)), ("cwd", "publicKey.txt"))
        missing = [e for e in self.events if e.name == "readlink" and e.str_arg(0) == "small.bin.enc"][0]
        self.assertEqual((missing.result, missing.error, missing.ok()), (-1, "ENOENT", False))
        mapped = event_at(self.events, 167, "mmap")
        self.assertEqual(mapped.result, 0x7fe04bb1e000)
        ending = [e for e in self.events if e.name == "exit_group"][0]
        self.assertEqual((ending.result, ending.ok(), ending.args), (None, False, ["0"]))

    def test_counts_per_thread_in_the_order_threads_appear(self):
        self.assertEqual(trace.threads_of(self.events), [8734, 8735, 8737, 8736, 8739, 8738])
        counts = trace.counts_per_thread(self.events)
        self.assertEqual(counts["fsync"], [0, 0, 2, 2, 0, 0])
        self.assertEqual(counts["openat"], [10, 0, 3, 3, 0, 0])
        self.assertEqual(counts["clone3"], [3, 0, 0, 2, 0, 0])
        self.assertEqual(counts["exit"], [0, 1, 1, 1, 1, 1])
        self.assertEqual(counts["rt_sigprocmask"], [8, 2, 2, 6, 2, 2])


class OddLines(unittest.TestCase):
    def test_a_signal_and_the_death_by_it_are_no_calls(self):
        events = fixture("terminated.trace")
        self.assertEqual([e.name for e in events if e.tid == 19668][-3:], ["getpid", "tgkill", "rt_sigprocmask"])
        signalfd = event_at(events, 26, "read")
        self.assertEqual((signalfd.tid, signalfd.fd_arg(0), signalfd.result, signalfd.end), (19683, 3, 128, 27))
        self.assertEqual(len(events), 80 - 12 - 5 - 1)  # unfinished lines, exits, the signal

    def test_calls_that_never_return_and_one_begun_above_the_excerpt(self):
        events = fixture("killed.trace")
        read = [e for e in events if e.tid == 22689 and e.name == "read"][-1]
        self.assertEqual((read.start, read.end, read.result, read.ok()), (12, 19, None, False))
        self.assertEqual(read.fd_arg(0), 5)
        poll = [e for e in events if e.name == "poll"][0]
        self.assertEqual((poll.tid, poll.start, poll.end, poll.result), (22679, 14, 14, None))
        main = [e for e in events if e.tid == 22659]
        self.assertEqual([(e.name, e.start, e.end, e.result) for e in main], [("futex", 13, 13, None)])
        # Each thread's futex calls: one resumed from above the excerpt, and one that never returned, count once each.
        self.assertEqual(trace.threads_of(events), [22689, 22691, 22682, 22659, 22679])
        self.assertEqual(trace.counts_per_thread(events)["futex"], [1, 4, 4, 1, 0])

    def test_paths_of_descriptors_and_injected_failures(self):
        events = fixture("injected-fsync.trace")
        injected = [e for e in events if e.injected]
        self.assertEqual([(e.tid, e.name, e.result, e.error) for e in injected],
                         [(17001, "fsync", -1, "EIO"), (17000, "fsync", -1, "EIO")])
        self.assertEqual(injected[0].args, ["8</tmp/habits/fx/#10956715>(deleted)"])
        self.assertEqual(injected[0].fd_arg(0), 8)
        self.assertEqual(injected[0].describe("/tmp/habits/fx"), "fsync(8<#10956715>(deleted))")
        opened = event_at(events, 21, "openat")
        self.assertEqual(opened.str_arg(1), r'we\"ird, (name)\\\\x\tz.bin')
        self.assertEqual(opened.fd_arg(0), "cwd")
        self.assertEqual(opened.result, 5)


    def test_a_path_with_a_quote_a_comma_and_parentheses_after_a_descriptor(self):
        events = fixture("injected-fsync.trace")
        closes = [e for e in events if e.name == "close" and e.tid == 17001]
        self.assertEqual([e.fd_arg(0) for e in closes], [8, 6, 5])
        self.assertEqual(closes[-1].args, [r'5</tmp/habits/fx/we\"ird, (name)\\\\x\tz.bin>'])
        self.assertEqual(len(events), 42 - 3)


if __name__ == "__main__":
    unittest.main()
