// camsweep-loop: sweeps one recording tree pass after pass, for a service: each camera folder on
// its own, up to --jobs passes at once.
//
// A pass deletes at most one chunk, so passes over a camera must come back to back while it has
// work: the next comes as soon as one has moved or deleted something. A camera with fewer than
// two chunks to walk gets no pass until a change in its folder shows (loop/schedule.h); one
// whose pass did nothing for another reason gets a pass once per --idle, so an idle box costs
// little and logs nothing. The cameras are handed out in turn, the one swept longest ago first,
// so that none waits while another has work, and one camera never takes more than one worker. A
// failing pass is tried again after --retry, and its failure report is passed on at most once
// per --report-every for its camera (a damaged upload is told in words instead, its report at
// debug: loop/story.h); one camera's trouble (a damaged upload, permissions, a tool
// that hangs) holds no other. A pass that runs longer than --pass-timeout is interrupted
// (camsweep kills its tool and reports), then killed; its camera is failing, and such cameras
// get at most half the workers.
//
// The passes tell the loop what they did and why they failed in their record (sweep/record.h):
// a file whose content keeps failing them is kept aside (loop/keep.h), a movement tree out of
// space is pruned at once (loop/prune.h), a windows file that cannot be read is kept aside as
// FILE.bad. Pruning and the count of what is waiting run once for the tree, between the passes.
//
// camsweep is the one installed beside this program. Its log lines go to standard error as
// they come, one write a line.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/children.h"
#include "base/clock.h"
#include "base/fd.h"
#include "base/path.h"
#include "loop/after.h"
#include "loop/behind.h"
#include "loop/cpus.h"
#include "loop/dryrun.h"
#include "loop/held.h"
#include "loop/output.h"
#include "loop/pass.h"
#include "loop/process.h"
#include "loop/progress.h"
#include "loop/register.h"
#include "loop/schedule.h"
#include "loop/service.h"
#include "loop/settings.h"
#include "loop/slots.h"
#include "loop/space.h"
#include "loop/state.h"
#include "loop/watch.h"
#include "store/move.h"
#include "sweep/damaged.h"
#include "sweep/engine_ahead.h"
#include "sweep/engine_slots.h"

#ifndef CAMSWEEP_VERSION
#define CAMSWEEP_VERSION "unknown"
#endif

namespace camsweep {
namespace {

// Ended so that the service manager starts the loop again (EX_TEMPFAIL).
constexpr int kRestartStatus = 75;
// How long every worker must have been busy for a camera's growth to be put down to too much
// work.
constexpr double kBusyFor = 600;
// How often the status is sent.
constexpr double kStatusEvery = 1;
// The most tests a pass runs ahead (camsweep's own bound), and the shortest --pass-timeout that
// leaves room for such a pass: its passes follow one another for up to 30 s, and the last may
// take as long again.
constexpr long kMostAhead = 64;
constexpr double kAheadTimeout = 60;

}  // namespace

// The passes' environment beyond the loop's own: the windows file (unless it is left unused
// for now), chunks kept within the recording tree, and ImageMagick's threads shared out among
// the passes that may run at once: as many as there are workers, or cameras with work where
// there are fewer (one camera alone gets every CPU for its tools).
std::vector<std::string> passEnv(const Loop& l, double t) {
  std::vector<std::string> env = l.passEnv;
  const bool windows = !l.windowsFile.empty() && t >= l.windowsOffUntil;
  env.push_back(std::string(kWindowsVariable) + "=" + (windows ? l.windowsFile : ""));
  // A camera has work when it holds a pair beside its newest chunk, or is not listed yet; not
  // one left to another host that holds it, whose passes do that work on CPUs of their own.
  const long withWork = std::count_if(l.cameras.begin(), l.cameras.end(), [t](const auto& c) {
    return c.second.listed && (c.second.waiting < 0 || c.second.waiting > 2) &&
           !leftToHolder(c.second, t);
  });
  const long atOnce = std::max(1L, std::min(static_cast<long>(l.jobs), withWork));
  const long share = std::max(1L, l.cpus / atOnce);
  // Fewer cameras with work than CPUs: each pass runs the tests of the pairs ahead side by side
  // (the tools scale with the pairs far better than with ImageMagick's threads).
  const bool ahead = share > 1 && l.s.ahead && l.s.passTimeout >= kAheadTimeout;
  // Set either way, so that the loop's own environment does not decide.
  env.push_back("CAMSWEEP_AHEAD=" + std::to_string(ahead ? std::min(share, kMostAhead) : 0));
  // The workers, as many as the tests run ahead (one at least), where the pass has the time
  // for the passes that follow one another.
  const bool engine = !l.engine.empty() && l.s.passTimeout >= kAheadTimeout;
  env.push_back(std::string(kEngineVariable) + "=" + (engine ? l.engine : ""));
  // The CPUs beyond one worker for each pass that may run: slots, which any pass with pairs
  // waiting takes; the pass then has one worker of its own beside those of the slots.
  const long slots = std::min(l.cpus - atOnce, static_cast<long>(kMostSlots));
  const bool shared = engine && !l.slotsFile.empty() && slots > 0;
  env.push_back(std::string(kSlotsVariable) + "=" +
                (shared ? l.slotsFile + ":" + std::to_string(slots) : ""));
  if (l.shareThreads) {
    env.push_back("MAGICK_THREAD_LIMIT=" + std::to_string(ahead ? 1 : share));
  }
  return env;
}

namespace {

// The chunks waiting, as the passes listed them; and, at each rescan, which cameras need a pass
// and the warnings of cameras that fall behind.
void countWaiting(Loop& l, double t) {
  long long waiting = 0;
  bool any = false;
  for (const auto& [name, c] : l.cameras) {
    if (c.waiting >= 0) {
      waiting += c.waiting;
      any = true;
    }
  }
  l.progress.waiting = any ? waiting : -1;
  if (t - l.countedAt < l.s.rescan) return;
  l.countedAt = t;
  watchUnwatched(l);
  const auto counts = countCameras(l.s.root);
  noteCounts(l, counts);
  PassContext passes{.failing = {}, .allBusy = t - l.workerIdleAt >= kBusyFor, .jobs = l.jobs};
  for (const auto& [name, c] : l.cameras) {
    if (c.lastFailed && !name.empty()) passes.failing.push_back(joinPath(l.s.root, name));
  }
  for (const BehindLine& line : watchCameras(l.behind, counts, t, passes)) {
    l.say.write(line.text, line.warning ? Priority::warning : Priority::info);
  }
}

void stopAll(Loop& l, double t) {
  l.stopping = true;
  for (RunningPass& p : l.running) interruptPass(p, t, true);
  // A keep-aside is a move: killed, it leaves its file whole where it was.
  for (KeepAside& k : l.keeping) (void)signalChild(k.child, SIGKILL);
}

// What the loop waits on: every pass and keep-aside, and beside them the stop signals and the
// tree's watches (the signalfd's slot in `stop`).
ChildSet loopSet(Loop& l, int& stop) {
  ChildSet set;
  for (RunningPass& p : l.running) set.children.push_back(&p.child);
  for (KeepAside& k : l.keeping) set.children.push_back(&k.child);
  stop = addOwn(set, l.signalFd.get());
  (void)addOwn(set, l.watch.fd.get());  // read by takeInChanges, whatever the wait saw
  return set;
}

// Takes in what the passes and keep-asides have done; those that have ended are followed up.
void takeInAll(Loop& l, double t) {
  for (size_t i = 0; i < l.running.size();) {
    RunningPass& p = l.running[i];
    takeIn(p, l.s, l.say, t);
    if (!ended(p)) {
      ++i;
      continue;
    }
    PassOutcome out = finishPass(p, l.s, l.say);
    l.running.erase(l.running.begin() + static_cast<long>(i));
    afterPass(l, out, t);
  }
  for (size_t i = 0; i < l.keeping.size();) {
    KeepAside& k = l.keeping[i];
    if (!keepAsideOver(k)) {
      ++i;
      continue;
    }
    afterKeepAside(l, k, t);
    l.keeping.erase(l.keeping.begin() + static_cast<long>(i));
  }
}

// Before the wait: the cameras listed, pruning's slice, the passes handed out. How long the
// loop may then wait.
double beforeWait(Loop& l, double t) {
  if (l.stopping) return nextLook(l, t) - t;
  listCameras(l, t);
  // Pruning gets a slice before the passes are handed out, as long as it has work.
  const bool held = copyCannotFit(l);
  if (!held) {
    wantPruning(l, t);
    pruneSlice(l, kPruneSlice);
  }
  dispatch(l, now());
  return l.pruning.job.active && !held ? 0 : nextLook(l, now()) - now();
}

// Passes until asked to stop (0) or a tree that appeared read-only asks for a new start (75).
int runLoop(Loop& l) {
  for (;;) {
    double t = now();
    if (!l.stopping && treeAppeared(l)) {
      l.endStatus = kRestartStatus;
      stopAll(l, t);
    }
    if (l.stopping && l.running.empty() && l.keeping.empty()) return l.endStatus;
    const double wait = std::max(0.0, beforeWait(l, t));
    int stop = -1;
    ChildSet set = loopSet(l, stop);
    // A wait that fails is only an earlier look: the next round waits again.
    (void)waitChildren(set, wait);
    t = now();
    pingIfDue(l.notifier, t);
    if (ownReady(set, stop)) {
      signalfd_siginfo info;
      while (::read(l.signalFd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      }
      if (!l.stopping) stopAll(l, t);
    }
    takeInAll(l, t);
    takeInChanges(l);
    countWaiting(l, t);
    if (t - l.statusAt >= kStatusEvery) {
      l.statusAt = t;
      notify(l.notifier, "STATUS=" + l.progress.status());
    }
  }
}

}  // namespace
}  // namespace camsweep

int main(int argc, char** argv) {
  using namespace camsweep;
  Settings s;
  // Where standard output or error refuses a line, the exit status still tells.
  const Result<Parsed> parsed = parseArgs(argc, argv, loopEnvironment(), s);
  if (!parsed) {
    Output{.journal = stderrIsJournal()}.write(usageError(parsed.error()), Priority::error);
    return kUsageStatus;
  }
  switch (*parsed) {
    case Parsed::help:
      (void)writeAll(STDOUT_FILENO, kLoopHelp);
      return 0;
    case Parsed::version:
      (void)writeAll(STDOUT_FILENO, "camsweep-loop " CAMSWEEP_VERSION "\n");
      return 0;
    case Parsed::run:
      break;
  }
  const std::string windowsFile = s.windows;
  if (s.dryRun) return dryRun(s, windowsFile);
  auto signalFd = setUpProcess();
  if (!signalFd) {
    Output{.journal = stderrIsJournal()}.write("camsweep-loop: " + signalFd.error().text + "\n",
                                               Priority::error);
    return 1;
  }
  const int cpus = usableCpus();
  const int jobs = s.jobs > 0 ? s.jobs : cpus;
  Loop l{
      .s = s,
      .signalFd = std::move(*signalFd),
      .camsweep = camsweepPath(),
      .engine = s.engine ? enginePath() : "",
      .windowsFile = windowsFile,
      .say = Output{.journal = stderrIsJournal()},
      .notifier = openNotifier(now()),
      .progress = Progress(s.root, realTime().tv_sec),
      .movementTree = pathInTree(s.root),
      .jobs = jobs,
      .cpus = cpus,
      .shareThreads = std::getenv("MAGICK_THREAD_LIMIT") == nullptr,
      .passEnv = {"CAMSWEEP_CONFINED=1", "CAMSWEEP_KEEP_BOTH=1", "CAMSWEEP_LOCK_FILE=" + s.lockFile,
                  std::string(kLargestVariable) + "=" + std::to_string(s.largestChunk)}};
  l.workerIdleAt = now();
  warnLockFileMode(s.lockFile, l.say);
  // The first listing looks at every camera folder: the rescan comes one interval later.
  l.countedAt = now();
  l.watch = openTreeWatch(l.s.root);
  LoopRegistration registered = registerLoop(l.say, s.root, windowsFile, s.lockFile);
  if (!l.engine.empty()) {
    l.slotsFile = makeSlots(l.say, runtimeFolder(), s.root, std::min(l.cpus, long{kMostSlots}));
  }
  notify(l.notifier, "READY=1");
  for (const std::string& tree : {l.s.root, l.movementTree}) {
    if (::access(tree.c_str(), F_OK) != 0) l.missing.push_back(tree);
  }
  const int status = runLoop(l);
  withdrawRegistration(registered);
  removeSlots(l.slotsFile);
  if (status == 0) notify(l.notifier, "STOPPING=1");
  return status;
}
