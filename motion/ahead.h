// Movement tests run side by side: the test of one pair as a job that starts its tools and is
// taken in without waiting, so that a pass can have the tests of the pairs ahead of it run
// while it settles the one at hand. Each job runs the same tools with the same arguments and
// reads them as hasMovement does; at most one tool of a job runs at a time.
#pragma once

#include <poll.h>

#include <optional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/wait.h"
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

// The descriptors to watch for the job, and whether it must be looked at within 5 ms.
void addPollFds(const PairJob& j, std::vector<struct pollfd>& fds);
bool needsPolling(const PairJob& j);

// Takes in what the job's tool has done; starts compare once identify is read. The token
// cancelled (the caller has read the interrupt) kills the tool under way.
void stepPair(CancelToken& ctx, PairJob& j);

}  // namespace camsweep
