/*
 * Runs one pair's test as a job in two steps: startPair launches identify, and stepPair calls
 * advance as each tool ends, which starts compare or sets the result. A job holds either a tool in
 * `run` or a `result`, so the caller repeats stepPair until `result` is set.
 */
#include "motion/ahead.h"

namespace camsweep {
namespace {

// Reads the tool that has ended, and starts the next or sets the result.
void advance(CancelToken& ctx, PairJob& j) {
  if (!j.run) return;
  const Status run = toolOutcome(*j.run);
  if (j.progress.step == TestStep::identify) {
    // Output and dropped count are taken before the reset, which destroys the ToolRun that holds
    // them.
    const std::string out = std::move(j.run->child.out);
    const size_t dropped = j.run->child.dropped;
    j.run.reset();
    auto total = sizeFrom(j.a, run, out, dropped, j.progress, j.folderFd);
    if (!total) {
      j.result = Result<Judgement>(fail(total.error()));
      return;
    }
    j.total = *total;
    j.progress.step = TestStep::compare;
    auto started = startTool(ctx, "compare", compareArgs(j.a, j.b, j.folderFd), j.folderFd);
    if (!started) {
      // As runTool's: a compare that could not start wrote nothing.
      j.result = verdictFrom(fail(started.error()), j.total, j.progress);
      return;
    }
    j.run = std::move(*started);
    return;
  }
  j.progress.compareOutput = std::move(j.run->child.out);
  j.progress.compareDropped = j.run->child.dropped;
  j.run.reset();
  j.result = verdictFrom(run, j.total, j.progress);
}

}  // namespace

PairJob startPair(CancelToken& ctx, const std::string& a, const std::string& b, int folderFd) {
  PairJob j;
  j.a = a;
  j.b = b;
  j.folderFd = folderFd;
  auto started = startTool(ctx, "identify", identifyArgs(a, folderFd), folderFd);
  if (!started) {
    // A failed start passes through sizeFrom with empty output, as a failed identify does in
    // advance.
    j.result =
        Result<Judgement>(fail(sizeFrom(a, fail(started.error()), "", 0, j.progress).error()));
    return j;
  }
  j.run = std::move(*started);
  return j;
}

void stepPair(CancelToken& ctx, PairJob& j) {
  while (j.run && !j.result) {
    // Checked on each round, so a compare that advance has just started is cancelled in the same
    // call.
    if (isCancelled(ctx)) cancelTool(*j.run);
    stepTool(*j.run);
    if (!toolDone(*j.run)) return;
    advance(ctx, j);
  }
}

}  // namespace camsweep
