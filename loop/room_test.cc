// The room a chunk that failed for lack of space may have pruned for it: one camera's failures
// in turn, against a movement tree of 64 MiB with a floor of 10 %.
#include "loop/room.h"

#include <gtest/gtest.h>

#include <string>

namespace camsweep {
namespace {

constexpr long long kMiB = 1LL << 20;

// Runs the steps in order through one SpaceWatch, so each expectation depends on the steps before
// it: a.png is pruned for, asks again while the round runs, gives up once it is over, and then
// stays silent. Moving or removing a step changes what the later ones should see.
TEST(Room, PrunedForWhatFitsOnce) {
  // Free and used add up to the whole size, so before any walk the room is 67108864 bytes less the
  // floor of 6710886, which gives the 60397978 in the warning for b.png. With nothing prunable it
  // is 10485760 - 6710886 = 3774874: too little for the 4 MiB of c.png, enough for the 3 MiB of
  // d.png.
  const TreeSpace space{.size = 64 * kMiB, .free = 10 * kMiB, .used = 54 * kMiB};
  const std::string tree = "/srv/movement";
  const PassFailure noSpace{.kind = FailureKind::space,
                            .step = "move",
                            .file = "/srv/movement/cam/a.png",
                            .text = "write /srv/movement/cam/a.png: no space left on device"};
  PruneSettings s;
  s.keepFree = 10;
  const struct {
    const char* what;
    PassFailure failure;
    std::optional<UnmovedChunk> unmoved;
    long long prunable;  // as pruning's last walk found them; -1: none made
    bool roundUnderWay;
    bool prune;
    // 100 * chunk / tree, plus the floor and one point: 3 MiB of 64 is 4.6875, hence 15.6875 for
    // d.png. A chunk of unknown size gets just 10 + 1 = 11.
    double share;         // asked for, when pruned
    std::string warning;  // a piece of it; "": none
    std::string keptAside;
  } steps[] = {
      {"a failure of another kind",
       {},
       UnmovedChunk{"/srv/record/cam/a.png", kMiB},
       -1,
       false,
       false,
       0,
       "",
       ""},
      {"no size told: as ever", noSpace, std::nullopt, -1, false, true, 11, "", ""},
      {"a chunk that fits", noSpace, UnmovedChunk{"/srv/record/cam/a.png", 4 * kMiB}, -1, false,
       true, 17.25, "", ""},
      {"the same, failing while that round goes on", noSpace,
       UnmovedChunk{"/srv/record/cam/a.png", 4 * kMiB}, 40 * kMiB, true, true, 17.25, "", ""},
      {"the same, failing after that round", noSpace,
       UnmovedChunk{"/srv/record/cam/a.png", 4 * kMiB}, 40 * kMiB, false, false, 0,
       "not pruning for /srv/record/cam/a.png: 4194304 bytes cannot fit above the floor of "
       "/srv/movement (a round of pruning for it did not make the room)\n",
       "/srv/record/cam/a.png"},
      {"and again: said once", noSpace, UnmovedChunk{"/srv/record/cam/a.png", 4 * kMiB}, 40 * kMiB,
       false, false, 0, "", "/srv/record/cam/a.png"},
      {"20 GiB of holes", noSpace, UnmovedChunk{"/srv/record/cam/b.png", 20480 * kMiB}, -1, false,
       false, 0,
       "not pruning for /srv/record/cam/b.png: 21474836480 bytes cannot fit above the floor of "
       "/srv/movement (at most 60397978 bytes can be made free)\n",
       "/srv/record/cam/b.png"},
      {"a chunk that fits only with the recent chunks pruned", noSpace,
       UnmovedChunk{"/srv/record/cam/c.png", 4 * kMiB}, 0, false, false, 0,
       "(at most 3774874 bytes can be made free)", "/srv/record/cam/c.png"},
      {"a chunk that fits in what is free", noSpace,
       UnmovedChunk{"/srv/record/cam/d.png", 3 * kMiB}, 0, false, true, 15.6875, "", ""},
  };
  // Declared outside the loop so that pruned and gaveUp carry over between steps. The steps for
  // b.png, c.png and d.png each name a new chunk, which clears what the previous one left.
  SpaceWatch w;
  for (const auto& c : steps) {
    SCOPED_TRACE(c.what);
    PruneJob job;
    // A fresh job for each step stands for what the loop would know at that failure: the last
    // walk's bytes and whether a round is still going on.
    job.prunableBytes = c.prunable;
    job.active = c.roundUnderWay;
    const RoomDecision d = decideRoom(w, c.failure, c.unmoved, tree, space, s, job);
    EXPECT_EQ(d.prune, c.prune);
    if (c.prune) {
      EXPECT_DOUBLE_EQ(d.freeShare, c.share);
    }
    // An empty piece would be found in any string, so silence has to be checked by comparing the
    // whole warning.
    if (c.warning.empty()) {
      EXPECT_EQ(d.warning, "");
    } else {
      EXPECT_NE(d.warning.find(c.warning), std::string::npos) << d.warning;
      // rfind from position 0 matches only at the start, so this pins the prefix while the piece
      // above may stand anywhere in the line.
      EXPECT_EQ(d.warning.rfind("camsweep-loop: not pruning for ", 0), 0u) << d.warning;
    }
    EXPECT_EQ(d.keepAside.has_value(), !c.keptAside.empty());
    if (d.keepAside) {
      EXPECT_EQ(d.keepAside->kind, FailureKind::damaged);
      EXPECT_EQ(d.keepAside->file, c.keptAside);
      // The kind and file are replaced, but the text of the original failure must survive, so that
      // the reason still tells of the lack of space.
      EXPECT_EQ(d.keepAside->text, noSpace.text);
    }
  }
  PruneSettings noFloor;
  SpaceWatch fresh;
  // One byte would fit under the settings above, whatever could be pruned, so the refusal here can
  // come only from the default settings having no floor.
  EXPECT_FALSE(decideRoom(fresh, noSpace, UnmovedChunk{"/srv/record/cam/e.png", 1}, tree, space,
                          noFloor, PruneJob{})
                   .prune)
      << "no floor: no pruning";
}

}  // namespace
}  // namespace camsweep
