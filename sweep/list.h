// Sorted directory listings.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace camsweep {

// The entries of `d` whose being a directory equals `dirs`, as `d` joined with the name and
// cleaned, sorted by their bytes. An entry's type is the one the directory reports (a link is
// never a directory); where none is reported it is read with lstat, and an entry that has
// vanished by then is left out. Errors: "open D: ...", "readdirent D: ...",
// "lstat D/NAME: ...".
Result<std::vector<std::string>> ls(const std::string& d, bool dirs);

inline Result<std::vector<std::string>> lsd(const std::string& d) {
  return ls(d, true);
}
inline Result<std::vector<std::string>> lsf(const std::string& d) {
  return ls(d, false);
}

}  // namespace camsweep
