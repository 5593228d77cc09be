// camsweep-loop with a stand-in camsweep beside it: the cadence of passes, the failure
// reports it passes on, and the passes it ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/testing.h"

namespace camsweep {
namespace {

using testing::TempDir;

size_t occurrences(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t i = s.find(what); i != std::string::npos; i = s.find(what, i + 1)) ++n;
  return n;
}

class LoopTest : public ::testing::Test {
 public:
  void SetUp() override {
    loop = t / "camsweep-loop";
    ASSERT_EQ(testing::runProcess({"/bin/cp", CAMSWEEP_LOOP_BIN, loop}).exitCode, 0);
    testing::makeDirs(t / "record");
  }
  // Runs the loop with the stand-in `body` as camsweep for `ms` milliseconds, then stops it
  // with SIGTERM. Every pass appends a line to the file "passes".
  testing::ProcessResult runFor(const std::string& body, std::vector<std::string> flags, int ms) {
    testing::writeScript(t.path, "camsweep", "echo pass >> '" + (t / "passes") + "'\n" + body);
    flags.insert(flags.begin(), loop);
    flags.push_back(t / "record");
    auto p = testing::startProcess(flags);
    usleep(static_cast<useconds_t>(ms) * 1000);
    kill(p.pid, SIGTERM);
    return testing::finishProcess(p);
  }
  size_t passes() { return occurrences(testing::readFile(t / "passes"), "pass\n"); }
  TempDir t;
  std::string loop;
};

// Passes that act come back to back; once there is nothing to do, one pass per idle pause,
// and nothing is logged.
TEST_F(LoopTest, BackToBackWhileThereIsWorkThenQuiet) {
  const std::string body =
      "n=$(wc -l < '" + (t / "passes") +
      "')\n"
      "if [ \"$n\" -le 20 ]; then echo \"2026/12/20 10:00:00 deleting $1/cam/t$n.jpg\" >&2; fi";
  auto got = runFor(body, {"--idle=0.5"}, 1500);
  EXPECT_EQ(got.exitCode, 0) << got.err;
  EXPECT_EQ(occurrences(got.err, " deleting "), 20u) << got.err;
  EXPECT_EQ(occurrences(got.err, "\n"), 20u) << "only the pass's own lines";
  // 21 passes with work come at once, then one per half second for the rest.
  EXPECT_GE(passes(), 22u);
  EXPECT_LE(passes(), 25u);
}

// A pass that keeps failing is tried again and again, but its report is passed on once per
// --report-every, whole.
TEST_F(LoopTest, AFailingPassReportsAtMostOncePerPeriod) {
  auto got = runFor("printf 'panic: number has no digits\\n\\nstep: count\\n' >&2; exit 2",
                    {"--retry=0.05", "--report-every=10"}, 1000);
  EXPECT_EQ(got.exitCode, 0);
  EXPECT_EQ(got.err, "panic: number has no digits\n\nstep: count\n");
  EXPECT_GE(passes(), 5u) << "the pass is tried again";
}

// A pass that runs too long is interrupted, and its report says so.
TEST_F(LoopTest, AHungPassIsInterrupted) {
  auto got =
      runFor("trap 'printf \"panic: signal: killed\\n\" >&2; exit 2' INT\n/bin/sleep 30 & wait",
             {"--pass-timeout=0.3", "--retry=60"}, 1500);
  EXPECT_EQ(got.exitCode, 0);
  EXPECT_EQ(got.err, "panic: signal: killed\nthe pass ran longer than 0.3 s and was interrupted\n");
  EXPECT_EQ(passes(), 1u);
}

// A stop asked for while a pass runs is followed by the kill within the grace (25 s, so that a
// move under way can finish), counted from the stop and not from the pass's deadline, even
// when the pass ignores the interrupt.
TEST_F(LoopTest, TheKillGraceCountsFromTheInterrupt) {
  testing::writeScript(t.path, "camsweep", "trap '' INT\nexec /bin/sleep 60");
  auto p = testing::startProcess({loop, "--pass-timeout=1000", t / "record"});
  usleep(300 * 1000);
  const auto start = std::chrono::steady_clock::now();
  kill(p.pid, SIGTERM);
  auto got = testing::finishProcess(p);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(29));
  EXPECT_EQ(got.exitCode, 0) << got.err;
}

// A camsweep ended by a signal is reported by the signal's name, as the runner names it.
TEST_F(LoopTest, APassEndedByASignalIsNamed) {
  auto got = runFor("kill -SEGV $$", {"--retry=60"}, 500);
  EXPECT_EQ(got.err, "panic: camsweep ended with signal: segmentation fault\n");
}

// With --windows the passes get CAMSWEEP_WINDOWS; a file they cannot parse is kept aside as
// FILE.bad with one warning, and the next pass, at once, starts from no windows.
TEST_F(LoopTest, AWindowsFileThatDoesNotParseIsKeptAside) {
  const std::string file = t / "windows";
  testing::writeFile(file, "damaged");
  auto got = runFor("echo \"$CAMSWEEP_WINDOWS\" >> '" + (t / "seen") +
                        "'\n"
                        "if [ -e \"$CAMSWEEP_WINDOWS\" ]; then\n"
                        "  printf 'panic: read windows %s: line 1: not \"camsweep windows 1\"\\n\\n"
                        "step: windows\\n' \"$CAMSWEEP_WINDOWS\" >&2; exit 2\n"
                        "fi",
                    {"--windows=" + file, "--retry=60"}, 500);
  EXPECT_EQ(got.exitCode, 0);
  EXPECT_EQ(got.err, "camsweep-loop: the movement windows in " + file +
                         " cannot be read (line 1: not \"camsweep windows 1\"); kept aside as " +
                         file + ".bad, windows start afresh\n");
  EXPECT_EQ(testing::readFile(file + ".bad"), "damaged");
  EXPECT_FALSE(testing::exists(file));
  EXPECT_GE(passes(), 2u) << "the next pass comes at once";
  EXPECT_EQ(testing::readFile(t / "seen").substr(0, file.size() + 1), file + "\n");
}

// A pass that fails the same way every few seconds logs its lines once, with its report: a
// move that never happens is not logged as made again and again.
TEST_F(LoopTest, TheLinesOfAFailingPassGoWithItsReport) {
  auto got = runFor(
      "echo '2026/12/20 10:00:00 moving r/cam/t1.jpg to m/cam/t1.jpg' >&2\n"
      "printf 'panic: write m/cam/t1.jpg: no space left on device\\n\\nstep:      moving the "
      "chunk into the movement tree\\n' >&2; exit 2",
      {"--retry=0.05", "--report-every=10"}, 1000);
  EXPECT_GE(passes(), 5u);
  EXPECT_EQ(got.err,
            "2026/12/20 10:00:00 moving r/cam/t1.jpg to m/cam/t1.jpg\n"
            "panic: write m/cam/t1.jpg: no space left on device\n\n"
            "step:      moving the chunk into the movement tree\n");
}

// Where standard error is the journal (JOURNAL_STREAM names it), every line carries its
// priority: the pass's log lines info, the failure report error, warnings warning; so that
// journalctl -p warning shows only what needs a person.
TEST_F(LoopTest, JournalPriorities) {
  const std::string file = t / "windows";
  testing::writeFile(file, "damaged");
  testing::writeScript(
      t.path, "camsweep",
      "echo pass >> '" + (t / "passes") +
          "'\n"
          "n=$(wc -l < '" +
          (t / "passes") +
          "')\n"
          "if [ \"$n\" -eq 1 ]; then printf 'panic: read windows %s: line 1: x\\n' "
          "\"$CAMSWEEP_WINDOWS\" >&2; exit 2; fi\n"
          "if [ \"$n\" -eq 2 ]; then echo '2026/12/20 10:00:00 deleting r/c/1.jpg' >&2; "
          "exit 0; fi\n"
          "printf 'panic: EOF\\n\\nstep: count\\n' >&2; exit 2");
  auto p = testing::startProcess(
      {"/bin/sh", "-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$0\" \"$@\"",
       loop, "--windows=" + file, "--retry=60", t / "record"});
  usleep(500 * 1000);
  kill(p.pid, SIGTERM);
  auto got = testing::finishProcess(p);
  EXPECT_EQ(got.err, "<4>camsweep-loop: the movement windows in " + file +
                         " cannot be read (line 1: x); kept aside as " + file +
                         ".bad, windows start afresh\n"
                         "<6>2026/12/20 10:00:00 deleting r/c/1.jpg\n"
                         "<3>panic: EOF\n<3>\n<3>step: count\n");
}

// A tree that is missing when the loop starts is reported as any failing pass; once it
// appears, read-only as a tree made after a service's sandbox shows, the loop ends with 75 to
// be started again. Here the sandbox is a read-only bind mount in a mount namespace of the
// loop's own.
TEST_F(LoopTest, ATreeThatAppearsReadOnlyEndsTheLoopToBeStartedAgain) {
  if (!testing::isRoot()) GTEST_SKIP() << "needs root for a mount namespace";
  testing::makeDirs(t / "real");
  testing::makeDirs(t / "seen");
  testing::writeScript(
      t.path, "camsweep",
      "echo pass >> '" + (t / "passes") +
          "'\nprintf 'panic: open %s: no such file or directory\\n' \"$1\" >&2; exit 2");
  auto p = testing::startProcess(
      {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
       "mount --bind -o ro \"$0\" \"$1\" && exec \"$2\" --retry=0.05 \"$1/record\"", t / "real",
       t / "seen", loop});
  usleep(300 * 1000);
  testing::makeDirs(t / "real/record");
  auto got = testing::finishProcess(p);
  EXPECT_EQ(got.exitCode, 75) << got.err;
  EXPECT_EQ(got.err, "panic: open " + (t / "seen/record") +
                         ": no such file or directory\ncamsweep-loop: " + (t / "seen/record") +
                         " has appeared, read-only in this sandbox; ending to be started again\n");
}

TEST_F(LoopTest, BadArgumentsGiveTheUsage) {
  for (std::vector<std::string> args : {std::vector<std::string>{},
                                        {"--idle=x", "/srv/record"},
                                        {"--bogus", "/srv/record"},
                                        {"/a", "/b"},
                                        // Durations past 30 days, or not finite.
                                        {"--idle=inf", "/srv/record"},
                                        {"--report-every=infinity", "/srv/record"},
                                        {"--retry=nan", "/srv/record"},
                                        {"--pass-timeout=1e300", "/srv/record"},
                                        {"--pass-timeout=2592001", "/srv/record"},
                                        {"--idle=-1", "/srv/record"},
                                        {"--pass-timeout=0", "/srv/record"},
                                        {"--windows=", "/srv/record"}}) {
    args.insert(args.begin(), loop);
    auto got = testing::runProcess(args);
    EXPECT_EQ(got.exitCode, 2);
    EXPECT_EQ(got.err.rfind("usage: camsweep-loop ", 0), 0u) << got.err;
  }
}

}  // namespace
}  // namespace camsweep
