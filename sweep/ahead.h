// Tests run ahead: with CAMSWEEP_AHEAD=N a pass has the movement tests of the next N pairs of
// its camera run side by side while it settles the pair at hand. The pairs are fixed by the
// names, so a test run ahead is the one the pass would run; its result is taken only when both
// chunks are still the files they were just before its tools started, both when they end and
// when the pass comes to the pair (device, inode, size, times, and a hash of the content up to
// kFingerprintBound: a write through a shared mapping moves no time), else it is dropped and
// the test run again. Moves, the window and the deletion are applied in name order as ever.
// With CAMSWEEP_ENGINE the pairs ahead go to the comparison workers instead
// (sweep/engine_ahead.h), and to the tools only when a worker cannot judge them.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/fingerprint.h"
#include "base/hold.h"
#include "base/lock.h"
#include "motion/ahead.h"
#include "motion/movement.h"
#include "sweep/engine_ahead.h"

namespace camsweep {

struct Lookahead {
  int depth = 0;       // tests at most at once
  off_t largest = -1;  // the pass's bound on a chunk (PassOptions::largest)
  // The lock file, held open for the run (before `held`, which locks bytes of it, so that it
  // is closed after them).
  LockFile lockFile;
  // The camera folders that the passes of the run hold, from the first pass over each to the
  // end of the run, so that no test runs on a camera another pass holds: each folder opened
  // once, its lock and its byte of the lock file.
  std::map<std::string, CameraHold> held;
  // The cameras of `held` whose window the run has read since it took them: only a pass that
  // holds a camera writes its window, so it stands until the run lets the camera go.
  std::set<std::string> windowRead;
  struct Job {
    PairJob job;
    Fd folder;  // the camera folder, for the fingerprints taken when the tools end
    // Both chunks just before the tools started.
    Fingerprint a{}, b{};
    bool ended = false;    // the fingerprints were taken again when the tools ended
    bool changed = false;  // and either chunk was not what it was at the start
  };
  std::map<std::pair<std::string, std::string>, Job> jobs;
  // The comparison workers, when the pass has them: `depth` of them (one and those of the slots
  // it takes, when it shares slots), and the pairs ahead go to them instead of `jobs`.
  EngineAhead engine;
  // The camera walk whose pairs are offered ahead, as lookAhead was last given it: the workers'
  // pairs are topped up from it while the pass waits for the pair at hand.
  struct Walk {
    int rootFd = -1;
    int camFd = -1;
    std::string camName;
    bool confined = false;
    std::vector<std::string> names;
    size_t from = 0;
  } walking;
};

// Starts the tests of the pairs of `walk` (chunks of the camera folder open as `camFd`, named
// `camName` in the root open as `rootFd`) from `from` on that are not under way, up to the
// depth; none past a pair that the pass would refuse before its test (checkPair). With the
// workers, as many as they take (their own and those of the slots free now); the workers in
// slots with nothing queued then let their slots go.
void lookAhead(CancelToken& ctx, Lookahead& la, int rootFd, int camFd, const std::string& camName,
               bool confined, const std::vector<std::string>& walk, size_t from);

// The test of `a` against `b`: the one run ahead when there is one and the chunks are still
// what it tested (when its tools ended and now), else the test run now. `at` and `toolFolder`
// (the folder the tools run in) as for hasMovement. While a worker has the pair, the pairs
// ahead of the walk lookAhead was given are offered whenever a worker frees.
Result<bool> judgeAhead(CancelToken& ctx, Lookahead& la, int camFd, const std::string& a,
                        const std::string& b, TestProgress* at, int toolFolder = -1);

// Ends every test under way (their tools killed and reaped), and lets the cameras go; the lock
// file stays open.
void letCamerasGo(Lookahead& la);

// The same, and closes the lock file: the end of the run.
void dropAhead(Lookahead& la);

}  // namespace camsweep
