// The comparison workers' slots that the loop's passes share (sweep/engine_slots.h): a file in
// the runtime folder, "HASH.PID.slots" beside the loop's registration, whose bytes the passes
// lock, one for each worker they run beyond their own. Made as the loop starts, removed at its
// end; the kernel lets a pass's locks go when the pass ends, however it ends.
#pragma once

#include <string>

#include "loop/output.h"

namespace camsweep {

// Makes the slots file of the loop of `root` in the folder `dir` (made where it is missing), its
// `count` bytes zero, mode 0600; its path, or "" (and a warning line) where it cannot be made:
// the passes then have each as many workers as their share of the CPUs.
std::string makeSlots(const Output& say, const std::string& dir, const std::string& root,
                      long count);

// Removes it ("": nothing).
void removeSlots(const std::string& path);

}  // namespace camsweep
