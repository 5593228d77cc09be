// The chunk a move copies, reached through the camera folder the sweep holds and checked by
// identity against the file it judged (store/move.h's ChunkOrigin). For store/ itself.
#pragma once

#include <sys/stat.h>

#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "store/move.h"

namespace camsweep {

// The chunk opened through the recording tree's root, never through a link that leads out of
// it; where the kernel cannot resolve beneath a folder, not through any link.
Fd openBeneath(const ChunkOrigin& from, const std::string& name, int flags);

// Whether the file `st` is the one the sweep judged (when it says).
bool isJudged(const ChunkOrigin& from, const struct stat& st);

// The source as opened for the copy: a regular file, never a device or pipe, the one judged.
Result<Fd> openSource(const std::string& chunk, const ChunkOrigin& from, struct stat& srcSt);

// Whether the chunk open as `src` has the length and times it had when opened (`opened`).
bool unchangedSince(const Fd& src, const struct stat& opened);

// Whether the chunk's folder still has its name in its parent, when the sweep asks for that.
bool folderStillNamed(const ChunkOrigin& from);

// Removes the chunk once its copy is in place, unless another file was put at its name
// meanwhile.
Status removeJudged(const ChunkOrigin& from, const std::string& chunk, int flags);

// What the link `chunk` says, read from the link itself, the one judged before and after.
Result<std::string> readJudgedLink(const ChunkOrigin& from, const std::string& chunk);

}  // namespace camsweep
