// Chunks that no camera makes: an upload whose size shows it is damaged, judged from its status
// before the tools run, so that a pass never copies it and the loop keeps it aside as it keeps
// a chunk whose content the tools cannot read.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "base/error.h"

namespace camsweep {

// The environment variable of the opt-in: the largest chunk a pass takes, in bytes (0: no
// bound on the size; sparse chunks are refused all the same).
inline constexpr const char* kLargestVariable = "CAMSWEEP_LARGEST";

// Below this apparent size a chunk is never judged sparse: file systems keep small files inline
// in their inode (st_blocks 0) or compressed, and a copy of a few MiB costs no tree anything.
inline constexpr off_t kSparseFrom = off_t{16} << 20;
// A chunk above that size with fewer than one byte in this many on disk is mostly holes: no
// camera writes an image or a video so, and a file system's own compression of footage (which
// the cameras have compressed already) stays far below it.
inline constexpr off_t kSparseRatio = 8;

// The bound the variable's `value` gives; -1 (not judged) for an empty one. Error:
// "CAMSWEEP_LARGEST: not a number of bytes: \"VALUE\"".
Result<off_t> largestOf(const std::string& value);

// Why the regular file of status `st` is a damaged upload: "sparse: N bytes on disk for M", or
// "larger than the largest chunk (N bytes)" when `largest` > 0 and its size is above it; none
// for a file that is not, for a folder or anything but a regular file.
std::optional<std::string> damagedUpload(const struct stat& st, off_t largest);

// The error of a pass that refuses the damaged chunk `path`: "read PATH: WHY", of which
// isDamaged holds.
Error damagedError(const std::string& path, const std::string& why);

// Whether `e`, or a cause it wraps, refuses a damaged upload.
bool isDamaged(const Error& e);

// In a pass with the opt-in (`largest` >= 0): fails with damagedError when the status `st` of
// the chunk or successor `path` shows a damaged upload.
Status judgedWhole(const struct stat& st, off_t largest, const std::string& path);

}  // namespace camsweep
