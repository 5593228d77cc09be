// Footage safety, end to end, when passes meet: two passes over one tree, interrupts, trees
// that cannot be read or written, an inherited signal disposition, memory exhausted.
#include "cmd/safety_fixture.h"

namespace camsweep {
namespace {

using namespace e2e;
using safety::SafetyTest;
using Clock = std::chrono::steady_clock;

// Two passes over one tree, the second started while the first waits in its first compare:
// the second waits for the first to end, then makes its own pass. The second spells the root
// differently; the lock is the folder's.
TEST_F(SafetyTest, RacingPassesTakeTurns) {
  chunks("cam", 5);
  auto a = startHeldPass();
  ASSERT_NE(a.pid, -1);
  // Pass B would delete t1, which lies in pass A's movement.
  auto b = testsupport::startProcess({CAMSWEEP_BIN, t / "record"}, env({"PASS=B", "COUNT=0"}), "/");
  // B has the camera folder open for its lock, then a moment in which it would go on.
  EXPECT_TRUE(waitToLock(b.pid));
  usleep(300 * 1000);
  EXPECT_EQ(callsOf("B"), V{}) << "the second pass did not wait";
  releaseHeldPass();
  auto gotA = testsupport::finishProcess(a);
  auto gotB = testsupport::finishProcess(b);
  EXPECT_EQ(gotA.exitCode, 0) << gotA.err;
  EXPECT_EQ(gotB.exitCode, 0) << gotB.err;
  EXPECT_EQ(gotB.err, "") << "t4 stands alone beside the newest: nothing to settle";
  EXPECT_EQ(listTree(t / "movement"), (V{"cam/t1.jpg", "cam/t2.jpg", "cam/t3.jpg"}));
  for (const char* n : {"t1.jpg", "t2.jpg", "t3.jpg"}) {
    EXPECT_EQ(readFile(t / (std::string("movement/cam/") + n)), std::string("chunk cam/") + n);
  }
  EXPECT_EQ(listTree(t / "record"), (V{"cam/t4.jpg", "cam/t5.jpg"}));
}

TEST_F(SafetyTest, RaceAnInterruptEndsTheWaitForTheLock) {
  chunks("cam", 5);
  auto a = startHeldPass();
  ASSERT_NE(a.pid, -1);
  auto b = testsupport::startProcess({CAMSWEEP_BIN, "record"}, env({"PASS=B"}), t.path);
  ASSERT_TRUE(waitToLock(b.pid));
  auto start = Clock::now();
  kill(b.pid, SIGINT);
  auto gotB = testsupport::finishProcess(b);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
  releaseHeldPass();
  auto gotA = testsupport::finishProcess(a);
  EXPECT_EQ(gotB.exitCode, 2);
  EXPECT_EQ(gotB.err.rfind("panic: lock record/cam: context canceled\n\n", 0), 0u) << gotB.err;
  EXPECT_EQ(callsOf("B"), V{});
  EXPECT_EQ(gotA.exitCode, 0) << gotA.err;
}

// An interrupt kills compare while it writes its count: the cut-off number is not taken for
// a still chunk, and nothing is deleted.
TEST_F(SafetyTest, AnInterruptNeverDeletesOnACutOffCount) {
  chunks("cam", 4);
  writeScript(tools, "compare", "printf 2.0736e+0 >&2; kill -INT $PPID; exec /bin/sleep 30");
  PassResult got = pass();
  EXPECT_EQ(got.proc.exitCode, 2);
  EXPECT_EQ(got.messages, V{});
  EXPECT_EQ(got.report, "signal: killed");
  EXPECT_NE(got.proc.err.find("note:      the pass was interrupted"), std::string::npos);
  EXPECT_EQ(listTree(t / "record"), (V{"cam/t1.jpg", "cam/t2.jpg", "cam/t3.jpg", "cam/t4.jpg"}));
}

// compare ends with its count while a process it started keeps the output pipe: the
// interrupt ends the pass at once, the complete count still counts.
TEST_F(SafetyTest, AnInterruptDoesNotWaitForAHeldPipe) {
  chunks("cam", 4);
  writeScript(tools, "compare",
              "printf 99 >&2; (/bin/sleep 0.3; kill -INT $PPID; exec /bin/sleep 120) & exit 1");
  auto start = Clock::now();
  PassResult got = pass();
  // Far below the holder's two minutes, far above the pass's own time under valgrind.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(60)) << "the pass waited for the pipe";
  EXPECT_EQ(got.proc.exitCode, 2);
  EXPECT_EQ(got.messages, (V{"moving record/cam/t1.jpg to movement/cam/t1.jpg"}));
  EXPECT_EQ(got.report, "failed to identify record/cam/t2.jpg: (context canceled) ");
  EXPECT_EQ(readFile(t / "movement/cam/t1.jpg"), "chunk cam/t1.jpg");
}

// A movement folder that can be written but not read: the new entry is made durable by a
// sync of its file system, and the move goes on. Run as an unprivileged user, for whom the
// folder's mode holds.
TEST_F(SafetyTest, AMovementFolderThatCannotBeRead) {
  if (!testsupport::isRoot()) GTEST_SKIP() << "needs root to run the pass as another user";
  chunks("cam", 4);
  testsupport::makeDirs(t / "movement/cam");
  auto got = passAsNobody("movement/cam", 0333);
  EXPECT_EQ(got.exitCode, 0) << got.err;
  EXPECT_EQ(listTree(t / "movement"), (V{"cam/t1.jpg", "cam/t2.jpg"}));
}

// A movement tree that the service's user may not write: the report's first line is the
// opening's, and a note gives the mkdir's own reason.
TEST_F(SafetyTest, AnUnwritableMovementTreeNamesTheMkdir) {
  if (!testsupport::isRoot()) GTEST_SKIP() << "needs root to run the pass as another user";
  chunks("cam", 4);
  testsupport::makeDirs(t / "movement");
  auto got = passAsNobody("movement", 0555);
  EXPECT_EQ(got.exitCode, 2);
  EXPECT_NE(got.err.find("\npanic: open movement/cam/t1.jpg: no such file or directory\n"),
            std::string::npos)
      << got.err;
  EXPECT_NE(got.err.find("\nnote:      mkdir movement/cam: permission denied\n"), std::string::npos)
      << got.err;
  EXPECT_EQ(readFile(t / "record/cam/t1.jpg"), "chunk cam/t1.jpg");
}

// A SIGCHLD ignored by whoever started the command (and so inherited across exec) would let
// the kernel reap the tools: the command puts it back, and the pass runs as usual.
TEST_F(SafetyTest, AnInheritedIgnoredSigchldChangesNothing) {
  chunks("cam", 3);
  auto start = Clock::now();
  auto got = testsupport::runProcess(
      {"/bin/sh", "-c", "trap '' CHLD; exec \"$0\" record", CAMSWEEP_BIN}, env(), t.path);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(got.exitCode, 0) << got.err;
  EXPECT_EQ(listTree(t / "movement"), V{"cam/t1.jpg"});
}

// Memory running out anywhere ends the pass with the failure report and status 2, never an
// abort. The limit is stepped from too small to start up to ample.
TEST_F(SafetyTest, MemoryExhaustionGivesTheReport) {
#ifdef CAMSWEEP_SANITIZED
  GTEST_SKIP() << "a sanitized program cannot run under an address-space limit";
#endif
  testsupport::makeDirs(t / "record/cam");
  for (int i = 0; i < 3000; ++i) {
    writeFile(t / ("record/cam/c" + std::string(150, '0') + std::to_string(i) + ".jpg"), "");
  }
  int reports = 0;
  for (int mib = 3; mib <= 24; ++mib) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    auto got = testsupport::runProcess(
        {"/usr/bin/prlimit", "--as=" + std::to_string(mib << 20), "--", CAMSWEEP_BIN, "record"},
        env(), t.path);
    EXPECT_EQ(got.termSignal, 0) << got.err;
    EXPECT_NE(got.exitCode, 134) << got.err;
    if (got.err.rfind("panic: out of memory\n\n", 0) == 0) {
      ++reports;
      EXPECT_EQ(got.exitCode, 2);
    }
  }
  EXPECT_GT(reports, 0) << "no limit made memory run out during the pass";
}

}  // namespace
}  // namespace camsweep
