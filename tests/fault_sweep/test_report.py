"""What a sweep prints of its runs, which CI's log and a person read, and its JSON report."""

import contextlib
import io
import unittest

from . import report
from .test_cases import CTX


def result(id_, case, status, violations, **more):
    return dict({"case": case, "id": id_, "violations": violations, "notes": [], "status": status, "seconds": 0.25,
                 "stdout": "", "stderr": "", "injected": [], "fault_made": True, "counts": {"read": [2]}}, **more)


ENCRYPT_WRITE = {"op": "encrypt", "kind": "syscall", "call": "write", "error": "EIO", "n": 2, "variants": []}
RESULTS = [
    result("encrypt/write=EIO@2", ENCRYPT_WRITE, 1,
           [("failure-unnamed", "a.bin was not made, and no message names it"),
            ("failure-unnamed", "b.bin was not made, and no message names it")],
           stderr="rsa-file-crypt-cli: something\n", injected=["write(7<#12>(deleted), \"ab\"..., 3528)"]),
    result("encrypt/write=EIO@3", dict(ENCRYPT_WRITE, n=3), 0,
           [("exit-0-but-not-done", "exit status 0, but c.bin was not made")]),
    result("decrypt/alloc@9", {"op": "decrypt", "kind": "alloc", "n": 9, "variants": []}, None,
           [("hang", "no end within 30 s; threads: x[1] S:-")],
           allocation=["#0", "/usr/lib/x86_64-linux-gnu/libfault_preload.so(malloc+0x10)",
                       "/usr/lib/x86_64-linux-gnu/libcrypto.so.3(CRYPTO_malloc+0x2d)"]),
    result("generate/normal", {"op": "generate", "kind": "trace", "variants": []}, 0, []),
]

PRINTED = """
[hang] no end within 30 s; threads: x[1] S:-   (1 run)
  decrypt/alloc@9
    failed:   the allocation in libcrypto.so.3:CRYPTO_malloc+0x2d
    status:   no end (killed)
    command:  cd "$(mktemp -d)" && cp -a /s/template-decrypt/. . && env FILECRYPT_FAULT_ALLOC_FAILS_AT=9 \
FILECRYPT_FAULT_ALLOC_TRACE_TO=./allocation.txt LC_ALL=C LD_PRELOAD=/b/tests/libfault_preload.so \
/b/cli/rsa-file-crypt-cli decrypt --force --key privateKey.txt -j 2 a.bin.enc b.bin.enc c.bin.enc

[exit-0-but-not-done] exit status 0, but c.bin was not made   (1 run)
  encrypt/write=EIO@3
    status:   0
    command:  cd "$(mktemp -d)" && cp -a /s/template-encrypt/. . && { env LC_ALL=C \
LD_PRELOAD=/b/tests/libfault_preload.so FILECRYPT_FAULT_AWAIT_TRACER=3 /b/cli/rsa-file-crypt-cli encrypt --force \
--key publicKey.txt -j 2 a.bin b.bin c.bin 3>/dev/null & sleep 0.3; /usr/bin/strace -f -qq -s 16 -e \
inject=getppid:retval=9999999 -y -o strace.log -e trace=getppid,write -e inject=write:error=EIO:when=3 -p $!; \
wait $!; }

[failure-unnamed] a.bin was not made, and no message names it   (1 run)
  encrypt/write=EIO@2
    failed:   write(7<#12>(deleted), "ab"..., 3528)
    status:   1
    stderr:   rsa-file-crypt-cli: something
    command:  cd "$(mktemp -d)" && cp -a /s/template-encrypt/. . && { env LC_ALL=C \
LD_PRELOAD=/b/tests/libfault_preload.so FILECRYPT_FAULT_AWAIT_TRACER=3 /b/cli/rsa-file-crypt-cli encrypt --force \
--key publicKey.txt -j 2 a.bin b.bin c.bin 3>/dev/null & sleep 0.3; /usr/bin/strace -f -qq -s 16 -e \
inject=getppid:retval=9999999 -y -o strace.log -e trace=getppid,write -e inject=write:error=EIO:when=2 -p $!; \
wait $!; }
""".replace("\\\n", "")

SUMMARY = """
== fault sweep: 4 runs in 62 s with 8 workers (decrypt 1, encrypt 2, generate 1)
   a fault was made in 4 runs; exit 0: 2, exit 1: 1, other ends: 1
   runs with violations: 3, by kind:
     hang                             1
     exit-0-but-not-done              1
     failure-unnamed                  1
"""


def printed(function, *args):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        returned = function(*args)
    return out.getvalue(), returned


class Printed(unittest.TestCase):
    def test_violations_worst_first_with_what_repeats_each(self):
        text, groups = printed(report.print_violations, CTX, RESULTS)
        self.assertEqual(text, PRINTED)
        self.assertEqual(len(groups), 3)

    def test_alike_runs_are_one_group_and_each_run_counts_once_in_it(self):
        many = [result("encrypt/write=EIO@%d" % n, dict(ENCRYPT_WRITE, n=n), 1,
                       [("failure-unnamed", "%s was not made, and no message names it" % name)
                        for name in ("a.bin", "c.bin")]) for n in range(1, 6)]
        text, groups = printed(report.print_violations, CTX, many)
        self.assertEqual(list(groups), [("failure-unnamed", "X.bin was not made, and no message names it")])
        self.assertIn("(5 runs)", text)
        self.assertEqual(text.count("    command:  "), 3)
        self.assertIn("\n  and 2 more: encrypt/write=EIO@4 encrypt/write=EIO@5\n", text)

    def test_summary(self):
        text, bad = printed(report.summary, RESULTS, 61.7, 8)
        self.assertEqual((text, bad), (SUMMARY, 3))
        text, bad = printed(report.summary, RESULTS[3:], 1, 1)
        self.assertEqual(text.splitlines()[-1], "   no violations")
        self.assertEqual(bad, 0)

    def test_patterns_leave_out_what_differs_between_alike_runs(self):
        self.assertEqual(report.pattern_of('/tmp/fault-sweep-ab/runs/run-cd/folder/.fc0a1b2c3d4e.tmp is left by b.bin'),
                         "<folder>/.fc*.tmp is left by X.bin")
        self.assertEqual(report.pattern_of("write(7<#12>(deleted)) failed 3 times"), "write(N<#N>(deleted)) failed N times")


class Report(unittest.TestCase):
    def test_runs_with_violations_whole_the_others_in_brief(self):
        entries = [report.report_entry(r) for r in RESULTS]
        self.assertEqual(entries[3], {"id": "generate/normal", "status": 0, "seconds": 0.25})
        self.assertNotIn("counts", entries[0])
        self.assertEqual(entries[0]["injected"], RESULTS[0]["injected"])
        self.assertEqual(list(entries[1]), [k for k in RESULTS[1] if k != "counts"])


if __name__ == "__main__":
    unittest.main()
