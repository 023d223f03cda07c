"""The durability check on traces of real runs, whole and with a call taken out."""

import os
import unittest

from . import durability, trace
from .test_trace import FIXTURES

FOLDER = "/tmp/habits/fx"

SMALL_LINK = 'linkat(AT_FDCWD, "/proc/self/fd/7", 6, "small.bin.enc", AT_SYMLINK_FOLLOW)'
LARGE_LINK = 'linkat(AT_FDCWD, "/proc/self/fd/11", 9, "large.bin.enc", AT_SYMLINK_FOLLOW)'
PRIVATE_EXCHANGE = 'renameat2(5, ".fcbtr9xv5pg2.tmp", 5, "privateKey.txt", RENAME_EXCHANGE)'
PUBLIC_RENAME = 'renameat(7, ".fcesrizn6lw8.tmp", 7, "publicKey.txt")'
SMALL_RENAME = 'renameat(6, ".fcduduudzjol.tmp", 6, "small.bin.enc")'

# (fixture, its outputs, lines taken out (1-based), what the check must then find)
CASES = [
    ("encrypt-j2.trace", ["small.bin.enc", "large.bin.enc"], [], []),
    ("generate.trace", ["privateKey.txt", "publicKey.txt"], [], []),
    ("encrypt-named-temporaries.trace", ["small.bin.enc", "large.bin.enc"], [], []),
    # The sync of the unnamed temporary, cut in two by another thread's calls.
    ("encrypt-j2.trace", ["small.bin.enc", "large.bin.enc"], [213, 241],
     ["small.bin.enc: its data (descriptor 7) is not synced between its last write and " + SMALL_LINK]),
    # The folder synced through another descriptor, by the other file's thread, after the link: synced.
    ("encrypt-j2.trace", ["small.bin.enc", "large.bin.enc"], [354, 375], []),
    ("encrypt-j2.trace", ["small.bin.enc", "large.bin.enc"], [422],
     ["large.bin.enc: its folder is not synced after " + LARGE_LINK]),
    ("encrypt-j2.trace", ["small.bin.enc", "large.bin.enc"], [354, 375, 422],
     ["small.bin.enc: its folder is not synced after " + SMALL_LINK,
      "large.bin.enc: its folder is not synced after " + LARGE_LINK]),
    ("encrypt-j2.trace", ["small.bin.enc", "large.bin.enc"], [352],
     ["small.bin.enc: no rename or link gives it its name (written in place?)"]),
    # The private key reaches its name through a link and an exchange; both keys share one sync of the folder.
    ("generate.trace", ["privateKey.txt", "publicKey.txt"], [53],
     ["privateKey.txt: its data (descriptor 6) is not synced between its last write and " + PRIVATE_EXCHANGE]),
    ("generate.trace", ["privateKey.txt", "publicKey.txt"], [64],
     ["privateKey.txt: its folder is not synced after " + PRIVATE_EXCHANGE,
      "publicKey.txt: its folder is not synced after " + PUBLIC_RENAME]),
    # A named temporary: the file the rename names is the one its name was created for.
    ("encrypt-named-temporaries.trace", ["small.bin.enc", "large.bin.enc"], [81],
     ["small.bin.enc: its data (descriptor 9) is not synced between its last write and " + SMALL_RENAME]),
    ("encrypt-named-temporaries.trace", ["small.bin.enc", "large.bin.enc"], [77],
     ["small.bin.enc: cannot tell which descriptor wrote the file that " + SMALL_RENAME + " names"]),
]


def events_without(name, cut):
    with open(os.path.join(FIXTURES, name)) as f:
        lines = f.read().splitlines(keepends=True)
    return trace.parse_lines([line for number, line in enumerate(lines, 1) if number not in cut])


class Durability(unittest.TestCase):
    def test_what_each_trace_shows(self):
        for name, outputs, cut, expected in CASES:
            with self.subTest(trace=name, without=cut):
                events = events_without(name, cut)
                self.assertEqual(durability.durability_problems(events, outputs, FOLDER), expected)

    def test_the_check_of_the_check_finds_nothing_where_the_check_works(self):
        for name, outputs in {(c[0], tuple(c[1])) for c in CASES}:
            with self.subTest(trace=name):
                self.assertEqual(durability.durability_blind_spots(events_without(name, []), list(outputs), FOLDER),
                                 [])

    def test_the_check_of_the_check_says_what_the_check_misses(self):
        # An output no call names: with the folder's syncs taken out, nothing
        # the check says of it is about its folder, and that is told.
        events = events_without("encrypt-j2.trace", [])
        self.assertEqual(durability.durability_blind_spots(events, ["large.bin.enc", "elsewhere"], FOLDER),
                         ["with no folder sync in the trace, the check finds nothing wrong with elsewhere"])

    def test_descriptors_from_opening_to_closing(self):
        events = events_without("encrypt-j2.trace", [])
        folders = [d for d in durability.descriptor_instances(events) if d["directory"]]
        self.assertEqual([(d["fd"], d["path"], d["opened"]) for d in folders], [(6, ".", 200), (9, ".", 232)])
        temporary = [d for d in durability.descriptor_instances(events) if "O_TMPFILE" in d["flags"]]
        self.assertEqual([(d["fd"], d["opened"]) for d in temporary], [(7, 204), (11, 235)])
        self.assertTrue(all(d["opened"] < d["closed"] < float("inf") for d in folders + temporary))


if __name__ == "__main__":
    unittest.main()
