#include "sweep/judge.h"

#include <gtest/gtest.h>

#include <climits>

namespace camsweep {
namespace {

// The fate of a chunk from its judgement and the camera's last movement: the one rule that the
// pass acts on and the dry run tells.
TEST(Decide, TheFateOfAChunk) {
  const Instant t0{.sec = 1'000'000, .nsec = 0};
  const Instant end{.sec = LLONG_MAX, .nsec = 999'999'999};
  const Judgement moving{.movement = true, .percent = 40};
  const Judgement still{.movement = false, .percent = 2};
  const struct {
    const char* what;
    Judgement judged;
    Instant modified, last;
    Fate fate;
    Instant lastAfter;
  } cases[] = {
      {"movement opens the window at its time",
       moving,
       {1'000'500, 0},
       t0,
       Fate::movement,
       {1'000'500, 0}},
      {"a still chunk inside the window", still, {1'000'179, 999'999'999}, t0, Fate::window, t0},
      {"a still chunk at the window's end", still, {1'000'180, 0}, t0, Fate::deletion, t0},
      {"a still chunk with no movement before it",
       still,
       {500, 0},
       Instant{},
       Fate::deletion,
       Instant{}},
      // The window starts from the epoch: a clock reset to it has its first 3 minutes kept.
      {"a still chunk in the epoch's window", still, {179, 0}, Instant{}, Fate::window, Instant{}},
      {"a still chunk dated before the movement", still, {999'000, 0}, t0, Fate::window, t0},
      {"movement at the last instant there is", moving, end, t0, Fate::movement, end},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Decision d = decide(c.judged, c.modified, c.last);
    EXPECT_EQ(static_cast<int>(d.fate), static_cast<int>(c.fate));
    EXPECT_EQ(d.lastMovementAt, c.lastAfter);
  }
}

// After a deletion the next pass starts from the window the file keeps, or from none.
TEST(Decide, AfterADeletion) {
  const Instant t0{.sec = 1'000'000, .nsec = 5};
  EXPECT_EQ(afterDeletion(true, t0), t0);
  EXPECT_EQ(afterDeletion(false, t0), Instant{});
}

}  // namespace
}  // namespace camsweep
