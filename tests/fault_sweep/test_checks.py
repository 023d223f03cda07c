"""The checks of a run, on made-up ends of runs: what each violation needs,
and what it must not be mistaken for."""

import os
import shutil
import signal
import tempfile
import unittest

from . import checks, trace
from .context import Context
from .test_trace import FIXTURES

INPUT = {"a.bin": b"the first input\n", "b.bin": b"the second\n", "c.bin": b"the large one\n" * 3}
BEFORE = {
    "privateKey.txt": (0o100600, b"-----BEGIN PRIVATE KEY-----\n"),
    "a.bin.enc": (0o100644, b"encrypted a"), "b.bin.enc": (0o100644, b"encrypted b"),
    "c.bin.enc": (0o100644, b"encrypted c"),
    "a.bin.dec": (0o100640, b"an older a.bin.dec\n"), "c.bin.dec": (0o100604, b"an older c.bin.dec\n"),
    "notes.txt": (0o100644, b"a file the operations leave alone\n"),
}
DONE = {"a.bin.dec": (0o100640, INPUT["a.bin"]), "b.bin.dec": (0o100644, INPUT["b.bin"]),
        "c.bin.dec": (0o100604, INPUT["c.bin"])}
ALL_DONE = "Decrypted a.bin.enc -> a.bin.dec\nDecrypted b.bin.enc -> b.bin.dec\nDecrypted c.bin.enc -> c.bin.dec\n"
A_AND_B = "Decrypted a.bin.enc -> a.bin.dec\nDecrypted b.bin.enc -> b.bin.dec\n"
C_FAILED = 'rsa-file-crypt-cli: Cannot write decrypted file "c.bin.dec": Input/output error'
TEMPORARY = ".fc0a1b2c3d4e.tmp"


def run(name, status, changed=(), stdout="", stderr=(), case=None, expected=(), **result):
    """A row of the table: the run's end, and the kinds of violation it must give, in order."""
    return {"name": name, "status": status, "changed": dict(changed), "stdout": stdout, "stderr": list(stderr),
            "case": dict({"op": "decrypt", "kind": "syscall", "call": "write", "error": "EIO", "n": 3,
                          "variants": []}, **(case or {})),
            "expected": list(expected), "result": result}


GONE = None
RUNS = [
    run("all_done", 0, DONE, ALL_DONE),
    run("one_fails_and_says_so", 1, dict(DONE, **{"c.bin.dec": BEFORE["c.bin.dec"]}), A_AND_B, [C_FAILED]),
    run("hang", None, {TEMPORARY: (0o100600, b"part")}, expected=["hang"], threads=["rsa-file-crypt[9] S:futex"]),
    run("killed_by_the_system", -signal.SIGKILL, expected=["killed-by-the-system"]),
    # What the C++ runtime says on the way out is part of the crash, not a stray line.
    run("crash", -signal.SIGABRT, stderr=["terminate called after throwing an instance of 'std::bad_alloc'"],
        expected=["crash"]),
    run("odd_exit_status", 3, stderr=[C_FAILED], expected=["exit-status"]),
    run("stray_line", 1, DONE | {"c.bin.dec": BEFORE["c.bin.dec"]}, A_AND_B, [C_FAILED, "warning: not ours"],
        expected=["stray-output"]),
    run("exit_0_not_done", 0, DONE | {"c.bin.dec": BEFORE["c.bin.dec"]}, ALL_DONE,
        expected=["success-claimed", "exit-0-but-not-done"]),
    run("damaged_output", 1, DONE | {"c.bin.dec": (0o100604, b"half")}, A_AND_B, [C_FAILED],
        expected=["damaged-output"]),
    run("output_gone", 1, DONE | {"c.bin.dec": GONE}, A_AND_B, [C_FAILED], expected=["damaged-output"]),
    run("only_the_mode_changed", 1, DONE | {"c.bin.dec": (0o100600, BEFORE["c.bin.dec"][1])}, A_AND_B, [C_FAILED],
        expected=["damaged-output"]),
    run("mode_of_the_old_output_lost", 0, DONE | {"a.bin.dec": (0o100644, INPUT["a.bin"])}, ALL_DONE,
        expected=["mode-lost"]),
    run("leftover_temporary", 1, DONE | {"c.bin.dec": BEFORE["c.bin.dec"], TEMPORARY: (0o100600, b"x")}, A_AND_B,
        [C_FAILED], expected=["leftover-temporary"]),
    run("temporary_a_message_names", 1, DONE | {"c.bin.dec": BEFORE["c.bin.dec"], TEMPORARY: (0o100600, b"x")},
        A_AND_B, [C_FAILED + '; its temporary "%s" is left' % TEMPORARY]),
    run("other_files", 1, DONE | {"c.bin.dec": BEFORE["c.bin.dec"], "new.txt": (0o100644, b""), "notes.txt": GONE,
                                  "privateKey.txt": (0o100644, BEFORE["privateKey.txt"][1])}, A_AND_B, [C_FAILED],
        expected=["unexpected-file", "file-removed", "file-changed"]),
    run("failure_unnamed", 1, DONE | {"c.bin.dec": BEFORE["c.bin.dec"]}, A_AND_B, expected=["failure-unnamed"]),
    run("message_names_no_file", 1, DONE | {"c.bin.dec": BEFORE["c.bin.dec"]}, A_AND_B,
        ["rsa-file-crypt-cli: Input/output error"], expected=["message-names-no-file", "failure-unnamed"]),
    run("nothing_done_said_once", 1, stderr=["rsa-file-crypt-cli: Cannot read the key: nothing was done"]),
    # A failed write to standard error may take the message with it.
    run("message_lost_with_standard_error", 1, DONE | {"c.bin.dec": BEFORE["c.bin.dec"]}, A_AND_B, stderr_hit=True),
    run("reported_failed_but_done", 1, DONE, ALL_DONE, [C_FAILED],
        expected=["reported-failed-but-done", "exit-1-but-done"]),
    run("done_but_not_all_in_place", 1, DONE, ALL_DONE,
        ['rsa-file-crypt-cli: "c.bin.dec" is in place, but its folder cannot be synced: Input/output error']),
    run("failure_ignored", 0, DONE, ALL_DONE, must_report=["fsync(7<#12>(deleted))"], expected=["failure-ignored"]),
    run("false_reason", 1, DONE | {"c.bin.dec": BEFORE["c.bin.dec"]}, A_AND_B,
        ['rsa-file-crypt-cli: Cannot decrypt "c.bin.enc": it is damaged'], expected=["false-reason"]),
    run("memory_not_said", 1, DONE | {"c.bin.dec": BEFORE["c.bin.dec"]}, A_AND_B, [C_FAILED],
        case={"kind": "alloc", "n": 7}, expected=["memory-not-said"]),
    run("memory_said", 1, DONE | {"c.bin.dec": BEFORE["c.bin.dec"]}, A_AND_B,
        ['rsa-file-crypt-cli: Cannot decrypt "c.bin.enc": not enough memory'], case={"kind": "alloc", "n": 7}),
    run("memory_not_said_where_no_fault_was_made", 1, DONE | {"c.bin.dec": BEFORE["c.bin.dec"]}, A_AND_B,
        [C_FAILED], case={"kind": "alloc", "n": 99999}, fault_made=False),
    run("interruption_taken_as_failure", 1, DONE | {"c.bin.dec": BEFORE["c.bin.dec"]}, A_AND_B,
        ['rsa-file-crypt-cli: Cannot read "c.bin.enc": Interrupted system call'],
        case={"call": "read", "error": "EINTR"}, expected=["interruption-taken-as-failure"]),
    run("interruption_of_a_call_that_may_fail", 1, DONE | {"c.bin.dec": BEFORE["c.bin.dec"]}, A_AND_B,
        ['rsa-file-crypt-cli: Cannot open "c.bin.dec": Interrupted system call'],
        case={"call": "openat", "error": "EINTR"}),
    # The core's operation on the large file alone, whose messages begin "error: ".
    run("core_operation_names_its_key", 1, stderr=['error: Cannot use key file "privateKey.txt": Input/output error'],
        case={"op": "core-decrypt"}),
    run("core_operation_with_the_program_s_prefix", 1,
        stderr=['rsa-file-crypt-cli: Cannot use key file "privateKey.txt": Input/output error'],
        case={"op": "core-decrypt"}, expected=["stray-output", "failure-unnamed"]),
    run("normal_run_not_durable", 0, DONE, ALL_DONE, case={"kind": "trace"},
        durability=["a.bin.dec: its folder is not synced after renameat(...)"],
        blind_spots=["with no data sync in the trace, the check finds nothing wrong with b.bin.dec"],
        expected=["not-durable", "sweep-self-check"]),
    run("stream_to_a_device", 0, stdout="Decrypted c.bin.enc -> /dev/null\n", case={"variants": ["to-null"]}),
    run("stream_failed_unnamed", 1, case={"variants": ["to-null"]}, expected=["failure-unnamed"]),
    run("key_pair_left_whole", 1, stderr=['rsa-file-crypt-cli: Cannot write private key file "privateKey.txt": '
                                          'Input/output error'], case={"op": "generate"}),
    run("message_with_a_doubled_space", 1, {"publicKey.txt": GONE},
        stderr=['rsa-file-crypt-cli: Cannot write  public key file "publicKey.txt": Input/output error'],
        case={"op": "generate"}, expected=["damaged-output", "message-form"]),
    run("key_pair_incomplete", 1, {"publicKey.txt": GONE},
        stderr=['rsa-file-crypt-cli: Cannot write public key file "publicKey.txt": Input/output error'],
        case={"op": "generate"}, expected=["damaged-output"]),
]


class Check(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="fault-sweep-test-")
        for name, content in INPUT.items():
            with open(os.path.join(self.scratch, name), "wb") as f:
                f.write(content)
        self.ctx = Context(build="", cli="", driver="", preload="", strace=None, openssl=shutil.which("openssl"),
                           timeout=30, templates={"encrypt": self.scratch})
        self.work = os.path.join(self.scratch, "folder")

    def tearDown(self):
        shutil.rmtree(self.scratch)

    def check(self, row):
        before = dict(BEFORE)
        if row["case"]["op"] == "generate":
            before = {"privateKey.txt": (0o100600, b"old private"), "publicKey.txt": (0o100640, b"old public"),
                      "notes.txt": BEFORE["notes.txt"]}
        after = {name: value for name, value in dict(before, **row["changed"]).items() if value is not GONE}
        result = dict({"violations": [], "notes": [], "stdout": row["stdout"],
                       "stderr": "".join(line + "\n" for line in row["stderr"]), "stderr_hit": False,
                       "must_report": [], "fault_made": True}, **row["result"])
        checks.check(self.ctx, row["case"], self.work, before, after, row["status"], result)
        return result

    def test_each_end_of_a_run(self):
        for row in RUNS:
            with self.subTest(row["name"]):
                result = self.check(row)
                self.assertEqual([kind for kind, _ in result["violations"]], row["expected"], result["violations"])

    def test_what_the_violations_say(self):
        said = {row["name"]: self.check(row) for row in RUNS}
        self.assertEqual(said["hang"]["violations"][0][1], "no end within 30 s; threads: rsa-file-crypt[9] S:futex")
        self.assertEqual(said["hang"]["notes"], ["temporary %s left by the run the sweep killed" % TEMPORARY])
        self.assertEqual(said["temporary_a_message_names"]["notes"],
                         ["temporary %s left, and a message says where" % TEMPORARY])
        self.assertEqual(said["crash"]["violations"][0][1],
                         "killed by SIGABRT: terminate called after throwing an instance of 'std::bad_alloc'")
        self.assertEqual(said["exit_0_not_done"]["violations"], [
            ("success-claimed", "\"Decrypted c.bin.enc -> c.bin.dec\" was printed, but c.bin.enc was not made"),
            ("exit-0-but-not-done", "exit status 0, but c.bin.enc was not made")])
        self.assertEqual(said["only_the_mode_changed"]["violations"][0][1],
                         "c.bin.dec holds its old content, but its mode changed from 0604 to 0600")
        self.assertEqual(said["mode_of_the_old_output_lost"]["violations"][0][1],
                         "the new a.bin.dec has mode 0644; the file it replaced had 0640")
        self.assertEqual(said["other_files"]["violations"][2][1],
                         "privateKey.txt changed (mode 0600 -> 0644, same content)")
        self.assertEqual(said["failure_ignored"]["violations"][0][1],
                         "fsync(7<#12>(deleted)) failed (EIO), yet the run ended with status 0")
        self.assertEqual(said["key_pair_incomplete"]["violations"][0][1],
                         "the key pair is incomplete: privateKey.txt present, publicKey.txt missing")
        self.assertEqual(said["one_fails_and_says_so"]["states"], {"a.bin.enc": "new", "b.bin.enc": "new",
                                                                    "c.bin.enc": "old"})


class MustBeReported(unittest.TestCase):
    """Which failed calls, as strace -y shows them, a run that ends with status 0 may not have had."""

    WORK = "/tmp/habits/fx"

    def test_calls_of_a_real_trace(self):
        events = trace.parse_trace(os.path.join(FIXTURES, "injected-fsync.trace"))
        injected = [e for e in events if e.injected]
        self.assertEqual(len(injected), 2)
        for e in injected:
            with self.subTest(e.describe()):
                self.assertTrue(checks.must_be_reported(e, self.WORK))
        quiet = [e for e in events if e.name == "close" and e.tid == 17001]
        for e in quiet:  # succeeded
            self.assertFalse(checks.must_be_reported(e, self.WORK))

    def test_failed_calls(self):
        cases = [
            # An unnamed temporary: strace 6 says "(deleted)" after the path, older ones inside it.
            ("fsync(8</tmp/habits/fx/#10956715>(deleted)) = -1 EIO (Input/output error) (INJECTED)", True),
            ("fsync(8</tmp/habits/fx/#10956715 (deleted)>) = -1 EIO (Input/output error) (INJECTED)", True),
            ("fchmod(8</tmp/habits/fx/#10956715>(deleted), 0644) = -1 EIO (Input/output error) (INJECTED)", True),
            # It may be in place by then, its data synced: closed after its link, as a free name takes it.
            ("close(8</tmp/habits/fx/#10956715>(deleted)) = -1 EIO (Input/output error) (INJECTED)", False),
            ("close(8</tmp/habits/fx/.fc0a1b2c3d4e.tmp>) = -1 EIO (Input/output error) (INJECTED)", True),
            ("fchmod(8</tmp/habits/fx/.fc0a1b2c3d4e.tmp>, 0600) = -1 EIO (Input/output error) (INJECTED)", True),
            ("fsync(6</tmp/habits/fx>) = -1 EIO (Input/output error) (INJECTED)", True),
            ("close(6</tmp/habits/fx>) = -1 EIO (Input/output error) (INJECTED)", False),
            ("fsync(8</tmp/habits/fx/#10956715>(deleted)) = -1 EINTR (Interrupted system call) (INJECTED)", False),
            ("close(7</tmp/habits/fx/small.bin>) = -1 EIO (Input/output error) (INJECTED)", False),
            ("write(8</tmp/habits/fx/.fc0a1b2c3d4e.tmp>, \"ab\"..., 3528) = -1 EIO (Input/output error) (INJECTED)",
             False),
            ("fsync(8</elsewhere/#10956715>(deleted)) = -1 EIO (Input/output error) (INJECTED)", False),
            ("fsync(8</tmp/habits/fx/#10956715>) = -1 EIO (Input/output error) (INJECTED)", False),
            ("fsync(8) = -1 EIO (Input/output error) (INJECTED)", False),
        ]
        for line, expected in cases:
            with self.subTest(line):
                e = trace.parse_lines(["17001 " + line + "\n"])[0]
                self.assertEqual(bool(checks.must_be_reported(e, self.WORK)), expected)

    def test_a_stream_output(self):
        stream = "/tmp/habits/fx/stream.fifo"
        cases = [
            ("write(9</tmp/habits/fx/stream.fifo>, \"ab\"..., 65536) = -1 EIO (Input/output error) (INJECTED)", True),
            ("close(9</tmp/habits/fx/stream.fifo>) = -1 EIO (Input/output error) (INJECTED)", True),
            ("write(9</dev/null>, \"ab\"..., 65536) = -1 EIO (Input/output error) (INJECTED)", False),
        ]
        for line, expected in cases:
            with self.subTest(line):
                e = trace.parse_lines(["17001 " + line + "\n"])[0]
                self.assertEqual(bool(checks.must_be_reported(e, self.WORK, stream)), expected)


if __name__ == "__main__":
    unittest.main()
