"""A run's ID, which --case reads back, and the commands and environment of a run."""

import unittest

from . import cases
from .context import Context

CTX = Context(build="/b", cli="/b/cli/rsa-file-crypt-cli", driver="/b/tests/core_driver",
              preload="/b/tests/libfault_preload.so", strace="/usr/bin/strace", openssl="/usr/bin/openssl",
              timeout=30, fuse="/s/fuse", standin_key="/s/keys-standin/privateKey.txt",
              templates={name: "/s/template-" + name for name in ("generate", "encrypt", "decrypt", "encrypt-fresh",
                                                                  "decrypt-fresh")})


class CaseIds(unittest.TestCase):
    def test_an_id_reads_back_as_its_run(self):
        table = [
            ({"op": "encrypt", "kind": "syscall", "call": "write", "error": "ENOSPC", "n": 3, "standin": False,
              "variants": []}, "encrypt/write=ENOSPC@3"),
            ({"op": "generate", "kind": "syscall", "call": "fsync", "error": "EIO", "n": 1, "standin": True,
              "variants": ["no-exchange"]}, "generate/fsync=EIO@1/no-exchange/stand-in-key"),
            ({"op": "encrypt", "kind": "syscall", "call": "sync_file_range", "error": "ENOMEM", "n": 12,
              "standin": False, "variants": ["fresh", "fuse"]}, "encrypt/sync_file_range=ENOMEM@12/fresh/fuse"),
            ({"op": "generate", "kind": "alloc", "in_keygen": True, "n": 5000, "standin": False, "variants": []},
             "generate/alloc-in-keygen@5000"),
            ({"op": "core-decrypt", "kind": "alloc", "in_keygen": False, "n": 7, "standin": False, "variants": []},
             "core-decrypt/alloc@7"),
            ({"op": "decrypt", "kind": "trace", "standin": False, "variants": ["to-null"]}, "decrypt/normal/to-null"),
        ]
        for case, text in table:
            with self.subTest(text):
                self.assertEqual(cases.case_id(case), text)
                self.assertEqual(cases.parse_case_id(text), case)

    def test_what_is_no_id(self):
        for text in ("encrypt", "sign/write=EIO@1", "encrypt/write=EIO@1/fast", "encrypt/write=EIO", "encrypt/nosuch=EIO@1",
                     "encrypt/write=eio@1", "encrypt/alloc@", "encrypt/count"):
            with self.subTest(text):
                with self.assertRaises(SystemExit) as refused:
                    cases.parse_case_id(text)
                self.assertEqual(str(refused.exception), "fault sweep: not a run's ID: " + text)


class Commands(unittest.TestCase):
    def test_each_kind_of_run(self):
        syscall = {"op": "decrypt", "kind": "syscall", "call": "brk", "error": "ENOMEM", "n": 4, "standin": False,
                   "variants": ["key-from-pipe"]}
        env, program, tracer = cases.command_for(CTX, syscall, "/s/runs/run-1")
        self.assertEqual(program, [CTX.cli, "decrypt", "--force", "--key", "-", "-j", "2", "a.bin.enc", "b.bin.enc",
                                   "c.bin.enc"])
        # brk fails by returning the old break: strace cannot make it return an error.
        self.assertEqual(tracer[-2:], ["-e", "inject=brk:retval=0:when=4"])
        self.assertIn("-y", tracer)
        self.assertEqual(env["LD_PRELOAD"], CTX.preload)

        alloc = {"op": "generate", "kind": "alloc", "in_keygen": True, "n": 9, "standin": True, "variants": []}
        env, program, tracer = cases.command_for(CTX, alloc, "/r")
        self.assertIsNone(tracer)
        self.assertEqual(program, [CTX.cli, "generate-keys", "--force"])
        self.assertEqual({k: v for k, v in env.items() if k.startswith("FILECRYPT")}, {
            "FILECRYPT_FAULT_KEY_FROM": CTX.standin_key, "FILECRYPT_FAULT_ALLOC_FAILS_AT": "9",
            "FILECRYPT_FAULT_ALLOC_TRACE_TO": "/r/allocation.txt", "FILECRYPT_FAULT_ALLOC_IN_KEY_GENERATION": "1"})

    def test_streams_and_the_core(self):
        to_fifo = {"op": "encrypt", "kind": "trace", "variants": ["to-fifo", "named-temporaries"]}
        env, program, tracer = cases.command_for(CTX, to_fifo, "/r")
        self.assertEqual(program, [CTX.cli, "encrypt", "--key", "publicKey.txt", "-o", "/r/stream.fifo", "c.bin"])
        self.assertEqual(env["FILECRYPT_FAULT_NO_O_TMPFILE"], "1")
        self.assertEqual(tracer[-2:], ["-o", "/r/trace.txt"])
        _, program, _ = cases.command_for(CTX, {"op": "decrypt", "kind": "trace", "variants": ["to-null", "fresh"]},
                                          "/r")
        self.assertEqual(program, [CTX.cli, "decrypt", "--key", "privateKey.txt", "-o", "/dev/null", "c.bin.enc"])
        _, program, _ = cases.command_for(CTX, {"op": "core-decrypt", "kind": "count"}, "/r")
        self.assertEqual(program, [CTX.driver, "decrypt", "c.bin.enc", "privateKey.txt"])

    def test_the_command_a_person_repeats(self):
        case = {"op": "encrypt", "kind": "syscall", "call": "fsync", "error": "EIO", "n": 2,
                "variants": ["fresh", "fuse", "key-from-pipe"]}
        text = cases.shell_command(CTX, case)
        self.assertTrue(text.startswith('cd "$(mktemp -d -p /s/fuse)" && cp -a /s/template-encrypt-fresh/. . && '),
                        text)
        self.assertIn("cat publicKey.txt | /b/cli/rsa-file-crypt-cli encrypt --key - -j 2 a.bin b.bin c.bin", text)
        self.assertIn("FILECRYPT_FAULT_AWAIT_TRACER=3", text)
        self.assertIn(" -o strace.log ", text)
        self.assertTrue(text.endswith("-e inject=fsync:error=EIO:when=2 -p $!; wait $!; }"), text)
        alloc = cases.shell_command(CTX, {"op": "encrypt", "kind": "alloc", "n": 3, "variants": ["to-fifo"]})
        self.assertIn("mkfifo stream.fifo && { cat stream.fifo > /dev/null & } && env ", alloc)


class Units(unittest.TestCase):
    def test_what_each_operation_makes(self):
        self.assertEqual([u["outputs"] for u in cases.units("encrypt", "/w")], [["a.bin.enc"], ["b.bin.enc"],
                                                                                ["c.bin.enc"]])
        self.assertEqual([(u["name"], u["outputs"]) for u in cases.units("core-decrypt", "/w")],
                         [("c.bin.enc", ["c.bin.dec"])])
        (stream,) = cases.units("encrypt", "/w", ["fresh", "to-fifo"])
        self.assertEqual((stream["outputs"], stream["stream"], stream["names"]), ([], "to-fifo", ["c.bin",
                                                                                                   "stream.fifo"]))
        (pair,) = cases.units("generate", "/w")
        self.assertEqual(pair["outputs"], ["privateKey.txt", "publicKey.txt"])
        self.assertIn("/w", pair["names"])


if __name__ == "__main__":
    unittest.main()
