// Removing a chunk: the entry itself, never what a symbolic link points at.
#pragma once

#include <fcntl.h>

#include <string>

#include "base/error.h"

namespace camsweep {

// Unlinks the entry `name` of the folder open as `dirFd` (AT_FDCWD: `name` is a path), so
// that a folder swapped for a link after it was opened cannot redirect the removal; when that
// fails, tries removing an empty directory of that name. When both fail the unlinking's reason
// is reported, unless the directory removal failed for a reason other than the entry not being
// a directory. Error: "remove PATH: REASON", `path` being the chunk as the pass holds it.
Status removeAt(int dirFd, const std::string& name, const std::string& path);

}  // namespace camsweep
