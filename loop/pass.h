// One pass of camsweep run by camsweep-loop, over one camera folder (or the whole tree), beside
// others: its log lines passed on as they come, its record read, its failure report kept, and
// the pass ended when it runs too long or the loop is asked to stop. Nothing here waits or
// reads the pass's pipes: the loop's one wait (waitChildren, base/children.h) takes in what
// every pass and keep-aside wrote, and what came is followed up here.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "base/children.h"
#include "loop/output.h"
#include "loop/settings.h"
#include "sweep/record.h"

namespace camsweep {

// How long an interrupted pass has to end before it is killed: after a pass timeout, and after
// a stop, which lets the move under way finish (within the units' TimeoutStopSec=30s).
constexpr double kKillGraceSeconds = 10;
#ifndef CAMSWEEP_STOP_GRACE_SECONDS
#define CAMSWEEP_STOP_GRACE_SECONDS 25  // shorter only in a build of the loop for the tests
#endif
constexpr double kStopGraceSeconds = CAMSWEEP_STOP_GRACE_SECONDS;

// What a pass is started with.
struct PassStart {
  std::string camsweep;  // the program
  std::string root;
  std::string camera;            // the camera folder's name; "" for the whole tree
  std::vector<std::string> env;  // variables the pass gets beyond the loop's own
  // After a failing pass of this camera: its log lines are held until the record says the move
  // or deletion they announce was done; the one that was not goes with the report, or not at
  // all, so that a move that fails every few seconds is not logged as made every few seconds.
  bool hold = false;
};

struct RunningPass {
  PassStart start;
  double startedAt = 0;
  // The pass: what came of its standard error short of a whole line in `child.out`, what came
  // of its record short of a whole line in `child.extraIn` (its extra descriptor is the
  // record's read end).
  WatchedChild child;
  PassRecord rec;
  std::deque<std::string> held;
  size_t confirmed = 0;  // moves and deletions the record has told of
  size_t forwarded = 0;  // held lines passed on
  std::string report;    // the failure report, from its "panic: " line on
  double interruptedAt = 0;
  bool interrupted = false;
  bool killed = false;
  bool stopping = false;         // the loop was asked to stop
  bool stopInterrupted = false;  // the first interrupt was the loop's stop
  int waitErr = 0;               // the wait for it failed: it was killed
};

// What a pass that has ended leaves: whether it ended clean, its record and report.
struct PassOutcome {
  std::string camera;
  bool clean = false;  // it exited with status 0, and the wait saw its end
  PassRecord rec;
  std::string report;
  std::string failureText;  // the report's first line, after its "panic: "
  std::string unconfirmed;  // held lines of what was not done
  // The loop's stop ended it, as it asked: the pass ended by the interrupt (before camsweep
  // could take it, or through it) and changed nothing more. Not a failure.
  bool endedByStop = false;
  // It ran past --pass-timeout and the loop ended it.
  bool timedOut = false;
};

// Starts the pass; a pass that cannot be started is one that has ended, with its report.
RunningPass startPass(PassStart s, double now);

// Follows up what the loop's wait took in of the pass: passes its log lines on (or holds them),
// reads its record, ends it when the wait for it failed; interrupts, then kills, a pass past its
// deadline.
void takeIn(RunningPass& p, const Settings& s, const Output& say, double now);

// Whether the pass has ended, its pipes drained.
bool ended(const RunningPass& p);

// The time by which the pass must be looked at again for its deadline.
double deadlineOf(const RunningPass& p, const Settings& s);

// Interrupts the pass as SIGINT does, once; `stopping` when the loop is asked to stop.
void interruptPass(RunningPass& p, double now, bool stopping);

// The outcome of an ended pass; reaps it.
PassOutcome finishPass(RunningPass& p, const Settings& s, const Output& say);

}  // namespace camsweep
