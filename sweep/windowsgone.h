// The folders of the root that the windows file holds windows of and that are gone: seen gone
// from a look-up on, and left out of the file written anew once seen gone for an hour by the
// box's clock (or the test's, setWindowsClock). For sweep/windows.cc only.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/instant.h"
#include "sweep/windows.h"

namespace camsweep {

// What a look-up of the folders of the root that have windows found, `kept` never among them.
struct Sighting {
  // Gone, and first seen gone kGoneSeconds ago or longer, with no line since that shows them
  // there: left out when the file is written anew.
  std::vector<std::string> dropped;
  // Gone, and not seen gone before (or at a time the clock has not reached: it was set back):
  // seen gone from now.
  std::vector<std::string> sighted;
  // There, though the file says they were seen gone: their window stated again, which says so.
  std::vector<std::string> back;
  Instant at;  // the box's clock at the look-up
};

// Looks up the folders of the root that `f` holds windows of, but `kept`, at `now`: `gone`
// says of a folder's name whether it is gone.
Sighting lookUp(const WindowsFile& f, const std::string& kept, Instant now,
                const std::function<bool(std::string_view)>& gone);

// The box's clock, or the test's.
Instant boxNow();

}  // namespace camsweep
