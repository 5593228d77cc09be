#include "loop/pass.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "base/cancel.h"
#include "base/run.h"
#include "loop/movewhy.h"

namespace camsweep {
namespace {

// How camsweep's failure report begins (cmd/report.cc): the line that ends its log lines.
constexpr std::string_view kReportStart = "panic: ";

// A line of camsweep's own is never this long; a longer run of bytes without a newline is
// passed on in pieces rather than held without bound.
constexpr size_t kLongestLine = size_t{64} * 1024;

// The pass's standard error: every whole line before the report is a log line, passed on at
// once, or held; the report is kept whole.
void takeLines(RunningPass& p, const Output& say, bool atEnd) {
  size_t start = 0;
  for (;;) {
    if (!p.report.empty()) {
      p.report.append(p.child.out, start);
      p.child.out.clear();
      return;
    }
    size_t nl = p.child.out.find('\n', start);
    if (nl == std::string::npos && (atEnd || p.child.out.size() - start > kLongestLine) &&
        start < p.child.out.size()) {
      p.child.out.push_back('\n');
      nl = p.child.out.size() - 1;
    }
    if (nl == std::string::npos) break;
    const std::string_view line(p.child.out.data() + start, nl + 1 - start);
    start = nl + 1;
    if (line.starts_with(kReportStart)) {
      p.report.assign(line);
      continue;
    }
    if (p.start.hold) {
      p.held.emplace_back(line);
    } else {
      say.write(withMoveReason(line, p.rec), Priority::info);
    }
  }
  p.child.out.erase(0, start);
}

// The record, as it came: readRecord takes each line out as soon as it is complete.
void takeRecord(RunningPass& p) {
  std::string& text = p.child.extraIn;
  text.erase(0, readRecord(text, p.rec));
}

// Each move or deletion the record has told of lets a held line go, in their order: the pass
// logs a move or deletion before it is made and records it after. The two pipes are read apart,
// so either may be ahead of the other; matched after both are taken in.
void passOnConfirmed(RunningPass& p, const Output& say) {
  p.confirmed = p.rec.moved.size() + p.rec.deleted.size();
  while (p.forwarded < p.confirmed && !p.held.empty()) {
    say.write(withMoveReason(p.held.front(), p.rec), Priority::info);
    p.held.pop_front();
    ++p.forwarded;
  }
}

void enforceDeadline(RunningPass& p, const Settings& s, double now) {
  const double grace = p.stopping ? kStopGraceSeconds : kKillGraceSeconds;
  if (!p.interrupted && now >= p.startedAt + s.passTimeout) {
    interruptPass(p, now, false);
  } else if (p.interrupted && !p.killed && now >= p.interruptedAt + grace) {
    (void)signalChild(p.child, SIGKILL);  // an ended pass is seen by the wait all the same
    p.killed = true;
  }
}

}  // namespace

RunningPass startPass(PassStart s, double now) {
  RunningPass p;
  p.startedAt = now;
  std::vector<std::string> env = s.env;
  env.push_back(std::string(kRecordVariable) + "=3");
  // Empty for the whole tree: never the loop's own.
  env.push_back("CAMSWEEP_CAMERAS=" + s.camera);
  const std::string args[] = {s.root};
  p.start = std::move(s);
  int fds[2];
  Result<WatchedChild> child = fail(errorf("pipe: %w", sysError(EMFILE)));
  Fd recordEnd;
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    child = fail(errorf("fork/exec %s: %w", p.start.camsweep, sysError(errno)));
  } else {
    Fd writeEnd(fds[1]);
    recordEnd = Fd(fds[0]);
    const sigset_t none = signalSet({});
    child = startJoined(p.start.camsweep, "camsweep", args,
                        ChildOptions{.mask = &none, .fd3 = writeEnd.get(), .env = env});
  }
  if (!child) {
    p.child.ended = p.child.reaped = true;
    p.child.end = exitedWith(1);
    p.report = "panic: " + child.error().text + "\n";
    return p;
  }
  p.child = std::move(*child);
  p.child.extra = std::move(recordEnd);
  return p;
}

void takeIn(RunningPass& p, const Settings& s, const Output& say, double now) {
  if (p.child.waitErr != 0 && !p.killed) {
    // Cannot wait for the pass any longer: end it, and say why.
    p.waitErr = p.child.waitErr;
    (void)signalChild(p.child, SIGKILL);
    p.killed = true;
    (void)reapChild(p.child);  // killed: nothing else to wait for
  }
  takeRecord(p);
  takeLines(p, say, false);
  passOnConfirmed(p, say);
  if (!p.child.ended) enforceDeadline(p, s, now);
}

bool ended(const RunningPass& p) {
  return p.child.ended || p.child.reaped;
}

double deadlineOf(const RunningPass& p, const Settings& s) {
  if (p.killed || ended(p)) return 1e18;
  if (p.interrupted) {
    return p.interruptedAt + (p.stopping ? kStopGraceSeconds : kKillGraceSeconds);
  }
  return p.startedAt + s.passTimeout;
}

void interruptPass(RunningPass& p, double now, bool stopping) {
  p.stopping = p.stopping || stopping;
  if (p.interrupted || ended(p)) return;
  (void)signalChild(p.child, SIGINT);  // it may have ended already: its end is seen by the wait
  p.interrupted = true;
  p.stopInterrupted = stopping;
  p.interruptedAt = now;
}

PassOutcome finishPass(RunningPass& p, const Settings& s, const Output& say) {
  // What is in the pipes now is taken, and no more: a process the pass started may hold them.
  // The pass has ended, so that is all it wrote to either; its lines are matched against the
  // whole record before any is taken for unconfirmed (its end may have been seen before its
  // last line was read).
  takeInAvailable(p.child);
  takeRecord(p);
  takeLines(p, say, true);
  passOnConfirmed(p, say);
  if (auto reaped = reapChild(p.child); !reaped && p.waitErr == 0) {
    p.waitErr = reaped.error().sysErrno;
  }
  PassOutcome out;
  out.camera = p.start.camera;
  out.rec = std::move(p.rec);
  const ChildEnd& end = p.child.end;
  out.clean = succeeded(end) && p.waitErr == 0;  // an end never seen is no clean one
  for (const std::string& line : p.held) out.unconfirmed += withMoveReason(line, out.rec);
  out.report = std::move(p.report);
  const bool byInterrupt =
      endedBy(end, SIGINT) || (out.rec.failure && out.rec.failure->kind == FailureKind::interrupt);
  out.endedByStop = p.stopInterrupted && !p.killed && p.waitErr == 0 && byInterrupt;
  out.timedOut = p.interrupted && !p.stopInterrupted;
  if (!out.clean && out.report.empty()) {
    out.report = "panic: camsweep ended with " + statusError(end).text + "\n";
  }
  if (p.waitErr != 0) {
    out.report +=
        "the wait for the pass failed (" + reasonText(p.waitErr) + ") and it was killed\n";
  } else if (p.interrupted && !p.stopping) {
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g", s.passTimeout);
    std::string why = std::string("the pass ran longer than ") + limit + " s and was " +
                      (p.killed ? "killed" : "interrupted") + "\n";
    out.report = out.report.empty() ? "panic: " + why : out.report + why;
  }
  out.failureText = out.report.substr(0, out.report.find('\n'));
  if (out.failureText.starts_with(kReportStart)) out.failureText.erase(0, kReportStart.size());
  return out;
}

}  // namespace camsweep
