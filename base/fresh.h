// A file's status and bytes as its server holds them now, for files that hosts sharing a tree
// write through a shared file system. A FUSE client (GlusterFS) keeps a file's attributes for a
// second (the kernel's attribute cache, and GlusterFS's md-cache in its daemon) and its bytes in
// the page cache; taking a lock refreshes neither. Measured on GlusterFS 10.3 with its default
// mount options (bench/gluster/cache): after another host appends a line under a lock and
// flushes it, a status read and reads to the end miss it 20 times in 20, a status read with
// AT_STATX_FORCE_SYNC too (the daemon answers from its cache), and so do O_DIRECT reads alone;
// an fsync of the reader's own descriptor followed by a status read with AT_STATX_FORCE_SYNC
// has the server's size 20 times in 20 (the daemon takes the file's attributes anew from the
// fsync's answer); O_DIRECT reads after it have the line at once in some runs, and in others
// the daemon's bytes of a moment ago, short of that size, for up to a second: read again until
// they reach it, 20 times in 20. A file that another host renamed a new one over shows no link
// left (st_nlink 0) through a descriptor opened before.
// On a local file system both cost little, and read what plain reads would.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace camsweep {

// The status of the file open as `fd` as its server holds it: its data flushed first (on a file
// open for reading too: the flush is what makes a FUSE client's daemon ask the server), then
// statx with AT_STATX_FORCE_SYNC. 0, or the errno of the failure (a flush that the file system
// does not do is no failure).
int freshStatus(int fd, struct stat& st);

// The status that this host's caches hold for the file open as `fd` (fstat), or the errno of
// the failure: what a check of its kind takes, never its size where others write it.
int cachedStatus(int fd, struct stat& st);

// What a file read with readFresh holds: any bytes; text, in which a NUL byte is none of the
// file's own; or bytes that are never all NUL once written (the lock file's header).
enum class FreshBytes { any, text, notAllNul };

// Reads the file open as `fd`, which its server holds `size` bytes long (freshStatus), from `from`
// to its end (or `most` bytes of it) into `out`, past this host's caches: O_DIRECT reads (set on
// the open file and cleared after; where the file system has no O_DIRECT, plain reads) pass the
// kernel's page cache, and where they come short of `size` (GlusterFS's quick-read keeps a small
// file's bytes of a moment ago for up to a second, and answers with them) they are read again,
// every 20 ms, up to 5 s. The size alone does not prove the bytes: measured on GlusterFS 10.3 with
// two hosts appending lines (scripts/gluster_test), 120 of 43,000 reads under the lock reached the
// server's size but not the other host's newest line, in bursts of up to half a second; where their
// bytes were looked at, NUL bytes stood in its place (most likely the kernel filling what the
// daemon's answer lacked from its own page of the file, zeros past the end it knew). A text file's
// reads that hold a NUL byte (reads of `notAllNul` bytes that hold nothing else) are read again the
// same way; where they still do after 5 s, the bytes are taken as the file's (a crash can leave NUL
// bytes past an append's last byte). For files that only grow while they are locked, as the windows
// file and the lock file's header do. 0, or the errno of the failure (ETIMEDOUT where the reads
// stayed short).
int readFresh(int fd, off_t from, off_t size, std::string& out, size_t most = SIZE_MAX,
              FreshBytes bytes = FreshBytes::any);

}  // namespace camsweep
