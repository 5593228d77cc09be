// Test seams of sweep/: listings by path, which only the tests call. Product code never
// includes this file.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace camsweep {

// openFolder and lsAt for the path `d`.
Result<std::vector<std::string>> ls(const std::string& d, bool dirs);

inline Result<std::vector<std::string>> lsd(const std::string& d) {
  return ls(d, true);
}
inline Result<std::vector<std::string>> lsf(const std::string& d) {
  return ls(d, false);
}

}  // namespace camsweep
