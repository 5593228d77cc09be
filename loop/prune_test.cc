// What the movement tree's pruning deletes, in what order, and when it stops: a real tree in
// a temporary folder, with a free space that the test makes a function of the files left.
#include "loop/prune.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/clock.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using testsupport::TempDir;

// The free share the fake file system shows: 100 % less 10 points a saved file, down to 0.
std::string gTree;
double tenPointsAFile(const std::string& path) {
  if (path != gTree) return 77;  // the recording tree's
  return std::max(0.0, 100.0 - 10.0 * static_cast<double>(testsupport::listTree(gTree).size()));
}

struct Said {
  std::vector<std::string> pruning;
  std::vector<std::string> warnings;
};

class PruneTest : public ::testing::Test {
 public:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    tree = t / "movement";
    gTree = tree;
    testsupport::makeDirs(t / "record");
    s.freeOf = tenPointsAFile;
    s.keepRecent = 3600;
  }
  // A saved chunk `age` seconds old.
  void saved(const std::string& rel, long long age) {
    testsupport::writeFile(tree + "/" + rel, "x");
    testsupport::setMtime(tree + "/" + rel, ::time(nullptr) - age);
  }
  // Runs the job to its end, in slices of `budget` seconds; returns how many slices it took.
  int run(double budget = 10) {
    int steps = 0;
    while (job.active && steps < 100000) {
      stepPrune(job, s, tree, t / "record", budget, [&](const std::string& line, bool warning) {
        (warning ? said.warnings : said.pruning).push_back(line);
      });
      ++steps;
    }
    return steps;
  }
  std::vector<std::string> left() { return testsupport::listTree(tree); }

  TempDir t;
  std::string tree;
  PruneSettings s;
  PruneJob job;
  Said said;
};

// The oldest go first, across cameras, until the floor plus one point is free; what is recent,
// what is not a regular file of a camera folder, and a move's temporary stay.
TEST_F(PruneTest, OldestFirstUntilTheFloorPlusOnePoint) {
  saved("a/1.jpg", 9000);
  saved("b/2.jpg", 8000);
  saved("a/3.jpg", 7000);
  saved("c/4.jpg", 6000);
  saved("b/5.jpg", 5000);
  saved("a/recent.jpg", 60);
  saved("top.jpg", 99999);                   // not in a camera folder
  saved("a/.6.jpg.camsweep-Ab12Cd", 99999);  // a move's temporary
  saved("a/deeper/7.jpg", 99999);            // below a camera folder
  testsupport::writeFile(t / "outside/8.jpg", "x");
  testsupport::setMtime(t / "outside/8.jpg", 1);
  ASSERT_EQ(::symlink((t / "outside").c_str(), (tree + "/linked").c_str()), 0);
  ASSERT_EQ(::symlink((t / "outside/8.jpg").c_str(), (tree + "/a/link.jpg").c_str()), 0);
  // 11 entries: the fake shows 0 % free. A floor of 25: pruned until 7 are left (30 %).
  s.keepFree = 25;
  wantFree(job, s.keepFree + 1);
  run();
  ASSERT_EQ(said.pruning.size(), 4u) << ::testing::PrintToString(said.pruning);
  const char* order[] = {"/a/1.jpg", "/b/2.jpg", "/a/3.jpg", "/c/4.jpg"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NE(said.pruning[i].find(" pruning " + tree + order[i] + " (saved "), std::string::npos)
        << said.pruning[i];
    EXPECT_NE(said.pruning[i].find(" % free, floor 25 %\n"), std::string::npos) << said.pruning[i];
  }
  EXPECT_NE(said.pruning[0].find("): 0 % free, "), std::string::npos) << said.pruning[0];
  EXPECT_NE(said.pruning[3].find("): 20 % free, "), std::string::npos) << said.pruning[3];
  EXPECT_EQ(left(),
            (std::vector<std::string>{"a/.6.jpg.camsweep-Ab12Cd", "a/deeper/7.jpg", "a/link.jpg",
                                      "a/recent.jpg", "b/5.jpg", "linked", "top.jpg"}));
  EXPECT_TRUE(testsupport::exists(t / "outside/8.jpg"));
  EXPECT_TRUE(said.warnings.empty()) << said.warnings[0];
  EXPECT_EQ(job.pruned, 4);
  EXPECT_FALSE(job.active);
}

// With room for two chunks in mind, the walk is made again as often as needed, and the order
// is the same; so it is when the work is cut into the smallest slices.
TEST_F(PruneTest, SmallMemoryAndSmallSlicesGiveTheSameOrder) {
  for (int i = 0; i < 8; ++i) {
    saved(std::string(1, static_cast<char>('a' + i % 3)) + "/" + std::to_string(i) + ".jpg",
          10000 - i * 100);
  }
  s.keepFree = 55;
  s.capacity = 2;
  wantFree(job, s.keepFree + 1);
  const int slices = run(0);
  EXPECT_GT(slices, 3);
  EXPECT_EQ(job.walks, 2);             // two of the four oldest in mind at a time
  ASSERT_EQ(said.pruning.size(), 4u);  // 8 files: 20 % free; 4 left: 60 % >= 56
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(said.pruning[i].find("/" + std::to_string(i) + ".jpg "), std::string::npos)
        << said.pruning[i];
  }
  EXPECT_EQ(left().size(), 4u);
}

// When only recent chunks are left, the job ends with one warning an hour that gives both trees'
// free space; nothing recent is touched.
TEST_F(PruneTest, FloorOutOfReachWarnsOnceAnHour) {
  saved("a/old.jpg", 7200);
  saved("a/new1.jpg", 100);
  saved("b/new2.jpg", 100);
  s.keepFree = 90;
  for (int round = 0; round < 2; ++round) {
    wantFree(job, s.keepFree + 1);
    run();
  }
  ASSERT_EQ(said.pruning.size(), 1u);
  EXPECT_EQ(left(), (std::vector<std::string>{"a/new1.jpg", "b/new2.jpg"}));
  ASSERT_EQ(said.warnings.size(), 1u);
  EXPECT_EQ(said.warnings[0].rfind("camsweep-loop: cannot keep 90 % free for " + tree +
                                       ": no saved chunk older than 3600 s is left to prune; "
                                       "movement tree 80 % free, recording tree 77 % free; "
                                       "looking again in ",
                                   0),
            0u)
      << said.warnings[0];
}

// A walk that leaves the floor out of reach is not made again before the oldest chunk it had to
// leave for being recent may be pruned: a tree of recent chunks is not walked before every pass.
TEST_F(PruneTest, AnUnreachableFloorIsNotWalkedAgainAndAgain) {
  saved("a/new1.jpg", 100);
  saved("a/new2.jpg", 50);
  s.keepFree = 90;
  wantFree(job, s.keepFree + 1);
  run();
  EXPECT_EQ(job.walks, 1);
  EXPECT_FALSE(job.active);
  // The oldest recent one is 100 s old: prunable in 3500 s.
  EXPECT_GT(job.notBefore - monotonicSeconds(), 3400);
  for (int pass = 0; pass < 50; ++pass) {
    wantFree(job, s.keepFree + 1);
    run();
  }
  EXPECT_EQ(job.walks, 1) << "walked again before anything could be pruned";
  ASSERT_EQ(said.warnings.size(), 1u);
  EXPECT_NE(said.warnings[0].find("; looking again in 35"), std::string::npos) << said.warnings[0];
  // Once the time has come, the job walks again.
  job.notBefore = 0;
  wantFree(job, s.keepFree + 1);
  EXPECT_TRUE(job.active);
}

// A number of days prunes what is older, whatever the free space, and stops there.
TEST_F(PruneTest, KeepDaysPrunesOnlyWhatIsOlder) {
  saved("a/9days.jpg", 9 * 86400);
  saved("b/8days.jpg", 8 * 86400);
  saved("a/6days.jpg", 6 * 86400);
  saved("a/2h.jpg", 7200);
  s.keepDays = 7;
  wantOlderThan(job, ::time(nullptr) - 7 * 86400);
  run();
  ASSERT_EQ(said.pruning.size(), 2u);
  EXPECT_NE(said.pruning[0].find("9days.jpg (saved "), std::string::npos);
  EXPECT_NE(said.pruning[1].find(" % free, floor 0 %\n"), std::string::npos);
  EXPECT_EQ(left(), (std::vector<std::string>{"a/2h.jpg", "a/6days.jpg"}));
}

// A chunk saved again after the walk found it (a newer copy under the same name) is not the
// chunk that was found, and stays.
TEST_F(PruneTest, AChunkReplacedSinceTheWalkStays) {
  saved("a/1.jpg", 9000);
  saved("a/2.jpg", 8000);
  s.keepFree = 95;
  s.capacity = 8;
  wantFree(job, s.keepFree + 1);
  // The walk alone, in slices small enough that it has not pruned yet.
  while (job.active && !job.walked) stepPrune(job, s, tree, t / "record", 0, [](auto&&, bool) {});
  ASSERT_TRUE(job.active);
  saved("a/1.jpg", 10);
  run();
  EXPECT_EQ(left(), (std::vector<std::string>{"a/1.jpg"}));
  ASSERT_EQ(said.pruning.size(), 1u);
  EXPECT_NE(said.pruning[0].find("/a/2.jpg "), std::string::npos);
}

// A root without "record" in its path has its own tree as the movement tree: never pruned.
TEST_F(PruneTest, TheRecordingTreeIsNeverPruned) {
  saved("a/1.jpg", 9000);
  s.keepFree = 95;
  wantFree(job, s.keepFree + 1);
  int steps = 0;
  while (job.active && steps++ < 10) {
    stepPrune(job, s, tree, tree, 10, [&](const std::string& line, bool warning) {
      (warning ? said.warnings : said.pruning).push_back(line);
    });
  }
  EXPECT_EQ(left().size(), 1u);
  EXPECT_TRUE(said.pruning.empty());
  ASSERT_EQ(said.warnings.size(), 1u);
  EXPECT_EQ(said.warnings[0],
            "camsweep-loop: will not prune " + tree + ": it is the recording tree\n");
}

TEST(PruneLine, Format) {
  ::setenv("TZ", "UTC", 1);
  EXPECT_EQ(pruningLine(1797768000, "/srv/movement/a/x.jpg", 1797681600, 4.97, 5),
            "2026/12/20 12:00:00 pruning /srv/movement/a/x.jpg (saved 2026/12/19 12:00:00): 4 % "
            "free, floor 5 %\n");
  EXPECT_EQ(pruningLine(1797768000, "/m/a\nb", 1797681600, 61.2, 2.5),
            "2026/12/20 12:00:00 pruning /m/a\\nb (saved 2026/12/19 12:00:00): 61 % free, floor "
            "2.5 %\n");
}

TEST(LacksSpaceIn, OnlyAFullMovementTree) {
  const struct {
    FailureKind kind;
    const char* file;
    bool lacks;
  } cases[] = {
      {FailureKind::space, "/srv/movement/a/.x.jpg.camsweep-Ab12Cd", true},
      {FailureKind::space, "/srv/movement", true},
      {FailureKind::space, "/srv/movement2/a/x.jpg", false},
      {FailureKind::space, "/var/lib/camsweep/windows", false},
      {FailureKind::space, "", false},
      {FailureKind::other, "/srv/movement/a/x.jpg", false},
      {FailureKind::content, "/srv/movement/a/x.jpg", false},
  };
  for (const auto& c : cases) {
    const PassFailure f{.kind = c.kind, .step = "move", .file = c.file, .text = ""};
    EXPECT_EQ(lacksSpaceIn(f, "/srv/movement/"), c.lacks) << c.file;
  }
}

}  // namespace
}  // namespace camsweep
