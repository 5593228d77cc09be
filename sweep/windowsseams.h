// Test seams of the windows file: the clock by which a folder is seen gone, which only the tests
// set. Product code never includes this file.
#pragma once

#include <functional>

#include "sweep/windows.h"

namespace camsweep {

// Has the passes of this process read the present from `clock` when they look at which camera
// folders are gone (keepWindow); an empty one: the wall clock.
void setWindowsClock(std::function<Instant()> clock);

// Has `gate` run before each status read of an opened windows file; an errno it returns stands
// for the read's failure (ESTALE: a file that another host replaced meanwhile). An empty one:
// nothing runs.
void setWindowsStatGate(std::function<int(int fd)> gate);

}  // namespace camsweep
