// Test seams of the windows file: the clock by which a folder is seen gone, which only the tests
// set. Product code never includes this file.
#pragma once

#include <functional>

#include "sweep/windows.h"

namespace camsweep {

// Has the passes of this process read the present from `clock` when they look at which camera
// folders are gone (keepWindow); an empty one: the wall clock.
void setWindowsClock(std::function<Instant()> clock);

}  // namespace camsweep
