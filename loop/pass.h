// One pass of camsweep run by camsweep-loop: its output passed on as it comes (or held after
// a failing pass), its failure report kept, and the pass ended when it runs too long or the
// loop is asked to stop.
#pragma once

#include <string>
#include <string_view>

#include "base/log.h"
#include "loop/service.h"
#include "loop/settings.h"

namespace camsweep {

// How long an interrupted pass has to end before it is killed: after a pass timeout, and after
// a stop, which lets the move under way finish (within the units' TimeoutStopSec=30s).
constexpr double kKillGraceSeconds = 10;
constexpr double kStopGraceSeconds = 25;

// What the loop writes to standard error, and how: with journal priorities where it is the
// journal.
struct Output {
  bool journal = false;
  void write(std::string_view text, Priority p) const {
    // The journal refusing a line cannot be told anywhere else: the sweep goes on.
    (void)writeAll(STDERR_FILENO, withPriority(text, p, journal));
  }
};

struct PassOutcome {
  int status = 0;         // camsweep's exit status, or 128 + the signal that ended it
  int waitStatus = 0;     // as waitpid gave it
  bool acted = false;     // it logged a move or a deletion
  std::string report;     // the failure report, from its "panic: " line on
  bool stopping = false;  // the loop was asked to stop while the pass ran
  // After a failing pass, the next pass's log lines are held until it ends: should it fail
  // too, they go out with its report or not at all, so that a move that fails every few
  // seconds is not logged as made every few seconds.
  bool hold = false;
  std::string held;
  int moves = 0;
  int deletions = 0;
};

// Runs camsweep (at `camsweep`) over the settings' root once. `signalFd` is read when readable
// (a stop: the pass is interrupted, `stopping` set); with `hold` the pass's lines are held.
PassOutcome runPass(const std::string& camsweep, const Settings& s, int signalFd, bool hold,
                    Notifier& notifier, const Output& say);

}  // namespace camsweep
