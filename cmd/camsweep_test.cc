// End-to-end tests: the built command on temporary recording trees, with stand-in tools.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>

#include "testsupport/e2e.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using namespace e2e;

// identify prints the size (30x30, or what answers/NAME.size says) after the path it was
// given; compare prints the count in answers/NAME for the pair's first chunk, 0 when there
// is none. Both note their arguments in the calls file. Built-ins only: PATH holds just them.
const char* kIdentify = R"(echo "identify $*" >> "$CALLS"
n=${1##*/}; size=30x30
if [ -f "$ANSWERS/$n.size" ]; then read -r size < "$ANSWERS/$n.size"; fi
echo "$1 PNG $size $size+0+0 8-bit sRGB 1.2KB 0.000u 0:00.000")";
const char* kCompare = R"(echo "compare $*" >> "$CALLS"
n=${5##*/}; count=0
if [ -f "$ANSWERS/$n" ]; then read -r count < "$ANSWERS/$n"; fi
printf '%s' "$count" >&2
exit 1)";

class CamsweepTest : public ::testing::Test {
 public:
  void SetUp() override {
    root = t / "record";
    tools = t / "bin";
    answers = t / "answers";
    calls = t / "calls";
    testsupport::makeDirs(root);
    testsupport::makeDirs(answers);
    writeScript(tools, "identify", kIdentify);
    writeScript(tools, "compare", kCompare);
  }

  // A chunk with the given modification time (seconds, nanoseconds since the epoch).
  void chunk(const std::string& rel, long long sec = 1'000'000, long nsec = 0) {
    writeFile(root + "/" + rel, "chunk " + rel);
    setMtime(root + "/" + rel, sec, nsec);
  }
  // The pair starting at chunk NAME shows movement.
  void moving(const std::string& name, const std::string& count = "99") {
    writeFile(answers + "/" + name, count + "\n");
  }

  PassResult run(V args, const std::string& cwd = "") {
    return testsupport::runPass(args, {"PATH=" + tools, "CALLS=" + calls, "ANSWERS=" + answers},
                                cwd);
  }

  V callLines() { return testsupport::lines(readFile(calls)); }

  // The files of both trees, relative to the test folder.
  V trees() {
    V out;
    for (const char* top : {"record", "movement"}) {
      for (const auto& f : listTree(t / top)) out.push_back(std::string(top) + "/" + f);
    }
    return out;
  }

  TempDir t;
  std::string root, tools, answers, calls;
};

// One pass over a tree, checked for its log, report, status, tool calls and resulting trees.
struct Scenario {
  const char* name;
  std::function<void(CamsweepTest&)> setup;
  // Arguments; "ROOT" stands for the recording tree's path.
  V args;
  int status;
  V messages;
  std::string report;  // "" for none
  V tree;
  int identifyCalls;
};

TEST_F(CamsweepTest, Scenarios) {
  const Scenario scenarios[] = {
      {"empty root", [](CamsweepTest&) {}, {"ROOT"}, 0, V{}, "", V{}, 0},
      {"movement, window and the deletion that ends the pass",
       [](CamsweepTest& c) {
         c.chunk("door/t1.jpg", 1000);
         c.moving("t1.jpg");
         c.chunk("door/t2.jpg", 1100);  // in the window
         c.chunk("door/t3.jpg", 1180);  // exactly 180 s after: outside
         c.chunk("door/t4.jpg", 1200);
         c.chunk("door/t5.jpg", 1300);
       },
       {"ROOT"},
       0,
       V{"moving record/door/t1.jpg to movement/door/t1.jpg",
         "moving record/door/t2.jpg to movement/door/t2.jpg", "deleting record/door/t3.jpg"},
       "",
       V{"record/door/t4.jpg", "record/door/t5.jpg", "movement/door/t1.jpg",
         "movement/door/t2.jpg"},
       3},
      {"one nanosecond inside the window is kept",
       [](CamsweepTest& c) {
         c.chunk("door/t1.jpg", 1000, 500);
         c.moving("t1.jpg");
         c.chunk("door/t2.jpg", 1180, 499);
         c.chunk("door/t3.jpg", 1180, 500);
         c.chunk("door/t4.jpg", 1300);
         c.chunk("door/t5.jpg", 1400);
       },
       {"ROOT"},
       0,
       V{"moving record/door/t1.jpg to movement/door/t1.jpg",
         "moving record/door/t2.jpg to movement/door/t2.jpg", "deleting record/door/t3.jpg"},
       "",
       V{"record/door/t4.jpg", "record/door/t5.jpg", "movement/door/t1.jpg",
         "movement/door/t2.jpg"},
       3},
      {"the epoch window: kept before 00:03:00 UTC 1970",
       [](CamsweepTest& c) {
         c.chunk("yard/t1.jpg", 179, 999999999);
         c.chunk("yard/t2.jpg", 180);
         c.chunk("yard/t3.jpg", 5000);
         c.chunk("yard/t4.jpg", 5000);
       },
       {"ROOT"},
       0,
       V{"moving record/yard/t1.jpg to movement/yard/t1.jpg", "deleting record/yard/t2.jpg"},
       "",
       V{"record/yard/t3.jpg", "record/yard/t4.jpg", "movement/yard/t1.jpg"},
       2},
      {"a later movement with an older time replaces the window",
       [](CamsweepTest& c) {
         c.chunk("yard/t1.jpg", 2000);
         c.moving("t1.jpg");
         c.chunk("yard/t2.jpg", 1000);
         c.moving("t2.jpg");
         c.chunk("yard/t3.jpg", 1900);  // inside t1's window, not t2's
         c.chunk("yard/t4.jpg", 3000);
         c.chunk("yard/t5.jpg", 3000);
       },
       {"ROOT"},
       0,
       V{"moving record/yard/t1.jpg to movement/yard/t1.jpg",
         "moving record/yard/t2.jpg to movement/yard/t2.jpg", "deleting record/yard/t3.jpg"},
       "",
       V{"record/yard/t4.jpg", "record/yard/t5.jpg", "movement/yard/t1.jpg",
         "movement/yard/t2.jpg"},
       3},
      {"chunks dated before the movement but walked after it are kept",
       [](CamsweepTest& c) {
         c.chunk("yard/t1.jpg", 2000);
         c.moving("t1.jpg");
         c.chunk("yard/t2.jpg", 10);
         c.chunk("yard/t3.jpg", 3000);
         c.chunk("yard/t4.jpg", 3000);
       },
       {"ROOT"},
       0,
       V{"moving record/yard/t1.jpg to movement/yard/t1.jpg",
         "moving record/yard/t2.jpg to movement/yard/t2.jpg"},
       "",
       V{"record/yard/t3.jpg", "record/yard/t4.jpg", "movement/yard/t1.jpg",
         "movement/yard/t2.jpg"},
       2},
      {"the window does not carry over to the next camera; a deletion ends the pass",
       [](CamsweepTest& c) {
         c.chunk("a/1.jpg", 1000);
         c.moving("1.jpg");
         c.chunk("a/2.jpg", 1010);
         c.chunk("a/3.jpg", 1020);
         c.chunk("a/4.jpg", 1020);
         c.chunk("b/1b.jpg", 1030);
         c.chunk("b/2b.jpg", 1040);
         c.chunk("b/3b.jpg", 1050);
         c.chunk("c/x.jpg", 1000);
         c.moving("x.jpg");
         c.chunk("c/y.jpg", 1000);
         c.chunk("c/z.jpg", 1000);
       },
       {"ROOT"},
       0,
       V{"moving record/a/1.jpg to movement/a/1.jpg", "moving record/a/2.jpg to movement/a/2.jpg",
         "deleting record/b/1b.jpg"},
       "",
       V{"record/a/3.jpg", "record/a/4.jpg", "record/b/2b.jpg", "record/b/3b.jpg", "record/c/x.jpg",
         "record/c/y.jpg", "record/c/z.jpg", "movement/a/1.jpg", "movement/a/2.jpg"},
       3},
      {"what is not a camera or not a chunk",
       [](CamsweepTest& c) {
         c.chunk("stray.jpg");                 // a file in the root
         c.chunk("door/sub/inner.jpg");        // a folder in a camera
         c.chunk("elsewhere/target.jpg", 50);  // a link's target
         c.chunk("door/b.jpg");
         c.chunk("door/c.jpg");
         auto at = [&](const std::string& rel) { return c.root + "/" + rel; };
         EXPECT_EQ(symlink(at("door").c_str(), at("linkcam").c_str()), 0);  // a link in the root
         EXPECT_EQ(symlink(at("elsewhere/target.jpg").c_str(), at("door/a.jpg").c_str()), 0);
         EXPECT_EQ(symlink(at("door/sub").c_str(), at("door/d-dirlink").c_str()), 0);
       },
       {"ROOT"},
       0,
       // a.jpg is a link judged by its target's time (50 s: inside the epoch window).
       V{"moving record/door/a.jpg to movement/door/a.jpg", "deleting record/door/b.jpg"},
       "",
       V{"record/door/c.jpg", "record/door/d-dirlink", "record/door/sub/inner.jpg",
         "record/elsewhere/target.jpg", "record/linkcam", "record/stray.jpg",
         "movement/door/a.jpg"},
       2},
      {"dot names are cameras and chunks",
       [](CamsweepTest& c) {
         c.chunk(".hidden/.t1");
         c.chunk(".hidden/t2.jpg");
         c.chunk(".hidden/t3.jpg");
       },
       {"ROOT"},
       0,
       V{"deleting record/.hidden/.t1"},
       "",
       V{"record/.hidden/t2.jpg", "record/.hidden/t3.jpg"},
       1},
      {"stems set chunks aside",
       [](CamsweepTest& c) {
         for (const char* n : {"15.jpg", "25.jpg", "4.jpg", "5.jpg"})
           c.chunk(std::string("a/") + n);
         for (const char* n : {"-1.jpg", "-2.jpg", ".late"}) c.chunk(std::string("b/") + n);
         for (const char* n : {"1.jpg", "2.jpg", "5.jpg"}) c.chunk(std::string("cam5/") + n);
         for (const char* n : {"only.jpg"}) c.chunk(std::string("d/") + n);
         for (const char* n : {"x1.jpg", "x2.jpg"}) c.chunk(std::string("e/") + n);
       },
       {"ROOT"},
       0,
       V{},
       "",
       V{"record/a/15.jpg", "record/a/25.jpg", "record/a/4.jpg", "record/a/5.jpg",
         "record/b/-1.jpg", "record/b/-2.jpg", "record/b/.late", "record/cam5/1.jpg",
         "record/cam5/2.jpg", "record/cam5/5.jpg", "record/d/only.jpg", "record/e/x1.jpg",
         "record/e/x2.jpg"},
       0},
      {"every chunk with the newest stem is set aside",
       [](CamsweepTest& c) {
         for (const char* n : {"t1.jpg", "t2.jpg", "t9.jpg", "t9.mp4", "t9.txt"}) {
           c.chunk(std::string("cam/") + n);
         }
       },
       {"ROOT", "extra", "arguments"},
       0,
       V{"deleting record/cam/t1.jpg"},
       "",
       V{"record/cam/t2.jpg", "record/cam/t9.jpg", "record/cam/t9.mp4", "record/cam/t9.txt"},
       1},
      {"a missing root",
       [](CamsweepTest& c) { rmdir(c.root.c_str()); },
       {"ROOT"},
       2,
       V{},
       "open record: no such file or directory",
       V{},
       0},
      {"a root that is a file",
       [](CamsweepTest& c) {
         rmdir(c.root.c_str());
         writeFile(c.root, "not a folder");
       },
       {"ROOT"},
       2,
       V{},
       "readdirent record: not a directory",
       V{},
       0},
      {"a dangling link as the chunk being settled",
       [](CamsweepTest& c) {
         c.chunk("cam/t2.jpg");
         c.chunk("cam/t3.jpg");
         EXPECT_EQ(symlink((c.root + "/nowhere").c_str(), (c.root + "/cam/t1.jpg").c_str()), 0);
       },
       {"ROOT"},
       2,
       V{},
       "stat record/cam/t1.jpg: no such file or directory",
       V{"record/cam/t1.jpg", "record/cam/t2.jpg", "record/cam/t3.jpg"},
       0},
      {"a failing movement test ends the pass",
       [](CamsweepTest& c) {
         c.chunk("cam/t1.jpg");
         c.chunk("cam/t2.jpg");
         c.chunk("cam/t3.jpg");
         c.moving("t1.jpg", "12 pixels");
       },
       {"ROOT"},
       2,
       V{},
       "expected end of string, found ' '",
       V{"record/cam/t1.jpg", "record/cam/t2.jpg", "record/cam/t3.jpg"},
       1},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    for (const std::string& p : {root, t / "movement", calls, answers}) testsupport::removeTree(p);
    testsupport::makeDirs(root);
    testsupport::makeDirs(answers);
    s.setup(*this);
    V args = s.args;
    for (auto& a : args) {
      if (a == "ROOT") a = "record";
    }
    PassResult got = run(args, t.path);
    EXPECT_EQ(got.proc.exitCode, s.status) << got.proc.err;
    EXPECT_EQ(got.messages, s.messages);
    EXPECT_EQ(got.report, s.report);
    EXPECT_EQ(trees(), s.tree);
    int identified = 0;
    if (exists(calls)) {
      for (const auto& l : callLines()) identified += l.rfind("identify ", 0) == 0;
    }
    EXPECT_EQ(identified, s.identifyCalls);
  }
}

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
