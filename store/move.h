// Chunk relocation: moves a saved chunk from the recording tree into the movement tree.
#pragma once

#include <fcntl.h>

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

// Where the sweep reaches a chunk, beyond its path.
struct ChunkOrigin {
  // The chunk's folder, opened by the sweep, and the chunk's name in it; with AT_FDCWD the
  // chunk is reached by its path.
  int dirFd = AT_FDCWD;
  std::string_view name;
  // The recording tree's root: a destination inside it is refused. Empty: not checked.
  std::string_view root;
};

// Moves `prevF` to its path with every "record" replaced by `target`: logs
// "moving PREVF to GNAME", copies into a created or truncated destination, flushes the copy
// and its directory to stable storage, and only then removes the chunk.
//
// The chunk is never lost to its own copy: a destination that is the chunk itself (a hard
// link, a linked or bind-mounted tree) fails with "would overwrite original PREVF" before
// anything is changed, and one inside the recording tree with "would move PREVF into the
// recording tree ROOT" before anything is made or logged. Only regular files are copied and
// written: a link at the destination is not followed, and a source or destination of any
// other kind fails ("read PREVF: not a regular file", "open GNAME: not a regular file").
Status moveChunk(const std::string& prevF, std::string_view target, const ChunkOrigin& from = {});

}  // namespace camsweep
