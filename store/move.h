// Chunk relocation: moves a saved chunk from the recording tree into the movement tree.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace camsweep {

// Every occurrence of `from` in `s` replaced by `to`, left to right, without overlaps.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

// Makes `dir` and every missing parent, mode 0777 less the umask.
Status makeDirs(const std::string& dir);

// Copies every byte from `src` (at its current offset) to the end into `dst`, in the kernel
// where it can and through a bounded buffer where it cannot. Errors: "read SRCPATH: REASON",
// "write DSTPATH: REASON".
Status copyAll(const Fd& src, const std::string& srcPath, const Fd& dst,
               const std::string& dstPath);

// Moves `prevF` to its path with every "record" replaced by `target`: logs
// "moving PREVF to GNAME", copies into a created or truncated destination, flushes the copy
// and its directory to stable storage, and only then removes the chunk.
Status moveChunk(const std::string& prevF, std::string_view target);

}  // namespace camsweep
