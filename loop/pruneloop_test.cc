// Pruning in the running loop: the movement tree on a tmpfs of its own (in a mount namespace of
// the loop's), saved chunks that fill it, and a stand-in camsweep that saves chunks as a pass
// would and tells the loop in its record.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "loop/loop_fixture.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using testsupport::linesWith;
using testsupport::occurrences;
using testsupport::readFile;

// The movement tree M on a tmpfs of 256 pages (or `mount` options of the test's), holding
// `old` saved chunks of 25 pages each in M/cam dated in 1970, the first the oldest. The stand-in
// camsweep `body` may `save NAME` (M/cam/NAME, a chunk of 25 pages, told as a move) and `fail`
// (a failure of the box); it lists M/cam into the file "after" when it starts (renamed into
// place, so that a pass ended by the stop leaves the last whole listing). The loop runs until
// `done` holds (see waitOn), then for `ms` more, in which nothing more may happen that the test
// looks for; or, with `wrap` (a command that runs the loop), until it ends; M/cam is then listed
// into "ended". The recording camera holds three chunks, so that the loop gives it passes.
class PruneLoopTest : public testsupport::LoopFixture {
 public:
  void SetUp() override {
    LoopFixture::SetUp();
    if (!testsupport::isRoot()) GTEST_SKIP() << "needs root for a tmpfs in a mount namespace";
    // Chunks that the stand-in leaves where they are: the camera has work at every pass.
    stills("cam", 3);
  }
  testsupport::ProcessResult runOnTmpfs(int old, const std::string& body,
                                        std::vector<std::string> flags,
                                        const std::function<bool()>& done, int ms,
                                        std::vector<std::string> wrap = {},
                                        const std::string& mount = "size=1m",
                                        const std::string& beforeLoop = "true") {
    testsupport::writeFile(t / "chunk", std::string(100 * 1024, 'x'));
    const std::string m = t / "movement";
    useStandIn("M='" + m +
               "'\nexec 4>&3\nprintf 'camsweep record 1\\n' >&4\n"
               "/usr/bin/ls \"$M/cam\" > '" +
               (t / "after.new") + "' && /usr/bin/mv '" + (t / "after.new") + "' '" +
               (t / "after") +
               "'\n"
               "save() {\n"
               "  /usr/bin/cp '" +
               (t / "chunk") +
               "' \"$M/cam/$1\" 2>/dev/null || {\n"
               "    /usr/bin/rm -f \"$M/cam/$1\"\n"
               "    printf 'panic: write %s: no space left on device\\n' \"$M/cam/$1\" >&2\n"
               "    printf 'failed\\tspace\\tmove\\t%s\\twrite %s: no space left on "
               "device\\nend\\tfailed\\n'"
               " \"$M/cam/$1\" \"$M/cam/$1\" >&4\n"
               "    exit 2; }\n"
               "  echo \"2026/12/20 10:00:00 moving r/cam/$1 to $M/cam/$1\" >&2\n"
               "  printf 'moved\\tr/cam/%s\\t%s/cam/%s\\n' \"$1\" \"$M\" \"$1\" >&4\n"
               "}\n"
               "fail() {\n"
               "  printf 'panic: failed to identify x: (exec: \"identify\": executable file not "
               "found)\\n' >&2\n"
               "  printf 'failed\\ttool\\tidentify\\t\\tfailed to identify x\\nend\\tfailed\\n' "
               ">&4; exit 2; }\n"
               "n=$(/usr/bin/wc -l < '" +
               (t / "passes") + "')\n" + body + "\nprintf 'end\\tok\\n' >&4");
    testsupport::makeDirs(m);
    // The setup with the system's tools; the loop with the test's PATH.
    std::string setup =
        "P=$PATH; PATH=/usr/sbin:/usr/bin:/sbin:/bin; "
        "mount -t tmpfs -o " +
        mount +
        " tmpfs \"$0\" && mkdir \"$0/cam\" && i=1 && "
        "while [ $i -le " +
        std::to_string(old) +
        " ]; do cp \"$1\" \"$0/cam/old$i\" && touch -d @$((1000000 + i)) \"$0/cam/old$i\" && "
        "i=$((i + 1)); done && " +
        beforeLoop + " && shift && PATH=$P && " +
        (wrap.empty() ? "exec \"$@\"" : "\"$@\"; /usr/bin/ls \"$0/cam\" > '" + (t / "ended") + "'");
    std::vector<std::string> argv = {"/usr/bin/unshare", "-m", "--propagation", "private",
                                     "/bin/sh",          "-c", setup,           m,
                                     t / "chunk"};
    argv.insert(argv.end(), wrap.begin(), wrap.end());
    argv.push_back(loop);
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back(t / "record");
    auto p = testsupport::startProcess(argv, env());
    if (!wrap.empty()) return testsupport::finishProcess(p, 120000);
    EXPECT_TRUE(waitOn(p, done)) << "not done within a minute";
    usleep(static_cast<useconds_t>(ms) * 1000);
    return stop(p);
  }
};

// Below the floor, while passes save chunks, the oldest saved chunks are pruned until the floor
// plus one point is free; chunks saved within --keep-recent stay, and once only they are left,
// one warning says so, and when the next look will be.
TEST_F(PruneLoopTest, TheOldestArePrunedWhilePassesSave) {
  // 8 old chunks: 200 of 256 pages used, 21 % free.
  const std::string saved = "new1\nnew2\nnew3\nnew4\nnew5\nnew6\nnew7\nnew8\nnew9\n";
  auto got = runOnTmpfs(
      8, "if [ \"$n\" -le 9 ]; then save new$n; fi",
      {"--keep-free=30", "--keep-recent=60", "--idle=0.05"},
      [&] { return saidSoFar("cannot keep") && readFile(t / "after") == saved; }, 0);
  EXPECT_EQ(got.exitCode, 0) << got.err;
  const auto pruned = linesWith(got.err, " pruning " + (t / "movement/"));
  ASSERT_EQ(pruned.size(), 8u) << got.err;
  for (size_t i = 0; i < pruned.size(); ++i) {
    EXPECT_NE(pruned[i].find(" pruning " + (t / "movement/cam/old") + std::to_string(i + 1) +
                             " (saved 1970/01/1"),
              std::string::npos)
        << pruned[i];
    EXPECT_NE(pruned[i].find(" % free, floor 30 %"), std::string::npos) << pruned[i];
  }
  const auto warned = linesWith(got.err, "cannot keep");
  ASSERT_EQ(warned.size(), 1u) << got.err;
  EXPECT_NE(warned[0].find("camsweep-loop: cannot keep 30 % free for " + (t / "movement") +
                           ": no saved chunk older than 60 s is left to prune; movement tree 21 % "
                           "free, recording tree "),
            std::string::npos)
      << warned[0];
  EXPECT_NE(warned[0].find(" free; looking again in "), std::string::npos) << warned[0];
  EXPECT_EQ(readFile(t / "after"), saved);
}

// Pruning for space, with nothing settled, waits until the passes are known to go well: a tree
// with nothing to sweep is pruned, but not while a camera's first pass is still under way and
// then fails beside an idle one, nor while another pass holds a camera that none has judged.
TEST_F(PruneLoopTest, NothingSettledPrunesOnceEveryCameraIsJudged) {
  struct Case {
    const char* what;
    std::string body;
    size_t pruned;
    std::function<bool()> done;  // after which no pruning is to come
  };
  const std::string cam = t / "record/cam";
  const Case cases[] = {
      {"an idle tree", "true", 1, [&] { return saidSoFar(" pruning "); }},
      {"a slow failing camera beside an idle one",
       "case \"$CAMSWEEP_CAMERAS\" in cam) /bin/sleep 0.5; fail;; esac", 0,
       [&] { return saidSoFar("panic: "); }},
      {"a camera held by another pass", "printf 'busy\\t%s\\n' '" + cam + "' >&4", 0,
       [&] { return passes("cam") >= 3; }},
  };
  testsupport::makeDirs(t / "record/idle");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::removeTree(t / "passes");
    auto got =
        runOnTmpfs(8, c.body, {"--keep-free=30", "--keep-recent=60", "--idle=0.05"}, c.done, 500);
    EXPECT_EQ(got.exitCode, 0) << got.err;
    const auto pruned = linesWith(got.err, " pruning " + (t / "movement/"));
    ASSERT_EQ(pruned.size(), c.pruned) << got.err;
    if (c.pruned > 0) {
      EXPECT_NE(pruned[0].find(" pruning " + (t / "movement/cam/old1") + " (saved 1970/01/1"),
                std::string::npos)
          << pruned[0];
    }
  }
}

// A pass that fails for lack of space in the movement tree (it saved several chunks and used
// more than the margin) is followed by pruning at once, and by the next pass as soon as the
// floor plus one point is free, not after --retry.
TEST_F(PruneLoopTest, APassOutOfSpaceIsFollowedByPruningAtOnce) {
  // 7 old chunks: 175 of 256 pages, 31 % free; the first pass saves three and fails on the
  // fourth, the second succeeds.
  // The second pass comes long before --retry, and the test waits for it.
  auto got = runOnTmpfs(
      7, "if [ \"$n\" -eq 1 ]; then save a && save b && save c && save d; fi",
      {"--keep-free=30", "--keep-recent=60", "--retry=3600", "--idle=3600"},
      [&] { return readFile(t / "after") == "a\nb\nc\nold4\nold5\nold6\nold7\n"; }, 0);
  EXPECT_EQ(got.exitCode, 0) << got.err;
  EXPECT_EQ(passes(), 2u) << got.err;
  const auto pruned = linesWith(got.err, " pruning " + (t / "movement/"));
  ASSERT_EQ(pruned.size(), 3u) << got.err;
  for (size_t i = 0; i < pruned.size(); ++i) {
    EXPECT_NE(pruned[i].find("/movement/cam/old" + std::to_string(i + 1) + " (saved "),
              std::string::npos);
  }
  EXPECT_NE(got.err.find("panic: write " + (t / "movement/cam/d") + ": no space left on device\n"),
            std::string::npos)
      << got.err;
  EXPECT_EQ(readFile(t / "after"), "a\nb\nc\nold4\nold5\nold6\nold7\n");
}

// While every pass fails (a tool missing), recordings pile up unjudged: pruning for space would
// trade saved footage for them, and does not run; one warning says so, with both trees' space.
TEST_F(PruneLoopTest, FailingPassesArePrunedForNothing) {
  auto got = runOnTmpfs(
      8, "fail", {"--keep-free=30", "--keep-recent=60", "--retry=0.05"},
      [&] { return saidSoFar("not pruning") && passes("cam") >= 10; }, 0);
  EXPECT_EQ(got.exitCode, 0) << got.err;
  EXPECT_EQ(linesWith(got.err, " pruning " + (t / "movement/")).size(), 0u) << got.err;
  const auto warned = linesWith(got.err, "not pruning");
  ASSERT_EQ(warned.size(), 1u) << got.err;
  EXPECT_EQ(warned[0].rfind("camsweep-loop: not pruning " + (t / "movement") +
                                " for space while the passes fail: no chunk settled in 10 "
                                "minutes; movement tree 21 % free, recording tree ",
                            0),
            0u)
      << warned[0];
  EXPECT_EQ(readFile(t / "after").size(), std::string("old1\n").size() * 8);
}

// A file system out of inodes takes no new file however many blocks it has free: it is pruned
// by its inodes' free share.
TEST_F(PruneLoopTest, OutOfInodesIsOutOfSpace) {
  // 20 inodes, 10 used by the root, cam and 8 old chunks: a new chunk leaves 45 % free, below
  // the floor of 50, while the blocks are nearly all free.
  auto got = runOnTmpfs(
      8, "if [ \"$n\" -le 2 ]; then save new$n; fi",
      {"--keep-free=50", "--keep-recent=60", "--idle=0.05"},
      [&] {
        return occurrences(errSoFar, " pruning " + (t / "movement/")) >= 2 &&
               saidSoFar(" pruning " + (t / "movement/cam/old1") + " ");
      },
      0, {}, "size=16m,nr_inodes=20");
  EXPECT_EQ(got.exitCode, 0) << got.err;
  EXPECT_GE(linesWith(got.err, " pruning " + (t / "movement/")).size(), 2u) << got.err;
  EXPECT_NE(got.err.find(" pruning " + (t / "movement/cam/old1") + " "), std::string::npos)
      << got.err;
}

// A camera folder of the movement tree that is a mount of its own is never pruned: not a
// recording folder bound into it (its newest chunk among them), nor a file system of its own
// where pruning frees nothing that is short.
TEST_F(PruneLoopTest, MountsInTheMovementTreeAreNotPruned) {
  for (int i = 1; i <= 3; ++i) chunk("door/d" + std::to_string(i) + ".jpg", "door", 1000 + i);
  const std::string m = t / "movement";
  auto got = runOnTmpfs(
      8, "if [ \"$n\" -le 2 ]; then save new$n; fi",
      // The bound folders' chunks are older than any other: wrongly pruned, they would come first.
      {"--keep-free=30", "--keep-recent=60", "--idle=0.05"},
      [&] { return saidSoFar(" pruning " + m + "/cam/old1 "); }, 0, {}, "size=1m",
      "mkdir \"$0/door\" \"$0/own\" && mount --bind '" + (t / "record/door") +
          "' \"$0/door\" && mount -t tmpfs -o size=10m tmpfs \"$0/own\" && cp \"$1\" \"$0/own/o1\" "
          "&& touch -d @1 \"$0/own/o1\"");
  EXPECT_EQ(got.exitCode, 0) << got.err;
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(readFile(t / ("record/door/d" + std::to_string(i) + ".jpg")), "door") << got.err;
  }
  EXPECT_EQ(linesWith(got.err, m + "/door/").size(), 0u) << got.err;
  EXPECT_EQ(linesWith(got.err, m + "/own/").size(), 0u) << got.err;
  EXPECT_GE(linesWith(got.err, " pruning " + m + "/cam/old1 ").size(), 1u) << got.err;
}

// A kill at any moment of pruning loses only what was logged as pruned: the loop is killed as
// it removes its first, second, third chunk (strace's fault injection, at the removal's entry).
TEST_F(PruneLoopTest, AKillLosesOnlyWhatWasLogged) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace";
  // A sanitized build's leak check cannot run under ptrace.
  extraEnv = {"ASAN_OPTIONS=detect_leaks=0"};
  for (int when = 1; when <= 3; ++when) {
    testsupport::removeTree(t / "passes");
    testsupport::removeTree(t / "ended");
    // The registration the killed loop left, which the next would remove by unlinkat as it
    // starts: the removals counted are pruning's alone.
    testsupport::removeTree(t / "run");
    auto got =
        runOnTmpfs(8, "if [ \"$n\" -le 9 ]; then save new$n; fi",
                   {"--keep-free=30", "--keep-recent=60", "--idle=0.05", "--jobs=1"}, nullptr, 0,
                   {"/usr/bin/strace", "-o", t / "strace", "-e", "trace=unlinkat", "-e",
                    "inject=unlinkat:signal=KILL:when=" + std::to_string(when)});
    const auto pruned = linesWith(got.err, " pruning " + (t / "movement/"));
    // Logged: old1 .. old<when>; gone: the ones before the kill.
    ASSERT_EQ(pruned.size(), static_cast<size_t>(when)) << got.err;
    std::string left;
    for (int i = when; i <= 8; ++i) left += "old" + std::to_string(i) + "\n";
    const std::string listed = readFile(t / "ended");
    EXPECT_EQ(listed.substr(listed.size() - left.size()), left) << "killed at removal " << when;
    EXPECT_EQ(listed.find("old1\n") != std::string::npos, when == 1) << listed;
  }
}

}  // namespace
}  // namespace camsweep
