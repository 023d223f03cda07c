"""Which runs a sweep makes, from what its normal runs counted."""

import unittest

from . import cases, plan


class Occurrences(unittest.TestCase):
    def test_which_occurrences_are_failed(self):
        table = [
            ((0, False), []),
            ((6, False), [1, 2, 3, 4, 5, 6]),  # a rare call: every occurrence
            ((7, False), [1, 2, 3, 4, 5, 6, 7]),
            ((100, False), [1, 2, 15, 29, 43, 58, 72, 86, 99, 100]),
            ((100, True), list(range(1, 101))),
        ]
        for (count, full), expected in table:
            with self.subTest(count=count, full=full):
                self.assertEqual(plan.occurrences(count, full), expected)
        self.assertEqual(plan.occurrences(100, False, points=2), [1, 2, 99, 100])

    def test_which_allocations_are_failed(self):
        quick = plan.allocation_numbers(3000, False)
        self.assertEqual(quick[:40], list(range(1, 41)))  # main setting up
        self.assertEqual(quick[-101:], list(range(2900, 3001)))  # the outputs, the lines, the clean-up
        middle = quick[40:-101]
        self.assertEqual(middle[:3], [41, 52, 63])
        self.assertEqual(len(quick), len(set(quick)))
        self.assertEqual(plan.allocation_numbers(30, False), list(range(1, 31)))
        # Every allocation, and a few more: counts vary a little between runs.
        self.assertEqual(plan.allocation_numbers(3000, True), list(range(1, 3062)))


def counts(**per_thread):
    return {call: list(values) for call, values in per_thread.items()}


def baseline(settings):
    b = {}
    for op, variants in settings:
        b[op, variants] = {"counts": [counts(openat=[3, 1], close=[2, 2]), counts(openat=[3, 1], close=[2, 2])]}
    for op in cases.ALL_OPERATIONS:
        b[op] = {"allocations": [300, 302], "allocations_in_keygen": []}
    return b


class MakePlan(unittest.TestCase):
    SETTINGS = (("encrypt", ()), ("encrypt", ("fresh",)), ("core-decrypt", ()), ("generate", ()))

    def setUp(self):
        self.baseline = baseline(self.SETTINGS)
        # generate-keys: the stand-in key makes the same opens in each thread, but not the same closes.
        self.baseline["generate", ()]["standin_counts"] = [counts(openat=[1, 3], close=[2, 9])]
        self.baseline["generate"]["allocations_in_keygen"] = [9000, 8000]

    def test_each_call_each_occurrence_each_error(self):
        quick = plan.make_plan(self.baseline, False, self.SETTINGS)
        syscalls = [c for c in quick if c["kind"] == "syscall" and c["op"] == "encrypt" and not c["variants"]]
        self.assertEqual([(c["call"], c["n"], c["error"]) for c in syscalls if c["call"] == "close"],
                         [("close", 1, "EIO"), ("close", 1, "EINTR"), ("close", 2, "EIO"), ("close", 2, "EINTR")])
        self.assertEqual({c["n"] for c in syscalls if c["call"] == "openat"}, {1, 2, 3})
        self.assertEqual(len([c for c in syscalls if c["call"] == "openat"]), 3 * 4)

    def test_stand_in_key_only_where_it_counts_the_same(self):
        generate = [c for c in plan.make_plan(self.baseline, False, self.SETTINGS)
                    if c["op"] == "generate" and c["kind"] == "syscall"]
        self.assertEqual({c["call"]: c["standin"] for c in generate}, {"openat": True, "close": False})
        allocations = [c for c in plan.make_plan(self.baseline, False, self.SETTINGS)
                       if c["op"] == "generate" and c["kind"] == "alloc"]
        self.assertTrue(all(c["standin"] for c in allocations if not c.get("in_keygen")))
        self.assertEqual([c["n"] for c in allocations if c.get("in_keygen")], [1, 4000, 8000])

    def test_allocations_of_the_usual_settings_only(self):
        quick = plan.make_plan(self.baseline, False, self.SETTINGS)
        self.assertFalse([c for c in quick if c["kind"] == "alloc" and c["variants"]])
        self.assertEqual(len([c for c in quick if c["kind"] == "alloc" and c["op"] == "encrypt"]),
                         len(plan.allocation_numbers(302, False)))
        # The core's one-file operations: the last 200 allocations and the one after, where their own part is.
        core = [c["n"] for c in quick if c["kind"] == "alloc" and c["op"] == "core-decrypt"]
        self.assertEqual(core, list(range(102, 303)))
        full = plan.make_plan(self.baseline, True, self.SETTINGS)
        self.assertEqual([c["n"] for c in full if c["kind"] == "alloc" and c["op"] == "core-decrypt"],
                         plan.allocation_numbers(302, True))
        self.assertEqual(len([c for c in full if c.get("in_keygen")]), 24)

    def test_only_and_faults_choose_and_the_slow_runs_come_first(self):
        made = plan.make_plan(self.baseline, False, self.SETTINGS)
        chosen = plan.selected(made, "generate,core-decrypt", "syscall")
        self.assertEqual({(c["op"], c["kind"]) for c in chosen}, {("generate", "syscall"), ("core-decrypt", "syscall")})
        # Real key generations first, each part in the plan's order.
        slow = [c["op"] == "generate" and not c["standin"] for c in chosen]
        self.assertEqual(slow, sorted(slow, reverse=True))
        self.assertTrue(slow[0] and not slow[-1])
        in_plan = [c for c in made if c in chosen]
        self.assertEqual(chosen, [c for c in in_plan if c["op"] == "generate" and not c["standin"]] +
                         [c for c in in_plan if not (c["op"] == "generate" and not c["standin"])])
        self.assertEqual(plan.selected(made, "", ""), [])


class Baseline(unittest.TestCase):
    def test_normal_runs_and_what_they_counted(self):
        settings = (("generate", ()), ("encrypt", ("fresh",)))
        normal = plan.baseline_cases(settings, 2)
        self.assertEqual([cases.case_id(c) for c in normal], [
            "generate/normal", "generate/normal/stand-in-key", "generate/count/stand-in-key", "generate/count-in-keygen",
            "generate/normal", "generate/normal/stand-in-key", "generate/count/stand-in-key", "generate/count-in-keygen",
            "encrypt/normal/fresh", "encrypt/normal/fresh"])
        results = [{"case": c, "counts": {"read": [i]}, "count": None if i == 2 else 100 + i}
                   for i, c in enumerate(normal)]
        b = plan.baseline_of(results, settings)
        self.assertEqual(b["generate", ()], {"counts": [{"read": [0]}, {"read": [4]}],
                                             "standin_counts": [{"read": [1]}, {"read": [5]}]})
        self.assertEqual(b["generate"], {"allocations": [106], "allocations_in_keygen": [103, 107]})
        self.assertEqual(b["encrypt", ("fresh",)], {"counts": [{"read": [8]}, {"read": [9]}]})


if __name__ == "__main__":
    unittest.main()
