// Removing a chunk: the entry itself, never what a symbolic link points at.
#pragma once

#include <string>

#include "base/error.h"

namespace camsweep {

// Unlinks `path`; when that fails, tries removing an empty directory of that name. When both
// fail the unlinking's reason is reported, unless the directory removal failed for a reason
// other than the entry not being a directory. Error: "remove PATH: REASON".
Status removePath(const std::string& path);

}  // namespace camsweep
