// Sorted directory listings.
#pragma once

#include <fcntl.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace camsweep {

// Opens the folder `name` (relative to the folder open as `atFd`, or to the working directory
// with AT_FDCWD) for listing, without blocking on a pipe. With `noFollow` a symbolic link is
// refused rather than followed. Not opened as a directory: a path that is not one fails at the
// reading. Error: "open D: ...", `d` being the path the pass holds.
Result<Fd> openFolder(int atFd, const std::string& name, const std::string& d, bool noFollow);

// The entries of the folder open as `fd`, listed as `d`, whose being a directory equals
// `dirs`, as `d` joined with the name and cleaned, sorted by their bytes. An entry's type is
// the one the directory reports (a link is never a directory); where none is reported it is
// read with lstat, and an entry that has vanished by then is left out. Errors:
// "readdirent D: ...", "lstat D/NAME: ...".
Result<std::vector<std::string>> lsAt(const Fd& fd, const std::string& d, bool dirs);

}  // namespace camsweep
