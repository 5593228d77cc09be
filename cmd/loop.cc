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
// older), and at once when a pass fails for lack of space there; see cmd/prune.h.
//
// camsweep is the one installed beside this program. Its log lines go to standard error as
// they come, one write a line.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/log.h"
#include "base/path.h"
#include "base/run.h"
#include "cmd/behind.h"
#include "cmd/progress.h"
#include "cmd/prune.h"
#include "cmd/service.h"
#include "cmd/setaside.h"
#include "store/move.h"

namespace camsweep {
namespace {

constexpr int kUsageStatus = 2;
// Ended so that the service manager starts the loop again (EX_TEMPFAIL).
constexpr int kRestartStatus = 75;
// How often the chunks waiting are counted, and how long passes must have come back to back
// for a camera's growth to be put down to too much work.
constexpr double kCountEvery = 60;
constexpr double kBackToBack = 600;
// How long an interrupted pass has to end before it is killed: after a pass timeout, and after
// a stop, which lets the move under way finish (within the units' TimeoutStopSec=30s).
constexpr double kKillGraceSeconds = 10;
constexpr double kStopGraceSeconds = 25;
// The longest slice of pruning between two looks at the passes, and how often the chunks older
// than --keep-days are looked for.
constexpr double kPruneSlice = 0.5;
constexpr double kAgeEvery = 3600;

struct Settings {
  double idle = 1;
  double retry = 5;
  double reportEvery = 60;
  double passTimeout = 600;
  // How long the same failure of a file's content must last before the file is kept aside;
  // 0: never.
  double setAsideAfter = 120;
  // Where camsweep keeps the movement windows between passes (CAMSWEEP_WINDOWS); empty: as
  // the environment says.
  std::string windows;
  PruneSettings prune;
  std::string root;
};

struct PassOutcome {
  int status = 0;         // camsweep's exit status, or 128 + the signal that ended it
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

// What the loop writes to standard error, and how: with journal priorities where it is the
// journal.
struct Output {
  bool journal = false;
  void write(std::string_view text, Priority p) const {
    (void)writeAll(STDERR_FILENO, withPriority(text, p, journal));
  }
};

double now() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct timespec toTimespec(double seconds) {
  if (seconds < 0) seconds = 0;
  auto whole = static_cast<time_t>(seconds);
  return {whole, static_cast<long>((seconds - static_cast<double>(whole)) * 1e9)};
}

// Durations are finite and at most 30 days: a longer one is a mistake, and one beyond the
// clock's range would break the waits.
constexpr double kMaxSeconds = 30.0 * 24 * 3600;

bool parseSeconds(std::string_view text, double& out) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if (!std::isfinite(v) || v < 0 || v > kMaxSeconds) return false;
  out = v;
  return true;
}

// A share of the file system, in percent: below 100, so that one more point can be reached.
bool parsePercent(std::string_view text, double& out) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if (!std::isfinite(v) || v < 0 || v >= 100) return false;
  out = v;
  return true;
}

// A whole number of days, at most a hundred years.
bool parseDays(std::string_view text, long& out) {
  long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0 || v > 36500) return false;
  out = v;
  return true;
}

bool parseArgs(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    const struct {
      std::string_view flag;
      double* value;
    } flags[] = {{"--idle=", &s.idle},
                 {"--retry=", &s.retry},
                 {"--report-every=", &s.reportEvery},
                 {"--pass-timeout=", &s.passTimeout},
                 {"--set-aside-after=", &s.setAsideAfter},
                 {"--keep-recent=", &s.prune.keepRecent}};
    bool matched = false;
    for (const auto& f : flags) {
      if (a.starts_with(f.flag)) {
        if (!parseSeconds(a.substr(f.flag.size()), *f.value)) return false;
        matched = true;
      }
    }
    if (matched) continue;
    if (a.starts_with("--keep-free=")) {
      if (!parsePercent(a.substr(std::string_view("--keep-free=").size()), s.prune.keepFree)) {
        return false;
      }
      continue;
    }
    if (a.starts_with("--keep-days=")) {
      if (!parseDays(a.substr(std::string_view("--keep-days=").size()), s.prune.keepDays)) {
        return false;
      }
      continue;
    }
    if (a.starts_with("--windows=")) {
      s.windows = a.substr(std::string_view("--windows=").size());
      if (s.windows.empty()) return false;
      continue;
    }
    if (a.starts_with("-") || !s.root.empty()) return false;
    s.root = a;
  }
  return !s.root.empty() && s.passTimeout > 0;
}

// camsweep beside this program.
std::string camsweepPath() {
  std::string self(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  if (n <= 0) return "/usr/bin/camsweep";
  self.resize(static_cast<size_t>(n));
  return joinPath(dirName(self), "camsweep");
}

// Passes on (or holds) every whole line of `pending` that comes before the report; keeps the
// rest.
void forwardLines(std::string& pending, PassOutcome& out, const Output& say) {
  size_t start = 0;
  for (;;) {
    if (!out.report.empty()) {
      out.report.append(pending, start);
      pending.clear();
      return;
    }
    size_t nl = pending.find('\n', start);
    if (nl == std::string::npos) break;
    std::string_view line(pending.data() + start, nl + 1 - start);
    if (line.starts_with("panic: ")) {
      out.report.assign(pending, start);
      pending.clear();
      return;
    }
    if (out.hold) {
      out.held.append(line);
    } else {
      say.write(line, Priority::info);
    }
    if (line.find(" moving ") != std::string_view::npos) ++out.moves;
    if (line.find(" deleting ") != std::string_view::npos) ++out.deletions;
    out.acted = true;
    start = nl + 1;
  }
  pending.erase(0, start);
}

// Runs one pass, reading its output as it comes, and ends it when it runs too long or the
// loop is asked to stop.
PassOutcome runPass(const std::string& camsweep, const Settings& s, int signalFd, bool hold,
                    Notifier& notifier, const Output& say) {
  PassOutcome out;
  out.hold = hold;
  sigset_t none;
  sigemptyset(&none);
  const std::string args[] = {s.root};
  auto child = startJoined(camsweep, "camsweep", args, none);
  if (!child) {
    out.status = 1;
    out.report = "panic: " + child.error().text + "\n";
    return out;
  }
  const pid_t pid = child->pid;
  Fd& readEnd = child->output;

  // The pass's end, seen as it comes: a process it started may keep the pipe open after it.
  Fd exitFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool ended = false;
  const double started = now();
  bool interrupted = false;
  // The grace before the kill counts from the interrupt, whatever sent it.
  double interruptedAt = 0;
  bool killed = false;
  auto interrupt = [&] {
    if (interrupted) return;
    (void)::kill(pid, SIGINT);
    interrupted = true;
    interruptedAt = now();
  };
  int pollErr = 0;
  std::string pending;
  char buf[65536];
  while (readEnd.valid() && !ended) {
    // Once killed, the pass ends at once: no more deadline.
    const double grace = out.stopping ? kStopGraceSeconds : kKillGraceSeconds;
    double deadline = interrupted ? interruptedAt + grace : started + s.passTimeout;
    const double t = now();
    const double ping = untilPing(notifier, t);
    // The watchdog is pinged while the pass runs too: a long pass is the pass timeout's.
    const double timeout = killed ? ping : std::min(deadline - t, ping);
    struct timespec wait = toTimespec(timeout);
    const bool forever = killed && notifier.pingEvery <= 0;
    struct pollfd fds[3] = {
        {readEnd.get(), POLLIN, 0}, {signalFd, POLLIN, 0}, {exitFd.get(), POLLIN, 0}};
    int ready = ::ppoll(fds, exitFd.valid() ? 3 : 2, forever ? nullptr : &wait, nullptr);
    pingIfDue(notifier, now());
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 && (killed || now() < deadline)) continue;
    if (ready < 0) {
      // Cannot wait for the pass any longer: end it, and say why.
      pollErr = errno;
      (void)::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (ready > 0 && fds[1].revents != 0) {
      signalfd_siginfo info;
      while (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        out.stopping = true;
      }
      // Asked to stop: the pass ends the way an interrupt ends it.
      interrupt();
    }
    if (ready > 0 && fds[0].revents != 0) {
      ssize_t got = ::read(readEnd.get(), buf, sizeof buf);
      if (got > 0) {
        pending.append(buf, static_cast<size_t>(got));
        forwardLines(pending, out, say);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        readEnd.reset();
      }
    }
    if (ready > 0 && exitFd.valid() && fds[2].revents != 0) {
      // Take what is in the pipe now, and no more.
      ended = true;
      readAvailable(readEnd, pending);
      forwardLines(pending, out, say);
    }
    if (ready == 0 && !interrupted) {
      interrupt();
    } else if (ready == 0 && interrupted && !killed) {
      (void)::kill(pid, SIGKILL);
      killed = true;
    }
  }
  if (!pending.empty()) {
    pending.push_back('\n');
    forwardLines(pending, out, say);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (out.status != 0 && out.report.empty()) {
    out.report = "panic: camsweep ended with " + statusError(status).text + "\n";
  }
  if (pollErr != 0) {
    out.report += "the wait for the pass failed (" + reasonText(pollErr) + ") and it was killed\n";
  } else if (interrupted && !out.stopping) {
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g", s.passTimeout);
    std::string why = std::string("the pass ran longer than ") + limit + " s and was " +
                      (killed ? "killed" : "interrupted") + "\n";
    out.report = out.report.empty() ? "panic: " + why : out.report + why;
  }
  return out;
}

// A pass that failed because the windows file does not parse, or holds a time later than the
// present, is followed by one whose windows start afresh: the file is kept aside as FILE.bad,
// so that it never halts the sweep and stays there for a person to look at. True when it was.
bool keepBadWindowsAside(const PassOutcome& pass, const std::string& file, const Output& say) {
  if (file.empty()) return false;
  const std::string head = "panic: read windows " + escapeControls(file) + ": line ";
  if (!pass.report.starts_with(head)) return false;
  const std::string reason =
      pass.report.substr(head.size() - 5, pass.report.find('\n') - head.size() + 5);
  const std::string bad = file + ".bad";
  std::string line;
  if (::rename(file.c_str(), bad.c_str()) != 0) {
    line = "camsweep-loop: the movement windows in " + escapeControls(file) + " cannot be read (" +
           reason + ") nor kept aside: rename: " + reasonText(errno) + "\n";
    say.write(line, Priority::warning);
    return false;
  }
  line = "camsweep-loop: the movement windows in " + escapeControls(file) + " cannot be read (" +
         reason + "); kept aside as " + escapeControls(bad) + ", windows start afresh\n";
  say.write(line, Priority::warning);
  return true;
}

// The camera folder that a failure report names ("camera:    PATH"), or "".
std::string reportedCamera(const std::string& report) {
  static constexpr std::string_view kLabel = "\ncamera:    ";
  size_t at = report.find(kLabel);
  if (at == std::string::npos) return "";
  at += kLabel.size();
  return report.substr(at, report.find('\n', at) - at);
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

// Keeps the file that the failing passes blame in the movement tree, at the place a moved chunk
// would take, with the same copy, flushes and removal as a move; the line before the attempt:
// "keeping unreadable PATH as DEST: REASON". True when it was kept.
bool keepAside(const Unreadable& u, const std::string& root, const Output& say) {
  // The root's lock, as a pass holds it: a pass run by hand beside the service is not raced.
  Fd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat rootSt;
  if (!rootFd.valid() || ::fstat(rootFd.get(), &rootSt) != 0) return false;
  if (::flock(rootFd.get(), LOCK_EX | LOCK_NB) != 0 && errno != ENOLCK && errno != EOPNOTSUPP) {
    return false;  // a pass holds it: the next failure tries again
  }
  auto kept = relocate(
      u.path, "movement",
      ChunkOrigin{.dirFd = AT_FDCWD,
                  .name = {},
                  .root = root,
                  .rootDev = rootSt.st_dev,
                  .rootIno = rootSt.st_ino},
      [&](const std::string& gName) {
        struct timespec ts {};
        clock_gettime(CLOCK_REALTIME, &ts);
        std::string line = formatLogLine(ts.tv_sec, {"keeping", "unreadable", u.path, "as", gName});
        line.pop_back();
        // The reason is the report's line, escaped already.
        say.write(line + ": " + u.reason + "\n", Priority::info);
      });
  if (!kept) {
    say.write("camsweep-loop: cannot keep " + escapeControls(u.path) +
                  " aside: " + kept.error().text + "\n",
              Priority::warning);
  }
  return kept.has_value();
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
    const double free = freePercentOf(movementRoot);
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
  const double free = freePercentOf(movementRoot);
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

}  // namespace
}  // namespace camsweep

int main(int argc, char** argv) {
  using namespace camsweep;
  // An ignored SIGCHLD, inherited across exec, would make the kernel reap the passes itself.
  ::signal(SIGCHLD, SIG_DFL);
  Settings s;
  if (!parseArgs(argc, argv, s)) {
    (void)writeAll(STDERR_FILENO,
                   "usage: camsweep-loop [--idle=SEC] [--retry=SEC] [--report-every=SEC] "
                   "[--pass-timeout=SEC] [--set-aside-after=SEC] [--windows=FILE] "
                   "[--keep-free=PERCENT] [--keep-recent=SEC] [--keep-days=N] ROOT\n");
    return kUsageStatus;
  }
  // The passes keep their movement windows in the file, and so save what follows a movement
  // however the passes fall.
  if (!s.windows.empty()) ::setenv("CAMSWEEP_WINDOWS", s.windows.c_str(), 1);
  const char* windows = std::getenv("CAMSWEEP_WINDOWS");
  const std::string windowsFile = windows != nullptr ? windows : "";
  // SIGTERM (systemctl stop) and SIGINT end the loop after the pass under way has been
  // interrupted; they are read from a descriptor, so no handler runs.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  Fd signalFd(::signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!signalFd.valid()) {
    (void)writeAll(STDERR_FILENO,
                   std::string("camsweep-loop: signalfd: ") + std::strerror(errno) + "\n");
    return 1;
  }
  const std::string camsweep = camsweepPath();
  const Output say{.journal = stderrIsJournal()};
  Notifier notifier = openNotifier(now());
  notify(notifier, "READY=1");
  Progress progress(s.root);
  // The trees that are not there yet: the service starts without them and reports them as any
  // failing pass, and comes back by itself once they appear.
  std::vector<std::string> missing;
  for (const std::string& tree : {s.root, progress.movementRoot}) {
    if (::access(tree.c_str(), F_OK) != 0) missing.push_back(tree);
  }
  double lastReport = -1e18;
  bool lastFailed = false;
  BehindWatch behind;
  SetAsideWatch unreadable;
  PassContext passes;
  double countedAt = -1e18, idleAt = now();
  Pruning pruning;
  for (;;) {
    if (treeAppeared(missing, say)) return kRestartStatus;
    // Pruning gets a slice before each pass, and the pauses between them.
    wantPruning(pruning, s.prune, progress.movementRoot);
    if (pruneFor(kPruneSlice, pruning, s, progress.movementRoot, signalFd.get(), notifier, say)) {
      notify(notifier, "STOPPING=1");
      return 0;
    }
    bool untilPruned = false;
    PassOutcome pass = runPass(camsweep, s, signalFd.get(), lastFailed, notifier, say);
    if (pass.stopping) {
      notify(notifier, "STOPPING=1");
      return 0;
    }
    double wait = 0;
    if (pass.status != 0 && keepBadWindowsAside(pass, windowsFile, say)) {
      wait = 0;
    } else if (pass.status != 0) {
      if (now() - lastReport >= s.reportEvery) {
        say.write(pass.held, Priority::info);
        say.write(pass.report, Priority::error);
        lastReport = now();
      }
      progress.failed(pass.report, pass.moves, pass.deletions);
      passes.failingCamera = reportedCamera(pass.report);
      wait = s.retry;
      // A file whose content keeps failing the passes is kept aside, so that they get past it.
      auto blamed = blamedFile(pass.report);
      if (!blamed || s.setAsideAfter <= 0) {
        unreadable = SetAsideWatch{};
      } else if (!isNewestChunk(blamed->path) &&
                 dueForSetAside(unreadable, *blamed, now(), s.setAsideAfter) &&
                 keepAside(*blamed, s.root, say)) {
        unreadable = SetAsideWatch{};
        progress.keptUnreadable++;
        wait = 0;
      }
      // A movement tree out of space is pruned at once, and the pass tried again once it is.
      untilPruned = pruneForSpace(pruning, s.prune, pass.report, progress.movementRoot);
      lastFailed = true;
    } else {
      say.write(pass.held, Priority::info);
      lastFailed = false;
      passes.failingCamera.clear();
      if (!pass.acted) wait = s.idle;
    }
    if (pass.status == 0) progress.count(pass.moves, pass.deletions);
    if (wait > 0) idleAt = now();
    // The chunks waiting, a count and no tools, at most once a minute.
    if (now() - countedAt >= kCountEvery) {
      countedAt = now();
      const auto counts = countCameras(s.root);
      progress.waiting = 0;
      for (const auto& [cam, c] : counts) progress.waiting += c.waiting;
      passes.backToBack = countedAt - idleAt >= kBackToBack;
      for (const BehindLine& line : watchCameras(behind, counts, countedAt, passes)) {
        say.write(line.text, line.warning ? Priority::warning : Priority::info);
      }
    }
    progress.pruned = pruning.job.pruned;
    notify(notifier, "STATUS=" + progress.status());
    const double pauseEnds = now() + wait;
    if (pruneFor(wait, pruning, s, progress.movementRoot, signalFd.get(), notifier, say)) {
      notify(notifier, "STOPPING=1");
      return 0;
    }
    if (untilPruned) continue;
    if (wait > 0 && pause(pauseEnds - now(), signalFd.get(), notifier)) {
      notify(notifier, "STOPPING=1");
      return 0;
    }
  }
}
