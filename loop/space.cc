#include "loop/space.h"

#include <time.h>

#include <algorithm>
#include <string>

#include "base/path.h"

namespace camsweep {
namespace {

// How often the chunks older than --keep-days are looked for.
constexpr double kAgeEvery = 3600;
// Pruning for space makes room for what the passes save: it runs within this long of a settled
// chunk, or while every camera's passes are known to go well, never otherwise (it would trade
// saved footage for recordings nobody has judged).
constexpr double kSettlingFor = 600;
// The movement tree's free space is looked at whenever a pass ends; well above the floor, no
// more than once a second: on a shared file system each look is a round trip to its server.
constexpr double kFreeEvery = 1;
constexpr double kWellAbove = 10;  // points above the floor

}  // namespace

// Whether the passes are known to go well: every camera listed has had a pass that ended well
// since it was listed, none has failed since, and none has been held by another pass for long
// (a pass by hand whose tool hangs judges nothing).
bool passesGoWell(const Loop& l, double t) {
  bool any = false;
  for (const auto& [name, c] : l.cameras) {
    if (!c.listed) continue;
    if (c.lastFailed || !c.judged) return false;
    if (c.busySince >= 0 && t - c.busySince >= kSettlingFor) return false;
    any = true;
  }
  return any;
}

// Before the passes: prune when the movement tree's free space is below the floor, while passes
// settle chunks or are known to go well; once an hour the chunks older than --keep-days.
void wantPruning(Loop& l, double t) {
  Pruning& p = l.pruning;
  const PruneSettings& s = l.s.prune;
  if (s.keepFree > 0 && (t - p.freeAt >= kFreeEvery || p.free < s.keepFree + kWellAbove)) {
    const std::string& tree = l.movementTree;
    const double free = s.freeOf(tree);
    p.freeAt = t;
    p.free = free;
    if (free >= 0 && free < s.keepFree) {
      const bool failing = std::any_of(l.cameras.begin(), l.cameras.end(),
                                       [](const auto& c) { return c.second.lastFailed; });
      if (t - l.settledAt < kSettlingFor || passesGoWell(l, t)) {
        wantFree(p.job, s.keepFree + 1);
      } else if (failing && sayAgain(p.heldWarnedAt, t, kWarnEvery)) {
        const double recordFree = s.freeOf(l.s.root);
        l.say.write("camsweep-loop: not pruning " + escapeControls(tree) +
                        " for space while the passes fail: no chunk settled in 10 minutes; "
                        "movement tree " +
                        std::to_string(static_cast<int>(free)) + " % free, recording tree " +
                        (recordFree >= 0 ? std::to_string(static_cast<int>(recordFree)) + " %"
                                         : "unknown") +
                        " free\n",
                    Priority::warning);
      }
    }
  }
  if (s.keepDays > 0 && t - p.agedAt >= kAgeEvery) {
    p.agedAt = t;
    wantOlderThan(p.job, ::time(nullptr) - static_cast<time_t>(s.keepDays) * 86400);
  }
}

// A slice of pruning, when there is pruning to do; a camera that waited for space is swept
// again once it is done.
void pruneSlice(Loop& l, double budget) {
  if (!l.pruning.job.active) return;
  const PruneSay say = [&](const std::string& line, bool warning) {
    l.say.write(line, warning ? Priority::warning : Priority::info);
  };
  stepPrune(l.pruning.job, l.s.prune, l.movementTree, l.s.root,
            std::min(kPruneSlice, std::max(0.0, budget)), say);
  l.progress.pruned = l.pruning.job.pruned;
  if (!l.pruning.job.active) {
    for (auto& [name, c] : l.cameras) {
      if (c.waitsForSpace) {
        c.waitsForSpace = false;
        c.readyAt = 0;
      }
    }
  }
}

}  // namespace camsweep
