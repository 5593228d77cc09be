// camsweep-loop: runs camsweep over one recording tree pass after pass, for a service.
//
// A pass deletes at most one chunk, so passes must come back to back while there is work:
// the next pass starts as soon as one has logged a move or a deletion. A pass with nothing to
// do is followed by a pause (--idle), so an idle box costs little and logs nothing. A failing
// pass is tried again after --retry, and its failure report is passed on at most once per
// --report-every, so a damaged chunk does not fill the journal. A pass that runs longer than
// --pass-timeout is interrupted (camsweep kills its tool and reports), then killed.
//
//   camsweep-loop [--idle=SEC] [--retry=SEC] [--report-every=SEC] [--pass-timeout=SEC]
//                 [--set-aside-after=SEC] [--windows=FILE] [--keep-free=PERCENT]
//                 [--keep-recent=SEC] [--keep-days=N] ROOT
//
// With --windows (or CAMSWEEP_WINDOWS in its environment), the passes keep each camera's
// movement window in FILE, so that the chunks dated less than 3 minutes after a movement are
// saved however the passes fall; a FILE that does not parse is kept aside as FILE.bad.
//
// With --keep-free (or --keep-days), the oldest saved chunks of the movement tree are pruned
// before the passes when its file system's free space is below the floor (or when they are
// older), and at once when a pass fails for lack of space there; see loop/prune.h.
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
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/clock.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/path.h"
#include "loop/behind.h"
#include "loop/keep.h"
#include "loop/pass.h"
#include "loop/progress.h"
#include "loop/prune.h"
#include "loop/service.h"
#include "loop/setaside.h"
#include "loop/settings.h"

namespace camsweep {
namespace {

constexpr int kUsageStatus = 2;
// Ended so that the service manager starts the loop again (EX_TEMPFAIL).
constexpr int kRestartStatus = 75;
// How often the chunks waiting are counted, and how long passes must have come back to back
// for a camera's growth to be put down to too much work.
constexpr double kCountEvery = 60;
constexpr double kBackToBack = 600;
// The longest slice of pruning between two looks at the passes, and how often the chunks older
// than --keep-days are looked for.
constexpr double kPruneSlice = 0.5;
constexpr double kAgeEvery = 3600;

double now() {
  return monotonicSeconds();
}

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

// A tree that was missing when the loop started, and has appeared since: under a service's
// sandbox it appears read-only, and only a new start binds it writable. True when the loop
// should end so that the service manager starts it again.
bool treeAppeared(std::vector<std::string>& missing, const Output& say) {
  for (auto it = missing.begin(); it != missing.end();) {
    if (::access(it->c_str(), F_OK) != 0) {
      ++it;
      continue;
    }
    if (!writable(*it)) {
      say.write("camsweep-loop: " + escapeControls(*it) +
                    " has appeared, read-only in this sandbox; ending to be started again\n",
                Priority::warning);
      return true;
    }
    it = missing.erase(it);
  }
  return false;
}

// Waits `seconds`, pinging the watchdog, or until the loop is asked to stop; true when asked.
bool pause(double seconds, int signalFd, Notifier& notifier) {
  const double until = now() + seconds;
  struct pollfd fd = {signalFd, POLLIN, 0};
  for (;;) {
    const double t = now();
    if (t >= until) return false;
    struct timespec wait = toTimespec(std::min(until - t, untilPing(notifier, t)));
    int ready = ::ppoll(&fd, 1, &wait, nullptr);
    pingIfDue(notifier, now());
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 0) return ready > 0;
  }
}

// Whether a stop has been asked for, without waiting.
bool stopAsked(int signalFd) {
  struct pollfd fd = {signalFd, POLLIN, 0};
  struct timespec zero {};
  return ::ppoll(&fd, 1, &zero, nullptr) > 0;
}

// Pruning's part in the loop: its job, and when the chunks older than --keep-days were last
// looked for.
struct Pruning {
  PruneJob job;
  double agedAt = -1e18;
};

// Before a pass: prune when the movement tree's free space is below the floor, and once an hour
// the chunks older than --keep-days.
void wantPruning(Pruning& p, const PruneSettings& s, const std::string& movementRoot) {
  if (s.keepFree > 0) {
    const double free = s.freeOf(movementRoot);
    if (free >= 0 && free < s.keepFree) wantFree(p.job, s.keepFree + 1);
  }
  if (s.keepDays > 0 && now() - p.agedAt >= kAgeEvery) {
    p.agedAt = now();
    wantOlderThan(p.job, ::time(nullptr) - static_cast<time_t>(s.keepDays) * 86400);
  }
}

// After a pass that failed for lack of space in the movement tree: prune at once up to the
// floor plus one point. True when that is to be done.
bool pruneForSpace(Pruning& p, const PruneSettings& s, const std::string& report,
                   const std::string& movementRoot) {
  if (s.keepFree <= 0 || !lacksSpaceIn(report, movementRoot)) return false;
  const double free = s.freeOf(movementRoot);
  if (free < 0 || free >= s.keepFree + 1) return false;
  wantFree(p.job, s.keepFree + 1);
  return true;
}

// Spends up to `seconds` on slices of pruning while it has work, pinging the watchdog between
// them; true when asked to stop.
bool pruneFor(double seconds, Pruning& p, const Settings& s, const std::string& movementRoot,
              int signalFd, Notifier& notifier, const Output& say) {
  const double until = now() + seconds;
  const PruneSay pruneSay = [&](const std::string& line, bool warning) {
    say.write(line, warning ? Priority::warning : Priority::info);
  };
  while (p.job.active && now() < until) {
    stepPrune(p.job, s.prune, movementRoot, s.root, std::min(kPruneSlice, until - now()), pruneSay);
    pingIfDue(notifier, now());
    if (stopAsked(signalFd)) return true;
  }
  return false;
}

// Everything the loop keeps from one pass to the next.
struct Loop {
  Settings s;
  Fd signalFd;
  std::string camsweep;
  std::string windowsFile;
  Output say;
  Notifier notifier;
  Progress progress;
  // The trees that are not there yet: the service starts without them and reports them as any
  // failing pass, and comes back by itself once they appear.
  std::vector<std::string> missing{};
  double lastReport = -1e18;
  bool lastFailed = false;
  BehindWatch behind{};
  SetAsideWatch unreadable{};
  PassContext passes{};
  double countedAt = -1e18;
  double idleAt = 0;
  Pruning pruning{};
};

// What comes after a pass: a pause of `wait` seconds (spent pruning when there is pruning to
// do), cut short once pruning is done when `untilPruned`.
struct Next {
  double wait = 0;
  bool untilPruned = false;
};

// The passes get CAMSWEEP_WINDOWS when --windows names a file; SIGTERM (systemctl stop), SIGINT
// and SIGHUP (a terminal that went away) end the loop after the pass under way has been
// interrupted: they are blocked, and read from the returned descriptor, so that no handler runs.
Result<Fd> setUpProcess(const Settings& s) {
  // An ignored SIGCHLD, inherited across exec, would make the kernel reap the passes itself.
  if (::signal(SIGCHLD, SIG_DFL) == SIG_ERR) return fail(errorf("signal: %w", sysError(errno)));
  if (!s.windows.empty() && ::setenv("CAMSWEEP_WINDOWS", s.windows.c_str(), 1) != 0) {
    return fail(errorf("setenv: %w", sysError(errno)));
  }
  const sigset_t stop = signalSet({SIGTERM, SIGINT, SIGHUP});
  if (sigprocmask(SIG_BLOCK, &stop, nullptr) != 0) {
    return fail(errorf("sigprocmask: %w", sysError(errno)));
  }
  Fd signalFd(::signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!signalFd.valid()) return fail(errorf("signalfd: %w", sysError(errno)));
  return signalFd;
}

// A pass that failed: its report passed on at most once per --report-every; a file whose
// content keeps failing the passes kept aside, so that they get past it; a movement tree out
// of space pruned at once, the pass tried again once it is.
Next afterFailure(Loop& l, const PassOutcome& pass) {
  Next next{.wait = l.s.retry};
  if (now() - l.lastReport >= l.s.reportEvery) {
    l.say.write(pass.held, Priority::info);
    l.say.write(pass.report, Priority::error);
    l.lastReport = now();
  }
  l.progress.failed(pass.report, pass.moves, pass.deletions);
  l.passes.failingCamera = reportField(pass.report, "camera:    ");
  auto blamed = blamedFile(pass.report);
  if (!blamed || l.s.setAsideAfter <= 0) {
    l.unreadable = SetAsideWatch{};
  } else if (!isNewestChunk(blamed->path) &&
             dueForSetAside(l.unreadable, *blamed, now(), l.s.setAsideAfter) &&
             keepAside(*blamed, l.s.root, l.say)) {
    l.unreadable = SetAsideWatch{};
    l.progress.keptUnreadable++;
    next.wait = 0;
  }
  next.untilPruned = pruneForSpace(l.pruning, l.s.prune, pass.report, l.progress.movementRoot);
  l.lastFailed = true;
  return next;
}

Next afterPass(Loop& l, const PassOutcome& pass) {
  if (pass.status != 0 && keepBadWindowsAside(pass, l.windowsFile, l.say)) return {};
  if (pass.status != 0) return afterFailure(l, pass);
  l.say.write(pass.held, Priority::info);
  l.lastFailed = false;
  l.passes.failingCamera.clear();
  l.progress.count(pass.moves, pass.deletions);
  return {.wait = pass.acted ? 0 : l.s.idle};
}

// The chunks waiting, a count and no tools, at most once a minute; the warnings of cameras
// that fall behind.
void countWaiting(Loop& l) {
  if (now() - l.countedAt < kCountEvery) return;
  l.countedAt = now();
  const auto counts = countCameras(l.s.root);
  l.progress.waiting = 0;
  for (const auto& [cam, c] : counts) l.progress.waiting += c.waiting;
  l.passes.backToBack = l.countedAt - l.idleAt >= kBackToBack;
  for (const BehindLine& line : watchCameras(l.behind, counts, l.countedAt, l.passes)) {
    l.say.write(line.text, line.warning ? Priority::warning : Priority::info);
  }
}

// Passes, one after the other, until asked to stop (0) or a tree that appeared read-only asks
// for a new start (75).
int runLoop(Loop& l) {
  for (;;) {
    if (treeAppeared(l.missing, l.say)) return kRestartStatus;
    // Pruning gets a slice before each pass, and the pauses between them.
    wantPruning(l.pruning, l.s.prune, l.progress.movementRoot);
    if (pruneFor(kPruneSlice, l.pruning, l.s, l.progress.movementRoot, l.signalFd.get(), l.notifier,
                 l.say)) {
      return 0;
    }
    const PassOutcome pass =
        runPass(l.camsweep, l.s, l.signalFd.get(), l.lastFailed, l.notifier, l.say);
    if (pass.stopping) return 0;
    const Next next = afterPass(l, pass);
    if (next.wait > 0) l.idleAt = now();
    countWaiting(l);
    l.progress.pruned = l.pruning.job.pruned;
    notify(l.notifier, "STATUS=" + l.progress.status());
    const double pauseEnds = now() + next.wait;
    if (pruneFor(next.wait, l.pruning, l.s, l.progress.movementRoot, l.signalFd.get(), l.notifier,
                 l.say)) {
      return 0;
    }
    if (next.untilPruned) continue;
    if (next.wait > 0 && pause(pauseEnds - now(), l.signalFd.get(), l.notifier)) return 0;
  }
}

}  // namespace
}  // namespace camsweep

int main(int argc, char** argv) {
  using namespace camsweep;
  Settings s;
  // Where standard error refuses a line, the exit status still tells.
  if (!parseArgs(argc, argv, s)) {
    (void)writeAll(STDERR_FILENO, kLoopUsage);
    return kUsageStatus;
  }
  auto signalFd = setUpProcess(s);
  if (!signalFd) {
    (void)writeAll(STDERR_FILENO, "camsweep-loop: " + signalFd.error().text + "\n");
    return 1;
  }
  const char* windows = std::getenv("CAMSWEEP_WINDOWS");
  Loop l{.s = s,
         .signalFd = std::move(*signalFd),
         .camsweep = camsweepPath(),
         .windowsFile = windows != nullptr ? windows : "",
         .say = Output{.journal = stderrIsJournal()},
         .notifier = openNotifier(now()),
         .progress = Progress(s.root),
         .idleAt = now()};
  notify(l.notifier, "READY=1");
  for (const std::string& tree : {l.s.root, l.progress.movementRoot}) {
    if (::access(tree.c_str(), F_OK) != 0) l.missing.push_back(tree);
  }
  const int status = runLoop(l);
  if (status == 0) notify(l.notifier, "STOPPING=1");
  return status;
}
