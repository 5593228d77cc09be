#include "loop/after.h"

#include <algorithm>
#include <optional>
#include <string>

#include "base/path.h"
#include "loop/held.h"
#include "loop/keep.h"
#include "loop/output.h"
#include "loop/room.h"
#include "loop/schedule.h"
#include "loop/setaside.h"
#include "loop/space.h"
#include "loop/story.h"

namespace camsweep {
namespace {

// A windows file that can be neither read nor kept aside is left unused this long.
constexpr double kWindowsOffFor = 3600;

// A windows file that a pass could not read as a whole: kept aside, or, where that cannot be
// done, left unused for an hour, so that it never stops the sweep. True when the passes may go
// on at once.
bool windowsTrouble(Loop& l, const PassFailure& f, double t) {
  // The kind is of a file that cannot be read; one that cannot be written is the box's trouble.
  if (f.file != l.windowsFile || l.windowsFile.empty()) return false;
  if (keepWindowsAside(l.windowsFile, f.text, l.say)) return true;
  l.windowsOffUntil = t + kWindowsOffFor;
  l.say.write("camsweep-loop: the passes go on without the windows in " +
                  escapeControls(l.windowsFile) + " for an hour\n",
              Priority::warning);
  return true;
}

// The file the pass blames for its content (or a link out of the tree, or a damaged upload):
// kept aside once the same failure has lasted --set-aside-after on an unchanged file; never a
// camera's newest chunk. `words` say why, for the keep-aside's line.
void maybeKeepAside(Loop& l, const std::string& name, CameraState& c, const PassFailure& f,
                    const std::string& words, double t) {
  // A chunk whose test keeps running past --pass-timeout is one the tools cannot read either.
  const bool hangs = c.timedOut && f.kind == FailureKind::interrupt;
  if (!handledByKeepingAside(f, hangs) || l.s.setAsideAfter <= 0 || name.empty()) {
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
                  .why = words.empty() ? u.reason : words,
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

// What the journal and the status line get of a failed pass. A failure the service handles (a
// damaged upload) is said in words, once, when first seen, and its report goes at debug; any
// other failure's report is passed on at most once per --report-every for the camera, its stack
// frames at debug unless it may be camsweep's own fault. Returns the words of a damaged upload
// ("" for another failure).
std::string tellFailure(Loop& l, const PassOutcome& pass, CameraState& c, const PassFailure& f,
                        double t) {
  const std::string camera = joinPath(l.s.root, pass.camera);
  const bool hangs = c.timedOut && f.kind == FailureKind::interrupt;
  if (!handledByKeepingAside(f, hangs) || pass.camera.empty()) {
    if (sayAgain(c.lastReport, t, l.s.reportEvery)) {
      l.say.write(pass.unconfirmed, Priority::info);
      sayReport(l.say, pass.report, Priority::error, f.kind == FailureKind::other);
    }
    l.progress.failed(pass.camera, f.file, f.text);
    return "";
  }
  std::string words = damageWords(f, hangs, static_cast<off_t>(l.s.largestChunk));
  // The same file failing the same way is said once, though its words change with its size (an
  // upload still growing).
  const std::string kind =
      std::string(kindName(f.kind)) + " " + f.step + " " + std::string(imageFaultName(f.fault));
  if (c.damagedAt != f.file || c.damagedKind != kind) {
    c.damagedAt = f.file;
    c.damagedKind = kind;
    l.say.write(damagedLine(camera, f.file, words, l.s.setAsideAfter), Priority::warning);
    l.say.write(pass.unconfirmed, Priority::info);
    sayReport(l.say, pass.report, Priority::debug, true);
    l.progress.failed(pass.camera, f.file, words);
  }
  return words;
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
  if (!busy) {
    l.progress.passed(pass.camera);
    if (!c.damagedAt.empty()) {
      l.say.write(sweepsAgainLine(joinPath(l.s.root, pass.camera), c.damagedAt), Priority::notice);
      c.damagedAt.clear();
      c.damagedKind.clear();
    }
  }
  lookAfterPass(l, pass.camera, r, acted);
}

}  // namespace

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
  if (r.skippedWindows > 0 && sayAgain(l.skippedWarnedAt, t, kWarnEvery)) {
    l.say.write("camsweep-loop: " + std::to_string(r.skippedWindows) +
                    " lines of the movement windows in " + escapeControls(r.skippedWindowsFile) +
                    " cannot be read and are left out (line " + std::to_string(r.skippedLine) +
                    ": " + r.skippedWhy + "); each costs its camera its window\n",
                Priority::warning);
  }
  if (pass.clean) {
    afterCleanPass(l, pass, c, acted, t);
    return;
  }
  if (pass.endedByStop) {
    l.say.write(pass.unconfirmed, Priority::info);
    return;
  }
  const PassFailure f = r.failure.value_or(
      PassFailure{.kind = FailureKind::other, .step = "", .file = "", .text = pass.failureText});
  // A windows file that cannot be read is kept aside, with its own warning, and the pass made
  // again at once.
  if (f.kind == FailureKind::windows && windowsTrouble(l, f, t)) {
    c.readyAt = t;
    return;
  }
  c.lastFailed = true;
  c.readyAt = t + l.s.retry;
  const std::string words = tellFailure(l, pass, c, f, t);
  const std::string& tree = l.movementTree;
  const RoomDecision room =
      decideRoom(c.space, f, r.unmoved, tree, spaceOf(tree), l.s.prune, l.pruning.job);
  if (!room.warning.empty()) l.say.write(room.warning, Priority::warning);
  maybeKeepAside(l, pass.camera, c, room.keepAside.value_or(f), room.keepAside ? "" : words, t);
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
      if (!l.stopping && sayAgain(c.keepFailedWarnedAt, t, l.s.reportEvery)) {
        l.say.write("camsweep-loop: cannot keep " + escapeControls(k.req.file.path) +
                        " aside: " + k.failure + "\n",
                    Priority::warning);
      }
      break;
  }
}

}  // namespace camsweep
