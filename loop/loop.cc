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
// per --report-every for its camera; one camera's trouble (a damaged upload, permissions, a tool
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
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/path.h"
#include "loop/behind.h"
#include "loop/cpus.h"
#include "loop/dryrun.h"
#include "loop/held.h"
#include "loop/keep.h"
#include "loop/output.h"
#include "loop/pass.h"
#include "loop/progress.h"
#include "loop/prune.h"
#include "loop/register.h"
#include "loop/room.h"
#include "loop/schedule.h"
#include "loop/service.h"
#include "loop/setaside.h"
#include "loop/settings.h"
#include "loop/space.h"
#include "loop/state.h"
#include "loop/watch.h"
#include "sweep/damaged.h"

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
// How often a warning of the same kind is said at most.
constexpr double kWarnEvery = 3600;
// How often the status is sent.
constexpr double kStatusEvery = 1;
// The most tests a pass runs ahead (camsweep's own bound), and the shortest --pass-timeout that
// leaves room for such a pass: its passes follow one another for up to 30 s, and the last may
// take as long again.
constexpr long kMostAhead = 64;
constexpr double kAheadTimeout = 60;
// A windows file that can be neither read nor kept aside is left unused this long.
constexpr double kWindowsOffFor = 3600;

struct timespec toTimespec(double seconds) {
  if (seconds < 0) seconds = 0;
  auto whole = static_cast<time_t>(seconds);
  return {whole, static_cast<long>((seconds - static_cast<double>(whole)) * 1e9)};
}

// camsweep beside this program.
std::string camsweepPath() {
  std::string self(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  if (n <= 0) return "/usr/bin/camsweep";
  self.resize(static_cast<size_t>(n));
  return joinPath(dirName(self), "camsweep");
}

// Whether `path` can be written here: false for a folder that is missing, or that shows up
// read-only because it appeared after the service's sandbox was made.
bool writable(const std::string& path) {
  return ::access(path.c_str(), W_OK) == 0 || errno != EROFS;
}

// SIGTERM (systemctl stop), SIGINT and SIGHUP (a terminal that went away) end the loop after the
// passes under way have been interrupted: they are blocked, and read from the returned
// descriptor, so that no handler runs.
Result<Fd> setUpProcess() {
  // An ignored SIGCHLD, inherited across exec, would make the kernel reap the passes itself.
  if (::signal(SIGCHLD, SIG_DFL) == SIG_ERR) return fail(errorf("signal: %w", sysError(errno)));
  const sigset_t stop = signalSet({SIGTERM, SIGINT, SIGHUP});
  if (sigprocmask(SIG_BLOCK, &stop, nullptr) != 0) {
    return fail(errorf("sigprocmask: %w", sysError(errno)));
  }
  Fd signalFd(::signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!signalFd.valid()) return fail(errorf("signalfd: %w", sysError(errno)));
  return signalFd;
}

// A tree that was missing when the loop started, and has appeared since: under a service's
// sandbox it appears read-only, and only a new start binds it writable. True when the loop
// should end so that the service manager starts it again.
bool treeAppeared(Loop& l) {
  if (l.missing.empty() || now() - l.missingAt < kListEvery) return false;
  l.missingAt = now();
  for (auto it = l.missing.begin(); it != l.missing.end();) {
    if (::access(it->c_str(), F_OK) != 0) {
      ++it;
      continue;
    }
    if (!writable(*it)) {
      l.say.write("camsweep-loop: " + escapeControls(*it) +
                      " has appeared, read-only in this sandbox; ending to be started again\n",
                  Priority::warning);
      return true;
    }
    it = l.missing.erase(it);
  }
  return false;
}

}  // namespace

// The passes' environment beyond the loop's own: the windows file (unless it is left unused
// for now), chunks kept within the recording tree, and ImageMagick's threads shared out among
// the passes that may run at once: as many as there are workers, or cameras with work where
// there are fewer (one camera alone gets every CPU for its tools).
std::vector<std::string> passEnv(const Loop& l, double t) {
  std::vector<std::string> env = l.passEnv;
  const bool windows = !l.windowsFile.empty() && t >= l.windowsOffUntil;
  env.push_back(std::string(kWindowsVariable) + "=" + (windows ? l.windowsFile : ""));
  // A camera has work when it holds a pair beside its newest chunk, or is not listed yet.
  const long withWork = std::count_if(l.cameras.begin(), l.cameras.end(), [](const auto& c) {
    return c.second.listed && (c.second.waiting < 0 || c.second.waiting > 2);
  });
  const long atOnce = std::max(1L, std::min(static_cast<long>(l.jobs), withWork));
  const long share = std::max(1L, l.cpus / atOnce);
  // Fewer cameras with work than CPUs: each pass runs the tests of the pairs ahead side by side
  // (the tools scale with the pairs far better than with ImageMagick's threads).
  const bool ahead = share > 1 && l.s.ahead && l.s.passTimeout >= kAheadTimeout;
  // Set either way, so that the loop's own environment does not decide.
  env.push_back("CAMSWEEP_AHEAD=" + std::to_string(ahead ? std::min(share, kMostAhead) : 0));
  if (l.shareThreads) {
    env.push_back("MAGICK_THREAD_LIMIT=" + std::to_string(ahead ? 1 : share));
  }
  return env;
}

namespace {

// A windows file that a pass could not read as a whole: kept aside, or, where that cannot be
// done, left unused for an hour, so that it never stops the sweep. True when the passes may go
// on at once.
bool windowsTrouble(Loop& l, const PassFailure& f, double t) {
  if (f.file != l.windowsFile || l.windowsFile.empty()) return false;
  const std::string head = "read windows " + escapeControls(l.windowsFile) + ": ";
  // Only a file that cannot be read; one that cannot be written is the box's trouble.
  if (!f.text.starts_with(head)) return false;
  if (keepWindowsAside(l.windowsFile, f.text.substr(head.size()), l.say)) return true;
  l.windowsOffUntil = t + kWindowsOffFor;
  l.say.write("camsweep-loop: the passes go on without the windows in " +
                  escapeControls(l.windowsFile) + " for an hour\n",
              Priority::warning);
  return true;
}

// The file the pass blames for its content (or a link out of the tree, or a damaged upload):
// kept aside once the same failure has lasted --set-aside-after on an unchanged file; never a
// camera's newest chunk.
void maybeKeepAside(Loop& l, const std::string& name, CameraState& c, const PassFailure& f,
                    double t) {
  // A chunk whose test keeps running past --pass-timeout is one the tools cannot read either.
  const bool hangs = c.timedOut && f.kind == FailureKind::interrupt;
  const bool ofContent = f.kind == FailureKind::content || f.kind == FailureKind::link ||
                         f.kind == FailureKind::damaged || hangs;
  if (!ofContent || f.file.empty() || l.s.setAsideAfter <= 0 || name.empty()) {
    c.unreadable = SetAsideWatch{};
    return;
  }
  const Unreadable u{.path = f.file,
                     .reason = hangs ? "its " + f.step + " ran past the pass timeout"
                                     : f.text.substr(0, f.text.find('\n'))};
  if (isNewestChunk(u.path) || !dueForSetAside(c.unreadable, u, t, l.s.setAsideAfter)) return;
  KeepRequest req{.root = l.s.root,
                  .camera = name,
                  .file = u,
                  .windows = t >= l.windowsOffUntil ? l.windowsFile : "",
                  .lockFile = l.s.lockFile,
                  .movement = std::nullopt};
  if (c.lastMovement && c.lastMovement->successor == u.path) req.movement = c.lastMovement;
  auto started = startKeepAside(std::move(req), l.say);
  if (!started) {
    l.say.write("camsweep-loop: cannot keep " + escapeControls(u.path) +
                    " aside: " + started.error().text + "\n",
                Priority::warning);
    return;
  }
  c.running = true;
  c.keepsDamaged = f.kind == FailureKind::damaged;
  l.keeping.push_back(std::move(*started));
}

// After a pass that ended well: its camera judged, or held by another pass (one run by hand,
// another loop), which is tried again later and warned about once it has lasted.
void afterCleanPass(Loop& l, const PassOutcome& pass, CameraState& c, bool acted, double t) {
  const PassRecord& r = pass.rec;
  const bool busy = std::any_of(r.busy.begin(), r.busy.end(),
                                [&](const std::string& b) { return baseName(b) == pass.camera; });
  if (!busy) {
    c.judged = true;
    c.busySince = -1;
  } else {
    if (c.busySince < 0) c.busySince = t;
    (void)warnHeld(l.say, joinPath(l.s.root, pass.camera), c.busySince, c.busyWarnedAt, t,
                   l.s.warnBusy);  // said or not, the camera is tried again
  }
  c.lastFailed = false;
  c.unreadable = SetAsideWatch{};
  c.space = SpaceWatch{};
  c.readyAt = t + (acted ? 0 : l.s.idle);
  lookAfterPass(l, pass.camera, r, acted);
}

// What comes after a pass: the counts, the next pass of its camera, and, after a failure, its
// report (at most once per --report-every for the camera) and what the failure asks for.
void afterPass(Loop& l, PassOutcome& pass, double t) {
  CameraState& c = l.cameras[pass.camera];
  c.running = false;
  noteTimeout(l, pass, c, t);
  const PassRecord& r = pass.rec;
  l.progress.count(static_cast<long long>(r.moved.size()),
                   static_cast<long long>(r.deleted.size()));
  const bool acted = !r.moved.empty() || !r.deleted.empty();
  if (acted) l.settledAt = t;
  for (const auto& [cam, chunks] : r.waiting) l.cameras[baseName(cam)].waiting = chunks;
  if (!r.movements.empty()) c.lastMovement = r.movements.back();
  if (r.skippedWindows > 0 && t - l.skippedWarnedAt >= kWarnEvery) {
    l.skippedWarnedAt = t;
    l.say.write("camsweep-loop: " + std::to_string(r.skippedWindows) +
                    " lines of the movement windows in " + escapeControls(r.skippedWindowsFile) +
                    " cannot be read and are left out (line " + std::to_string(r.skippedLine) +
                    ": " + r.skippedWhy + "); each costs its camera its window\n",
                Priority::warning);
  }
  if (pass.status == 0) {
    afterCleanPass(l, pass, c, acted, t);
    return;
  }
  if (pass.endedByStop) {
    l.say.write(pass.unconfirmed, Priority::info);
    return;
  }
  const PassFailure f =
      r.failure.value_or(PassFailure{.kind = FailureKind::other,
                                     .step = "",
                                     .file = "",
                                     .text = pass.report.substr(7, pass.report.find('\n') - 7)});
  // A windows file that cannot be read is kept aside, with its own warning, and the pass made
  // again at once.
  if (f.kind == FailureKind::windows && windowsTrouble(l, f, t)) {
    c.readyAt = t;
    return;
  }
  c.lastFailed = true;
  c.readyAt = t + l.s.retry;
  if (t - c.lastReport >= l.s.reportEvery) {
    l.say.write(pass.unconfirmed, Priority::info);
    l.say.write(pass.report, Priority::error);
    c.lastReport = t;
  }
  l.progress.failed(f.text);
  const std::string& tree = l.progress.movementRoot;
  const RoomDecision room =
      decideRoom(c.space, f, r.unmoved, tree, spaceOf(tree), l.s.prune, l.pruning.job);
  if (!room.warning.empty()) l.say.write(room.warning, Priority::warning);
  maybeKeepAside(l, pass.camera, c, room.keepAside.value_or(f), t);
  if (room.prune) {
    // Room for what a pass saves: pruned at once, and the pass tried again once it is done.
    l.settledAt = t;
    wantFree(l.pruning.job, room.freeShare);
    if (l.pruning.job.active) c.waitsForSpace = true;
    // No round could start (only recent chunks were left at the last walk): none was made.
    if (!l.pruning.job.active) c.space.pruned = false;
  } else if (room.keepAside) {
    // Only the keep-aside gets past it: each pass until then copies it in vain.
    c.readyAt = t + std::max(l.s.retry, l.s.setAsideAfter);
  }
}

// Whether a pass or keep-aside is under way over a camera with a chunk that cannot fit, or a
// damaged upload is being kept aside: such a copy may fill the movement tree for a moment, and
// pruning then would feed it.
bool copyCannotFit(const Loop& l) {
  return std::any_of(l.cameras.begin(), l.cameras.end(), [](const auto& c) {
    return c.second.running && (c.second.space.gaveUp || c.second.keepsDamaged);
  });
}

void afterKeepAside(Loop& l, KeepAside& k, double t) {
  CameraState& c = l.cameras[k.req.camera];
  c.running = false;
  c.keepsDamaged = false;
  switch (finishKeepAside(k)) {
    case Kept::kept:
      ++l.progress.keptUnreadable;
      c.unreadable = SetAsideWatch{};
      c.readyAt = 0;
      break;
    case Kept::busy:
      // Another pass holds the camera: the next failure tries again.
      break;
    case Kept::failed:
      // Tried again after another --set-aside-after of the same failure, and said at the rate
      // of the reports.
      c.unreadable = SetAsideWatch{};
      // One ended by the stop has failed at nothing: the file stays whole where it was.
      if (!l.stopping && t - c.keepFailedWarnedAt >= l.s.reportEvery) {
        c.keepFailedWarnedAt = t;
        l.say.write("camsweep-loop: cannot keep " + escapeControls(k.req.file.path) +
                        " aside: " + k.failure + "\n",
                    Priority::warning);
      }
      break;
  }
}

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
  for (KeepAside& k : l.keeping) (void)signalChild(k.w, SIGKILL);
}

// What the loop waits on: the stop signals, the tree's watches, and every pass's and
// keep-aside's descriptors. True when one of them must be looked at again within 5 ms (no
// pidfd).
bool pollSet(const Loop& l, std::vector<struct pollfd>& fds) {
  fds.clear();
  fds.push_back({l.signalFd.get(), POLLIN, 0});
  if (l.watch.fd.valid()) fds.push_back({l.watch.fd.get(), POLLIN, 0});
  bool polling = false;
  for (const RunningPass& p : l.running) {
    addPollFds(p, fds);
    polling = polling || needsPolling(p);
  }
  for (const KeepAside& k : l.keeping) {
    addPollFds(k.w, fds);
    polling = polling || needsPolling(k.w);
  }
  return polling;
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
    (void)takeInNow(k.w, k.failure);  // a wait that fails is seen as its end below
    if (!k.w.ended && !k.w.reaped) {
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
  std::vector<struct pollfd> fds;
  for (;;) {
    double t = now();
    if (!l.stopping && treeAppeared(l)) {
      l.endStatus = kRestartStatus;
      stopAll(l, t);
    }
    if (l.stopping && l.running.empty() && l.keeping.empty()) return l.endStatus;
    double wait = beforeWait(l, t);
    if (pollSet(l, fds)) wait = std::min(wait, 0.005);
    struct timespec timeout = toTimespec(wait);
    (void)::ppoll(fds.data(), fds.size(), &timeout, nullptr);  // EINTR: only an earlier look
    t = now();
    pingIfDue(l.notifier, t);
    if ((fds[0].revents & POLLIN) != 0) {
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
    (void)writeAll(STDERR_FILENO, "camsweep-loop: " + signalFd.error().text + "\n");
    return 1;
  }
  const int cpus = usableCpus();
  const int jobs = s.jobs > 0 ? s.jobs : cpus;
  Loop l{
      .s = s,
      .signalFd = std::move(*signalFd),
      .camsweep = camsweepPath(),
      .windowsFile = windowsFile,
      .say = Output{.journal = stderrIsJournal()},
      .notifier = openNotifier(now()),
      .progress = Progress(s.root, realTime().tv_sec),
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
  notify(l.notifier, "READY=1");
  for (const std::string& tree : {l.s.root, l.progress.movementRoot}) {
    if (::access(tree.c_str(), F_OK) != 0) l.missing.push_back(tree);
  }
  const int status = runLoop(l);
  withdrawRegistration(registered);
  if (status == 0) notify(l.notifier, "STOPPING=1");
  return status;
}
