// The comparison workers in the tests run ahead, with the real worker program and stand-in
// tools that see movement in every pair while the workers, on still chunks, see none: a verdict
// of movement is the tools', one of none the workers'.
#include "sweep/engine_ahead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/fd.h"
#include "sweep/ahead.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeScript;

class EngineAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/convert", X_OK) != 0) {
      GTEST_SKIP() << "ImageMagick is not installed (scripts/test installs it)";
    }
    // identify notes each chunk it is handed; compare counts every pixel changed.
    writeScript(
        t / "bin", "identify",
        "echo \"${1##*/}\" >> '" + (t / "tools.log") + "'\necho \"$1 PNG 10x10 10x10+0+0\"");
    writeScript(t / "bin", "compare", "printf 100 >&2\nexit 1");
    const char* path = std::getenv("PATH");
    savedPath = path != nullptr ? path : "";
    ASSERT_EQ(::setenv("PATH", (t / "bin").c_str(), 1), 0);
    testsupport::makeDirs(t / "cam");
    for (int i = 1; i <= 5; ++i) {
      const std::string chunk = t / ("cam/c" + std::to_string(i) + ".png");
      auto made =
          testsupport::runProcess({"/usr/bin/convert", "-size", "16x16", "xc:gray50", chunk});
      ASSERT_EQ(made.exitCode, 0) << made.err;
      walk.push_back(chunk);
    }
    root = Fd(::open(t.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    cam = Fd(::open((t / "cam").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root.valid() && cam.valid());
    la.depth = 1;
    la.engine.program = CAMSWEEP_ENGINE_BIN;
    la.engine.workers = 1;
  }
  void TearDown() override {
    dropAhead(la);
    (void)::setenv("PATH", savedPath.c_str(), 1);
    (void)::unsetenv("CAMSWEEP_ENGINE_TEST_HANG");
    (void)::unsetenv("CAMSWEEP_ENGINE_TEST_DIE");
  }

  // The pass at pair `i`: the pairs ahead handed out, then the pair judged.
  bool judge(size_t i) {
    lookAhead(ctx, la, root.get(), cam.get(), "cam", false, walk, i);
    auto moved = judgeAhead(ctx, la, cam.get(), walk[i], walk[i + 1], nullptr);
    EXPECT_TRUE(moved.has_value()) << moved.error().text;
    return moved.value_or(false);
  }
  std::vector<bool> judgeAll() {
    std::vector<bool> out;
    for (size_t i = 0; i + 1 < walk.size(); ++i) out.push_back(judge(i));
    return out;
  }
  // The chunks identify was handed, one a line.
  std::string toolsRan() {
    return testsupport::exists(t / "tools.log") ? readFile(t / "tools.log") : "";
  }

  TempDir t;
  std::string savedPath;
  std::vector<std::string> walk;
  Fd root, cam;
  CancelToken ctx;
  Lookahead la;
};

TEST_F(EngineAheadTest, TheWorkersJudgeAChainAndTheToolsNothing) {
  EXPECT_EQ(judgeAll(), (std::vector<bool>{false, false, false, false}));
  EXPECT_EQ(toolsRan(), "");
}

// A worker ends after its pairs (two here, c1-c2 and c2-c3), and another judges the rest.
TEST_F(EngineAheadTest, AWorkerEndsAfterItsPairsAndAnotherTakesItsPlace) {
  la.engine.recycleAfter = 2;
  EXPECT_EQ(judgeAll(), (std::vector<bool>{false, false, false, false}));
  EXPECT_EQ(toolsRan(), "");
}

// A worker that hangs on c3 is killed at the time bound, twice (the pairs c2-c3 and c3-c4), and
// those pairs go to the tools; a new worker judges the last.
TEST_F(EngineAheadTest, AWorkerPastTheTimeBoundIsKilledAndItsPairGoesToTheTools) {
  ASSERT_EQ(::setenv("CAMSWEEP_ENGINE_TEST_HANG", "c3.png", 1), 0);
  la.engine.pairSeconds = 3;
  EXPECT_EQ(judgeAll(), (std::vector<bool>{false, true, true, false}));
  EXPECT_EQ(toolsRan(), "c2.png\nc3.png\n");
}

// The same for a worker that dies on c3: it is started again each time.
TEST_F(EngineAheadTest, AWorkerThatDiesIsStartedAgainAndItsPairGoesToTheTools) {
  ASSERT_EQ(::setenv("CAMSWEEP_ENGINE_TEST_DIE", "c3.png", 1), 0);
  EXPECT_EQ(judgeAll(), (std::vector<bool>{false, true, true, false}));
  EXPECT_EQ(toolsRan(), "c2.png\nc3.png\n");
}

// A worker's reply on c1 and c2, taken in, then c2 written anew with the same bytes: the reply
// is of a file that is no longer there, and the tools judge the pair.
TEST_F(EngineAheadTest, AChunkWrittenAfterItsDecodeIsJudgedAfresh) {
  lookAhead(ctx, la, root.get(), cam.get(), "cam", false, walk, 0);
  ASSERT_EQ(la.engine.pool.size(), 1U);
  struct pollfd reply = {la.engine.pool[0].sock.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&reply, 1, 60'000), 1);
  testsupport::writeFile(walk[1], readFile(walk[1]));
  EXPECT_TRUE(judge(0));
  EXPECT_EQ(toolsRan(), "c1.png\n");
  // The next pair's chunk c2 was decoded as the file it no longer is, too.
  EXPECT_TRUE(judge(1));
  EXPECT_FALSE(judge(2));
  EXPECT_EQ(toolsRan(), "c1.png\nc2.png\n");
}

// A worker program that cannot be started leaves every pair to the tools.
TEST_F(EngineAheadTest, NoWorkerLeavesThePairsToTheTools) {
  la.engine.program = t / "missing";
  EXPECT_EQ(judgeAll(), (std::vector<bool>{true, true, true, true}));
  EXPECT_TRUE(la.engine.broken);
}

// The slots the loop's passes share: a file of three, each pair a worker's (chains of one).
class EngineSlotsTest : public EngineAheadTest {
 protected:
  void SetUp() override {
    EngineAheadTest::SetUp();
    if (IsSkipped()) return;
    testsupport::writeFile(t / "slots", "");
    la.engine.slots = openSlots(SlotsFile{.path = t / "slots", .count = 3});
    ASSERT_TRUE(la.engine.slots.fd.valid());
    la.engine.chain = 1;
  }
  // The workers running, and how many of them in slots.
  size_t running() {
    return static_cast<size_t>(
        std::count_if(la.engine.pool.begin(), la.engine.pool.end(),
                      [](const EngineWorker& k) { return k.child.pid > 0; }));
  }
  size_t inSlots() {
    return static_cast<size_t>(std::count_if(la.engine.pool.begin(), la.engine.pool.end(),
                                             [](const EngineWorker& k) { return k.slot.fd >= 0; }));
  }
  // The slots file opened apart, as another pass does: its locks conflict with this pass's.
  Fd other() { return Fd(::open((t / "slots").c_str(), O_RDWR | O_CLOEXEC)); }
  static bool lockAll(int fd, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 3;
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
  }
};

// Every slot held by another pass: the pairs wait for the pass's own worker (kept busy: it hangs
// on c1); let go, they are taken up at the next look, one worker a slot.
TEST_F(EngineSlotsTest, SlotsHeldElsewhereGiveNoWorkerAndFreedOnesAreTakenUp) {
  ASSERT_EQ(::setenv("CAMSWEEP_ENGINE_TEST_HANG", "c1.png", 1), 0);
  Fd elsewhere = other();
  ASSERT_TRUE(lockAll(elsewhere.get(), F_WRLCK));
  lookAhead(ctx, la, root.get(), cam.get(), "cam", false, walk, 0);
  EXPECT_EQ(running(), 1U);
  EXPECT_EQ(inSlots(), 0U);
  EXPECT_TRUE(la.engine.starved);
  elsewhere.reset();
  lookAhead(ctx, la, root.get(), cam.get(), "cam", false, walk, 0);
  EXPECT_EQ(running(), 4U);
  EXPECT_EQ(inSlots(), 3U);
  EXPECT_TRUE(engineHas(la.engine, walk[3], walk[4]));
}

// Chains are cut to spread the pairs waiting over the workers the pass may have: four pairs, a
// worker of its own (kept busy: it hangs on c1) and three slots give one pair a worker.
TEST_F(EngineSlotsTest, ThePairsWaitingAreSpreadOverTheSlots) {
  ASSERT_EQ(::setenv("CAMSWEEP_ENGINE_TEST_HANG", "c1.png", 1), 0);
  la.engine.chain = kEngineChain;
  lookAhead(ctx, la, root.get(), cam.get(), "cam", false, walk, 0);
  EXPECT_EQ(running(), 4U);
  EXPECT_EQ(inSlots(), 3U);
}

// A pass killed while it holds every slot: the kernel lets them go, and this pass takes them.
TEST_F(EngineSlotsTest, APassKilledLetsItsSlotsGo) {
  ASSERT_EQ(::setenv("CAMSWEEP_ENGINE_TEST_HANG", "c1.png", 1), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const Fd fd = other();
    const char held = lockAll(fd.get(), F_WRLCK) ? 'y' : 'n';
    if (::write(ready[1], &held, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(held, 'y');
  lookAhead(ctx, la, root.get(), cam.get(), "cam", false, walk, 0);
  EXPECT_EQ(inSlots(), 0U);
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
  lookAhead(ctx, la, root.get(), cam.get(), "cam", false, walk, 0);
  EXPECT_EQ(inSlots(), 3U);
}

// Once its workers have nothing queued, the pass's next look ahead (here at the walk's end, with
// nothing left to offer) lets every slot go: another pass can take them while this one runs.
TEST_F(EngineSlotsTest, AWorkerWithNothingQueuedLetsItsSlotGo) {
  EXPECT_EQ(judgeAll(), (std::vector<bool>{false, false, false, false}));
  lookAhead(ctx, la, root.get(), cam.get(), "cam", false, walk, walk.size() - 1);
  EXPECT_EQ(inSlots(), 0U);
  const Fd elsewhere = other();
  EXPECT_TRUE(lockAll(elsewhere.get(), F_WRLCK));
}

// One slot: the pass's own worker hangs on c1 and the slot's judges c2-c3; while the pass waits
// for c1-c2, the freed worker is given c3-c4 at once, before the pair at hand is settled.
TEST_F(EngineSlotsTest, AWorkerThatFreesIsGivenTheNextPairWhileThePassWaits) {
  la.engine.slots = openSlots(SlotsFile{.path = t / "slots", .count = 1});
  ASSERT_EQ(::setenv("CAMSWEEP_ENGINE_TEST_HANG", "c1.png", 1), 0);
  la.engine.pairSeconds = 3;
  lookAhead(ctx, la, root.get(), cam.get(), "cam", false, walk, 0);
  ASSERT_EQ(running(), 2U);
  EXPECT_FALSE(engineHas(la.engine, walk[2], walk[3]));
  auto moved = judgeAhead(ctx, la, cam.get(), walk[0], walk[1], nullptr);
  ASSERT_TRUE(moved.has_value()) << moved.error().text;
  EXPECT_TRUE(*moved);  // the tools', after the worker was killed
  EXPECT_TRUE(engineHas(la.engine, walk[2], walk[3]));
}

}  // namespace
}  // namespace camsweep
