// What follows a pass or a keep-aside in camsweep-loop: the counts, the camera's next pass, the
// failure's report and what it asks for (a windows file kept aside, a file kept aside, pruning
// at once), decided from the pass's record.
#pragma once

#include "loop/keep.h"
#include "loop/pass.h"
#include "loop/state.h"

namespace camsweep {

// After the pass `pass`, ended at `t`.
void afterPass(Loop& l, PassOutcome& pass, double t);

// After the keep-aside `k`, ended at `t`.
void afterKeepAside(Loop& l, KeepAside& k, double t);

// Whether a pass or keep-aside is under way over a camera with a chunk that cannot fit, or a
// damaged upload is being kept aside: such a copy may fill the movement tree for a moment, and
// pruning then would feed it.
bool copyCannotFit(const Loop& l);

}  // namespace camsweep
