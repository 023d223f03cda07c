/* Loaded with LD_PRELOAD, this makes sync_file_range(2) do nothing: the
 * program then leaves all of its output's write-back to the flush at the
 * commit, as if it did not start write-back after every buffer it writes.
 * bench/disk.py builds it and runs the command-line program with and
 * without it, to show what the early write-back buys on a real disk.
 *   cc -shared -fPIC -O2 -o no_write_back.so bench/no_write_back.c */
#define _GNU_SOURCE
#include <fcntl.h>

int sync_file_range(int fd, off_t offset, off_t nbytes, unsigned int flags) {
    (void)fd;
    (void)offset;
    (void)nbytes;
    (void)flags;
    return 0;
}
