/*
 * Settles what happens to a chunk in two stages. judgeChunkPair checks the pair's files and then
 * tests them for movement; decide turns that result and two times into a fate, touching no file.
 * The last movement time that decide returns is meant to be handed back in for the following
 * chunk.
 */
#include "sweep/judge.h"

#include <climits>

namespace camsweep {
namespace {

Instant plusSeconds(Instant t, long long s) {
  long long sum = 0;
  // Held at the last instant: a wrapped sum would be negative and end the window at once.
  if (__builtin_add_overflow(t.sec, s, &sum)) return Instant{.sec = LLONG_MAX, .nsec = 999999999};
  return Instant{.sec = sum, .nsec = t.nsec};
}

}  // namespace

bool inWindow(Instant modified, Instant lastMovementAt) {
  // The end is excluded, and there is no lower bound: a chunk older than the movement is inside
  // too.
  return modified < plusSeconds(lastMovementAt, kWindowSeconds);
}

Result<JudgedChunkPair> judgeChunkPair(CancelToken& ctx, const PairPlace& place,
                                       const std::string& chunk, const std::string& successor,
                                       PassPosition& at, Lookahead* ahead) {
  at.chunk = chunk;
  at.successor = successor;
  // Set before the call, so that a failure finds the step it happened in.
  at.step = PassStep::status;
  auto checked = checkPair(place.rootFd, place.camFd, place.camName, chunk, successor,
                           place.confined, place.largest);
  if (!checked) return fail(checked.error());
  at.step = PassStep::test;
  // A confined pass has the tools read the chunks through the camera folder it holds.
  const int toolFolder = place.confined ? place.camFd : -1;
  auto moved = ahead != nullptr
                   ? judgeAhead(ctx, *ahead, place.camFd, chunk, successor, &at.test, toolFolder)
                   : hasMovement(ctx, chunk, successor, &at.test, toolFolder);
  if (!moved) return fail(moved.error());
  return JudgedChunkPair{.files = *checked,
                         .judgement = Judgement{.movement = *moved, .percent = at.test.percent}};
}

Decision decide(const Judgement& judgement, Instant modified, Instant lastMovementAt) {
  if (judgement.movement) return Decision{.fate = Fate::movement, .lastMovementAt = modified};
  if (inWindow(modified, lastMovementAt)) {
    return Decision{.fate = Fate::window, .lastMovementAt = lastMovementAt};
  }
  return Decision{.fate = Fate::deletion, .lastMovementAt = lastMovementAt};
}

Instant afterDeletion(bool windowsKept, Instant lastMovementAt) {
  return windowsKept ? lastMovementAt : Instant{};
}

}  // namespace camsweep
