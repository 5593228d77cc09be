// Movement tests run side by side: the test of one pair as a job that starts its tools and is
// taken in without waiting, so that a pass can have the tests of the pairs ahead of it run
// while it settles the one at hand. Each job runs the same tools with the same arguments and
// reads them as hasMovement does; at most one tool of a job runs at a time, its child watched in
// the caller's ChildSet (base/children.h) with those of the other jobs.
#pragma once

#include <optional>
#include <string>

#include "base/cancel.h"
#include "base/error.h"
#include "base/run.h"
#include "motion/movement.h"

namespace camsweep {

struct PairJob {
  std::string a, b;
  int folderFd = -1;  // the folder the tools run in (hasMovement's), not owned
  TestProgress progress;
  int64_t total = 0;
  std::optional<ToolRun> run;  // the tool under way
  std::optional<Result<Judgement>> result;
};

// Starts the test of `a` against `b` (`folderFd` as for hasMovement, kept open by the caller
// until the job is done): identify runs, or the job has its result (an error) at once.
PairJob startPair(CancelToken& ctx, const std::string& a, const std::string& b, int folderFd = -1);

// Follows up what the caller's wait brought of the job's tool: starts compare once identify is
// read, or sets the result once compare is. The token cancelled (the caller has read the
// interrupt) kills the tool under way.
void stepPair(CancelToken& ctx, PairJob& j);

}  // namespace camsweep
