// End-to-end tests of the command's interface: the cameras it is given, the paths it prints,
// its usage, its report, and interrupts while a tool runs.
#include "cmd/camsweep_fixture.h"

#include <chrono>

namespace camsweep {
namespace {

using namespace e2e;
using cli::CamsweepTest;

// CAMSWEEP_CAMERAS: only the camera folders it names, in name order whatever order it gives
// them in, each walked as in a plain pass (the first deletion ends the pass); a name that no
// folder can have fails before anything is done.
TEST_F(CamsweepTest, APassOverTheCamerasItIsGiven) {
  for (const char* cam : {"a", "b", "c"}) {
    for (int i = 1; i <= 3; ++i) chunk(std::string(cam) + "/t" + std::to_string(i) + ".jpg", 5000);
  }
  moving("t1.jpg");
  auto only = [&](const std::string& cameras) {
    return testsupport::runPass(
        {"record"},
        {"PATH=" + tools, "CALLS=" + calls, "ANSWERS=" + answers, "CAMSWEEP_CAMERAS=" + cameras},
        t.path);
  };
  PassResult got = only("c/b/c");
  EXPECT_EQ(got.proc.exitCode, 0) << got.proc.err;
  EXPECT_EQ(got.messages, (V{"moving record/b/t1.jpg to movement/b/t1.jpg",
                             "moving record/c/t1.jpg to movement/c/t1.jpg"}));
  EXPECT_EQ(listTree(t / "record/a"), (V{"t1.jpg", "t2.jpg", "t3.jpg"})) << "a was not named";
  for (const char* bad : {"b//c", "/b", "b/", ".", "b/..", "x/../a"}) {
    SCOPED_TRACE(bad);
    got = only(bad);
    EXPECT_EQ(got.proc.exitCode, 2);
    EXPECT_EQ(got.report.rfind("CAMSWEEP_CAMERAS: not a camera folder's name: ", 0), 0u)
        << got.report;
    EXPECT_EQ(got.messages, V{});
  }
  got = only("gone");
  EXPECT_EQ(got.proc.exitCode, 2);
  EXPECT_EQ(got.report, "open record/gone: no such file or directory");
}

TEST_F(CamsweepTest, RelativeRootsGiveRelativePaths) {
  chunk("door/t1.jpg", 1000);
  moving("t1.jpg");
  chunk("door/t2.jpg", 5000);
  chunk("door/t3.jpg", 5000);
  chunk("door/t4.jpg", 5000);
  PassResult got = run({"./record"}, t.path);
  EXPECT_EQ(got.proc.exitCode, 0) << got.proc.err;
  EXPECT_EQ(got.messages, (V{"moving record/door/t1.jpg to movement/door/t1.jpg",
                             "deleting record/door/t2.jpg"}));
  EXPECT_EQ(callLines(),
            (V{"identify ./record/door/t1.jpg",
               "compare -metric AE -fuzz 15% ./record/door/t1.jpg ./record/door/t2.jpg null:",
               "identify ./record/door/t2.jpg",
               "compare -metric AE -fuzz 15% ./record/door/t2.jpg ./record/door/t3.jpg null:"}));

  // From inside the root, "." gives paths without the word: a deletion works, a move cannot.
  chunk("door/t5.jpg", 5000);
  got = run({"."}, root);
  EXPECT_EQ(got.proc.exitCode, 0) << got.proc.err;
  EXPECT_EQ(got.messages, (V{"deleting door/t3.jpg"}));
  chunk("door/t6.jpg", 5000);
  moving("t4.jpg");
  got = run({"."}, root);
  EXPECT_EQ(got.proc.exitCode, 2);
  EXPECT_EQ(got.report, "would overwrite original door/t4.jpg");
  EXPECT_EQ(got.messages, V{});
  EXPECT_TRUE(exists(root + "/door/t4.jpg"));
}

TEST_F(CamsweepTest, AbsoluteRootAndChunkNamesThatLookLikeOptions) {
  // Stems begin with "-" and "@", which no temporary folder name holds.
  chunk("cam/-1.jpg", 1000);
  moving("-1.jpg");
  chunk("cam/-2.jpg", 5000);
  chunk("cam/@3.jpg", 5000);
  PassResult got = run({root});
  EXPECT_EQ(got.proc.exitCode, 0) << got.proc.err;
  EXPECT_EQ(got.messages,
            (V{"moving " + root + "/cam/-1.jpg to " + t.path + "/movement/cam/-1.jpg"}));
  EXPECT_EQ(callLines(), (V{"identify " + root + "/cam/-1.jpg", "compare -metric AE -fuzz 15% " +
                                                                    root + "/cam/-1.jpg " + root +
                                                                    "/cam/-2.jpg null:"}));
  EXPECT_EQ(readFile(t.path + "/movement/cam/-1.jpg"), "chunk cam/-1.jpg");
}

TEST_F(CamsweepTest, NoArgumentPrintsUsage) {
  chunk("door/t1.jpg");
  auto p = testsupport::runProcess({CAMSWEEP_BIN}, {"PATH=" + tools, "CALLS=" + calls}, t.path);
  EXPECT_EQ(p.exitCode, 2);
  EXPECT_EQ(p.err, "usage: camsweep ROOT\n");
  EXPECT_EQ(p.out, "");
  EXPECT_FALSE(exists(calls));
}

// --help and --version, as the first argument and exactly, answer on standard output and end
// with 0; anything else is a root, and a tree of that name is reached as ./--help.
TEST_F(CamsweepTest, HelpAndVersionAsTheFirstArgumentOnly) {
  auto run = [&](V args) {
    args.insert(args.begin(), CAMSWEEP_BIN);
    return testsupport::runProcess(args, {"PATH=" + tools, "CALLS=" + calls}, t.path);
  };
  auto help = run({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind("usage: camsweep ROOT\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("\n  --help "), std::string::npos);
  EXPECT_NE(help.out.find("\n  --version "), std::string::npos);
  auto version = run({"--version", "ignored"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "camsweep " CAMSWEEP_VERSION "\n");
  for (const char* root : {"--helpx", "-help", "--Version"}) {
    auto other = run({root});
    EXPECT_EQ(other.exitCode, 2) << root;
    EXPECT_EQ(
        other.err.rfind(std::string("panic: open ") + root + ": no such file or directory", 0), 0u)
        << other.err;
  }
  // A tree named --help, reached as ./--help, and help asked for after a root: a pass.
  chunk("door/t1.jpg");
  chunk("door/t2.jpg");
  chunk("door/t3.jpg");
  ASSERT_EQ(rename((t / "record").c_str(), (t / "--help").c_str()), 0);
  auto tree = run({"./--help", "--help"});
  EXPECT_EQ(tree.exitCode, 0) << tree.err;
  EXPECT_EQ(tree.out, "");
  EXPECT_NE(tree.err.find(" deleting --help/door/t1.jpg\n"), std::string::npos) << tree.err;
}

TEST_F(CamsweepTest, TheFailureReportSaysWhereAndCarriesShortFrames) {
  PassResult got = run({"missing"}, t.path);
  EXPECT_EQ(got.proc.exitCode, 2);
  const std::string& err = got.proc.err;
  ASSERT_EQ(err.rfind("panic: open missing: no such file or directory\n\n"
                      "step:      opening or listing the recording tree missing\n\n"
                      "#0 openFolder\n",
                      0),
            0u)
      << err;
  EXPECT_NE(err.find("\n#1 Run\n"), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with(" main\n")) << err;
}

TEST_F(CamsweepTest, AFailedDeletionIsReportedAfterItsLine) {
  if (!testsupport::isRoot()) GTEST_SKIP() << "needs root for a read-only bind mount";
  chunk("door/t1.jpg");
  chunk("door/t2.jpg");
  chunk("door/t3.jpg");
  if (!testsupport::enterPrivateMounts()) GTEST_SKIP() << "no private mount namespace here";
  if (mount(root.c_str(), root.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      mount(nullptr, root.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    GTEST_SKIP() << "cannot make a read-only bind mount here: " << std::strerror(errno);
  }
  PassResult got = run({"record"}, t.path);
  umount2(root.c_str(), MNT_DETACH);
  EXPECT_EQ(got.proc.exitCode, 2);
  EXPECT_EQ(got.messages, (V{"deleting record/door/t1.jpg"}));
  EXPECT_EQ(got.report, "remove record/door/t1.jpg: read-only file system");
  EXPECT_TRUE(exists(root + "/door/t1.jpg"));
}

// Interrupts: the stand-in interrupts the command itself (its parent) and then waits, so
// the signal always comes while the tool runs.
class InterruptTest : public CamsweepTest {
 public:
  void SetUp() override {
    CamsweepTest::SetUp();
    chunk("door/t1.jpg");
    chunk("door/t2.jpg");
    chunk("door/t3.jpg");
    chunk("door/t4.jpg");
  }
  PassResult timedRun() {
    auto start = std::chrono::steady_clock::now();
    PassResult got = run({"record"}, t.path);
    took = std::chrono::steady_clock::now() - start;
    return got;
  }
  std::chrono::steady_clock::duration took{};
};

TEST_F(InterruptTest, WhileIdentifyRunsTheToolDiesAndThePassFails) {
  writeScript(tools, "identify", "kill -INT $PPID\nexec /bin/sleep 300");
  PassResult got = timedRun();
  EXPECT_EQ(got.proc.termSignal, 0);
  EXPECT_EQ(got.proc.exitCode, 2);
  EXPECT_EQ(got.report, "failed to identify record/door/t1.jpg: (signal: killed) ");
  EXPECT_LT(took, std::chrono::seconds(120)) << "the tool was not killed";
  EXPECT_EQ(trees(), (V{"record/door/t1.jpg", "record/door/t2.jpg", "record/door/t3.jpg",
                        "record/door/t4.jpg"}));
}

TEST_F(InterruptTest, ASecondInterruptDoesNotEndTheCommand) {
  writeScript(tools, "identify",
              "kill -INT $PPID; kill -INT $PPID; kill -INT $PPID\nexec /bin/sleep 300");
  PassResult got = timedRun();
  EXPECT_EQ(got.proc.termSignal, 0);
  EXPECT_EQ(got.proc.exitCode, 2);
  EXPECT_EQ(got.report, "failed to identify record/door/t1.jpg: (signal: killed) ");
}

TEST_F(InterruptTest, WhileCompareRunsACompleteCountIsUsedAndTheNextTestRefused) {
  writeScript(tools, "compare",
              "echo \"compare $*\" >> \"$CALLS\"\nprintf 99\nkill -INT $PPID\nexec /bin/sleep 300");
  PassResult got = timedRun();
  EXPECT_EQ(got.proc.exitCode, 2);
  EXPECT_EQ(got.messages, (V{"moving record/door/t1.jpg to movement/door/t1.jpg"}));
  EXPECT_EQ(got.report, "failed to identify record/door/t2.jpg: (context canceled) ");
  EXPECT_LT(took, std::chrono::seconds(120)) << "the tool was not killed";
  EXPECT_EQ(trees(), (V{"record/door/t2.jpg", "record/door/t3.jpg", "record/door/t4.jpg",
                        "movement/door/t1.jpg"}));
  // The second identify was refused before it started.
  EXPECT_EQ(callLines(), (V{"identify ./record/door/t1.jpg",
                            "compare -metric AE -fuzz 15% ./record/door/t1.jpg "
                            "./record/door/t2.jpg null:"}));
}

TEST_F(InterruptTest, AnInterruptAfterTheLastTestChangesNothing) {
  // The only pair's compare answers, then interrupts in the background once it has ended.
  writeScript(tools, "compare", "printf 0\n(/bin/sleep 0.2; kill -INT $PPID) >/dev/null 2>&1 &");
  remove((root + "/door/t4.jpg").c_str());
  remove((root + "/door/t3.jpg").c_str());
  chunk("door/t3.jpg");
  PassResult got = timedRun();
  EXPECT_EQ(got.proc.exitCode, 0) << got.proc.err;
  EXPECT_EQ(got.messages, (V{"deleting record/door/t1.jpg"}));
}

}  // namespace
}  // namespace camsweep
