#include "loop/pass.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "base/cancel.h"
#include "base/clock.h"
#include "base/run.h"
#include "base/wait.h"

namespace camsweep {
namespace {

double now() {
  return monotonicSeconds();
}

// The word a log line starts with after its time stamp ("YYYY/MM/DD HH:MM:SS", or "@SECONDS"
// for a time beyond the calendar): "moving", "deleting". A name later on the line may hold the
// same word; only this one says what the line is.
std::string_view logWord(std::string_view line) {
  size_t at = line.find(' ');
  if (!line.starts_with('@') && at != std::string_view::npos) at = line.find(' ', at + 1);
  if (at == std::string_view::npos) return {};
  line.remove_prefix(at + 1);
  return line.substr(0, line.find(' '));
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
    const std::string_view word = logWord(line);
    if (word == "moving") ++out.moves;
    if (word == "deleting") ++out.deletions;
    out.acted = true;
    start = nl + 1;
  }
  pending.erase(0, start);
}

// The deadlines of a pass under way: the pass timeout, then, once interrupted (by the timeout
// or a stop), the grace before the kill, counted from the interrupt.
struct PassClock {
  double started = 0;
  double interruptedAt = 0;
  bool interrupted = false;
  bool killed = false;
};

// Interrupts the pass as SIGINT does, once.
void interruptPass(PassClock& c, Waiter& w) {
  if (c.interrupted) return;
  (void)signalChild(w, SIGINT);  // it may have ended already: its end is seen by the wait
  c.interrupted = true;
  c.interruptedAt = now();
}

// How long the next wait may last: until the deadline or the watchdog's next ping; once
// killed, only the ping (-1: without limit).
double nextTimeout(const PassClock& c, const Settings& s, bool stopping, const Notifier& notifier) {
  const double t = now();
  const double ping = untilPing(notifier, t);
  if (c.killed) return notifier.pingEvery > 0 ? ping : -1;
  const double grace = stopping ? kStopGraceSeconds : kKillGraceSeconds;
  const double deadline = c.interrupted ? c.interruptedAt + grace : c.started + s.passTimeout;
  return std::max(0.0, std::min(deadline - t, ping));
}

// Past the deadline: the interrupt, then the kill.
void enforceDeadline(PassClock& c, const Settings& s, bool stopping, Waiter& w) {
  const double grace = stopping ? kStopGraceSeconds : kKillGraceSeconds;
  const double t = now();
  if (!c.interrupted && t >= c.started + s.passTimeout) {
    interruptPass(c, w);
  } else if (c.interrupted && !c.killed && t >= c.interruptedAt + grace) {
    (void)signalChild(w, SIGKILL);  // as above: an ended pass is seen by the wait
    c.killed = true;
  }
}

// The report's last words: how the pass ended when the loop ended it.
void explainEnd(PassOutcome& out, const PassClock& c, const Settings& s, int waitErr) {
  if (out.status != 0 && out.report.empty()) {
    out.report = "panic: camsweep ended with " + statusError(out.waitStatus).text + "\n";
  }
  if (waitErr != 0) {
    out.report += "the wait for the pass failed (" + reasonText(waitErr) + ") and it was killed\n";
  } else if (c.interrupted && !out.stopping) {
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g", s.passTimeout);
    std::string why = std::string("the pass ran longer than ") + limit + " s and was " +
                      (c.killed ? "killed" : "interrupted") + "\n";
    out.report = out.report.empty() ? "panic: " + why : out.report + why;
  }
}

}  // namespace

// Runs one pass, reading its output as it comes, and ends it when it runs too long or the
// loop is asked to stop. The pass has ended when camsweep has: what is in the pipe then is
// taken, and no more (a process it started may keep the pipe open after it).
PassOutcome runPass(const std::string& camsweep, const Settings& s, int signalFd, bool hold,
                    Notifier& notifier, const Output& say) {
  PassOutcome out;
  out.hold = hold;
  const std::string args[] = {s.root};
  auto child = startJoined(camsweep, "camsweep", args, signalSet({}));
  if (!child) {
    out.status = 1;
    out.report = "panic: " + child.error().text + "\n";
    return out;
  }
  Waiter w = watchChild(std::move(*child), signalFd);
  PassClock clock{.started = now()};
  int waitErr = 0;
  std::string pending;
  while (!w.ended) {
    auto ev = waitOnce(w, nextTimeout(clock, s, out.stopping, notifier), pending);
    pingIfDue(notifier, now());
    if (!ev) {
      // Cannot wait for the pass any longer: end it, and say why.
      waitErr = ev.error().sysErrno;
      (void)signalChild(w, SIGKILL);  // an ended pass is reaped below all the same
      clock.killed = true;
      break;
    }
    if (ev->stop) {
      signalfd_siginfo info;
      while (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        out.stopping = true;
      }
      // Asked to stop: the pass ends the way an interrupt ends it.
      interruptPass(clock, w);
    }
    if (ev->ended) readAvailable(w, pending);
    forwardLines(pending, out, say);
    if (ev->timedOut) enforceDeadline(clock, s, out.stopping, w);
  }
  if (!pending.empty()) {
    pending.push_back('\n');
    forwardLines(pending, out, say);
  }
  if (auto reaped = reapChild(w); !reaped && waitErr == 0) waitErr = reaped.error().sysErrno;
  out.waitStatus = w.status;
  out.status = WIFEXITED(w.status) ? WEXITSTATUS(w.status) : 128 + WTERMSIG(w.status);
  if (waitErr != 0 && out.status == 0) out.status = 1;  // its end was never seen
  explainEnd(out, clock, s, waitErr);
  return out;
}

}  // namespace camsweep
