// Pruning's part in camsweep-loop: when the movement tree is pruned, between the passes, in
// slices (the pruner itself is loop/prune.h).
#pragma once

#include "loop/state.h"

namespace camsweep {

// The longest slice of pruning between two looks at the passes.
constexpr double kPruneSlice = 0.05;

// Whether the passes are known to go well (loop/space.cc).
bool passesGoWell(const Loop& l, double t);

// Before the passes: what asks for pruning now.
void wantPruning(Loop& l, double t);

// A slice of pruning of at most `budget` seconds, when there is pruning to do.
void pruneSlice(Loop& l, double budget);

}  // namespace camsweep
