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


def events_without(name, cut, added=None):
    """The fixture's events without the lines `cut`, with the lines added[n] after line n."""
    with open(os.path.join(FIXTURES, name)) as f:
        lines = f.read().splitlines(keepends=True)
    kept = []
    for number, line in enumerate(lines, 1):
        if number not in cut:
            kept.append(line)
        kept.extend(text + "\n" for text in (added or {}).get(number, []))
    return trace.parse_lines(kept)


def elsewhere(fsid):
    """A file made in another folder, whose file system's f_fsid is `fsid`, and a syncfs through it."""
    return ['8736  openat(AT_FDCWD, "/elsewhere", O_RDONLY|O_CLOEXEC|O_DIRECTORY) = 20',
            "8736  fstatfs(20, {f_type=EXT2_SUPER_MAGIC, f_bsize=4096, f_fsid={val=[%s]}, f_namelen=255}) = 0" % fsid,
            '8736  openat(20, ".", O_WRONLY|O_CLOEXEC|O_TMPFILE, 0666) = 21',
            "8736  syncfs(21) = 0"]


SMALL_UNSYNCED = "small.bin.enc: its data (descriptor 7) is not synced between its last write and " + SMALL_LINK

# The small file's own sync taken out (lines 213, 241) and a sync of the
# file system put in: (where, what the check must then find).
FILE_SYSTEM_SYNC_CASES = [
    # Through the large file's descriptor, in the same folder, after the small file's last write.
    ({241: ["8736  syncfs(11) = 0"]}, []),
    # Through the small file's folder itself.
    ({241: ["8736  syncfs(6) = 0"]}, []),
    # Before the small file's last write (line 212).
    ({210: ["8736  syncfs(6) = 0"]}, [SMALL_UNSYNCED]),
    # A sync that failed.
    ({241: ["8736  syncfs(11) = -1 EIO (Input/output error)"]}, [SMALL_UNSYNCED]),
    # Of a folder elsewhere, perhaps another file system.
    ({241: ['8736  openat(AT_FDCWD, "/elsewhere", O_RDONLY|O_CLOEXEC|O_DIRECTORY) = 20', "8736  syncfs(20) = 0"]},
     [SMALL_UNSYNCED]),
    # Through a file in a folder elsewhere on the same file system, or on another one.
    ({241: elsewhere("0xec48eb82, 0x3039bafb")}, []),
    ({241: elsewhere("0x1234, 0x5678")}, [SMALL_UNSYNCED]),
]


class Durability(unittest.TestCase):
    def test_what_each_trace_shows(self):
        for name, outputs, cut, expected in CASES:
            with self.subTest(trace=name, without=cut):
                events = events_without(name, cut)
                self.assertEqual(durability.durability_problems(events, outputs, FOLDER), expected)

    def test_a_sync_of_the_file_system_after_the_last_write(self):
        for added, expected in FILE_SYSTEM_SYNC_CASES:
            with self.subTest(added=added):
                events = events_without("encrypt-j2.trace", [213, 241], added)
                self.assertEqual(durability.durability_problems(events, ["small.bin.enc", "large.bin.enc"], FOLDER),
                                 expected)
                # Taking the sync out again is noticed.
                if not expected:
                    self.assertEqual(durability.durability_blind_spots(events, ["small.bin.enc"], FOLDER), [])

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
