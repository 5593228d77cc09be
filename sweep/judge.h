// One decision for a pair, for the pass and camsweep-loop's dry run alike: the pair checked and
// tested, then the fate of its chunk. The pass then acts on it (moves, the window kept, the
// deletion); the dry run only says it.
#pragma once

#include <optional>
#include <string>

#include "base/cancel.h"
#include "base/clock.h"
#include "base/error.h"
#include "motion/movement.h"
#include "sweep/ahead.h"
#include "sweep/sweep.h"

namespace camsweep {

// Where a pair lies: the root and the camera folder, both open, the camera's name in the root;
// and how the pass takes its chunks (confined: links beneath the root only, the tools reading
// the chunks through the camera folder; `largest`: PassOptions::largest).
struct PairPlace {
  int rootFd = -1;
  int camFd = -1;
  std::string camName;
  bool confined = false;
  off_t largest = -1;
};

// The pair as it was checked and what its test found.
struct JudgedChunkPair {
  JudgedPair files;
  Judgement judgement;
};

// Checks the pair (checkPair) and tests it: the test run ahead when `ahead` has it and its
// chunks are still what it tested, else the tools now. `at` follows the steps (status, then
// test) for a failure's report.
Result<JudgedChunkPair> judgeChunkPair(CancelToken& ctx, const PairPlace& place,
                                       const std::string& chunk, const std::string& successor,
                                       PassPosition& at, Lookahead* ahead = nullptr);

// What becomes of a chunk once its pair is judged: moved for its movement, moved for the window
// of the camera's last movement, or deleted.
enum class Fate { movement, window, deletion };
struct Decision {
  Fate fate = Fate::deletion;
  // The camera's last movement once the chunk is settled: the chunk's own time after a
  // movement.
  Instant lastMovementAt;
};
Decision decide(const Judgement& judgement, Instant modified, Instant lastMovementAt);

// The camera's last movement that the pass after a deletion starts from: the one the windows
// file keeps, when there is one, else none.
Instant afterDeletion(bool windowsKept, Instant lastMovementAt);

}  // namespace camsweep
