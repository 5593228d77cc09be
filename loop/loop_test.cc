// camsweep-loop with a stand-in camsweep beside it: the cadence of passes, the failure
// reports it passes on, and the passes it ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/fd.h"
#include "loop/pass.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using testsupport::TempDir;

size_t occurrences(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t i = s.find(what); i != std::string::npos; i = s.find(what, i + 1)) ++n;
  return n;
}

class LoopTest : public ::testing::Test {
 public:
  void SetUp() override {
    loop = t / "camsweep-loop";
    ASSERT_EQ(testsupport::runProcess({"/bin/cp", CAMSWEEP_LOOP_BIN, loop}).exitCode, 0);
    testsupport::makeDirs(t / "record");
  }
  // Runs the loop with the stand-in `body` as camsweep for `ms` milliseconds, then stops it
  // with SIGTERM. Every pass appends a line to the file "passes".
  testsupport::ProcessResult runFor(const std::string& body, std::vector<std::string> flags,
                                    int ms) {
    testsupport::writeScript(t.path, "camsweep", "echo pass >> '" + (t / "passes") + "'\n" + body);
    flags.insert(flags.begin(), loop);
    flags.push_back(t / "record");
    auto p = testsupport::startProcess(flags);
    usleep(static_cast<useconds_t>(ms) * 1000);
    kill(p.pid, SIGTERM);
    return testsupport::finishProcess(p);
  }
  size_t passes() { return occurrences(testsupport::readFile(t / "passes"), "pass\n"); }
  TempDir t;
  std::string loop;
};

// A pass's moves and deletions, counted for the status line, are told by the word after the
// line's time stamp: names that hold the other word (or the same) do not count.
TEST(PassTest, MovesAndDeletionsAreToldByTheLinesOwnWord) {
  TempDir t;
  testsupport::writeScript(
      t.path, "camsweep",
      "echo '2026/12/20 10:00:00 deleting r/cam/a moving b.jpg' >&2\n"
      "echo '2026/12/20 10:00:00 moving r/cam/c deleting .jpg to m/cam/c deleting .jpg' >&2\n"
      "echo '2026/12/20 10:00:00 moving r/cam/d moving .jpg to m/cam/d moving .jpg' >&2\n"
      "echo '@99999999999999 deleting r/cam/e.jpg' >&2\n");
  Settings s;
  s.root = t / "record";
  Notifier notifier;
  // Held: the lines are kept in the outcome rather than written out.
  const PassOutcome out = runPass(t / "camsweep", s, -1, true, notifier, Output{});
  EXPECT_EQ(out.status, 0) << out.report;
  EXPECT_EQ(out.moves, 2) << out.held;
  EXPECT_EQ(out.deletions, 2) << out.held;
  EXPECT_EQ(occurrences(out.held, "\n"), 4u) << out.held;
}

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
  testsupport::writeScript(t.path, "camsweep", "trap '' INT\nexec /bin/sleep 60");
  auto p = testsupport::startProcess({loop, "--pass-timeout=1000", t / "record"});
  usleep(300 * 1000);
  const auto start = std::chrono::steady_clock::now();
  kill(p.pid, SIGTERM);
  auto got = testsupport::finishProcess(p);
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
  testsupport::writeFile(file, "damaged");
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
  EXPECT_EQ(testsupport::readFile(file + ".bad"), "damaged");
  EXPECT_FALSE(testsupport::exists(file));
  EXPECT_GE(passes(), 2u) << "the next pass comes at once";
  EXPECT_EQ(testsupport::readFile(t / "seen").substr(0, file.size() + 1), file + "\n");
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
  testsupport::writeFile(file, "damaged");
  testsupport::writeScript(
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
  auto p = testsupport::startProcess(
      {"/bin/sh", "-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$0\" \"$@\"",
       loop, "--windows=" + file, "--retry=60", t / "record"});
  usleep(500 * 1000);
  kill(p.pid, SIGTERM);
  auto got = testsupport::finishProcess(p);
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
  if (!testsupport::isRoot()) GTEST_SKIP() << "needs root for a mount namespace";
  testsupport::makeDirs(t / "real");
  testsupport::makeDirs(t / "seen");
  testsupport::writeScript(
      t.path, "camsweep",
      "echo pass >> '" + (t / "passes") +
          "'\nprintf 'panic: open %s: no such file or directory\\n' \"$1\" >&2; exit 2");
  auto p = testsupport::startProcess(
      {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
       "mount --bind -o ro \"$0\" \"$1\" && exec \"$2\" --retry=0.05 \"$1/record\"", t / "real",
       t / "seen", loop});
  usleep(300 * 1000);
  testsupport::makeDirs(t / "real/record");
  auto got = testsupport::finishProcess(p);
  EXPECT_EQ(got.exitCode, 75) << got.err;
  EXPECT_EQ(got.err, "panic: open " + (t / "seen/record") +
                         ": no such file or directory\ncamsweep-loop: " + (t / "seen/record") +
                         " has appeared, read-only in this sandbox; ending to be started again\n");
}

// The movement tree on a tmpfs of 256 pages of its own (in a mount namespace of the loop's
// own), holding `old` saved chunks of 25 pages each dated in 1970, the first the oldest; the
// stand-in camsweep `body` saves chunks of 25 pages (`save NAME`: M/cam/NAME, reported as a
// move) and lists M/cam into the file "after" when it starts (renamed into place, so that a
// pass ended by the stop leaves the last whole listing). The loop runs for `ms`, or, with
// `wrap` (a command that runs the loop), until it ends; M/cam is then listed into "ended".
class PruneLoopTest : public LoopTest {
 public:
  testsupport::ProcessResult runOnTmpfs(int old, const std::string& body,
                                        std::vector<std::string> flags, int ms,
                                        std::vector<std::string> wrap = {}) {
    testsupport::writeFile(t / "chunk", std::string(100 * 1024, 'x'));
    testsupport::writeScript(t.path, "camsweep",
                             "echo pass >> '" + (t / "passes") + "'\nM='" + (t / "movement") +
                                 "'\nls \"$M/cam\" > '" + (t / "after.new") + "' && mv '" +
                                 (t / "after.new") + "' '" + (t / "after") + "'\nsave() { cp '" +
                                 (t / "chunk") +
                                 "' \"$M/cam/$1\" 2>/dev/null || { rm -f \"$M/cam/$1\"; printf "
                                 "'panic: write %s: no space left on device\\n' \"$M/cam/$1\" >&2; "
                                 "exit 2; }; echo \"2026/12/20 10:00:00 moving r/cam/$1 to "
                                 "$M/cam/$1\" >&2; }\n" +
                                 body);
    testsupport::makeDirs(t / "movement");
    std::string setup =
        "mount -t tmpfs -o size=1m tmpfs \"$0\" && mkdir \"$0/cam\" && i=1 && "
        "while [ $i -le " +
        std::to_string(old) +
        " ]; do cp \"$1\" \"$0/cam/old$i\" && touch -d @$((1000000 + i)) \"$0/cam/old$i\" && "
        "i=$((i + 1)); done && shift && " +
        (wrap.empty() ? "exec \"$@\"" : "\"$@\"; ls \"$0/cam\" > '" + (t / "ended") + "'");
    std::vector<std::string> argv = {"/usr/bin/unshare", "-m", "--propagation", "private",
                                     "/bin/sh",          "-c", setup,           t / "movement",
                                     t / "chunk"};
    argv.insert(argv.end(), wrap.begin(), wrap.end());
    argv.push_back(loop);
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back(t / "record");
    auto p = testsupport::startProcess(argv);
    if (!wrap.empty()) return testsupport::finishProcess(p);
    usleep(static_cast<useconds_t>(ms) * 1000);
    kill(p.pid, SIGTERM);
    return testsupport::finishProcess(p);
  }
  std::vector<std::string> lines(const std::string& text, const std::string& with) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = text.substr(start, nl - start);
      if (line.find(with) != std::string::npos) out.push_back(line);
    }
    return out;
  }
};

// Below the floor, each pass is preceded by pruning the oldest saved chunk until the floor
// plus one point is free; chunks saved within --keep-recent stay, and once only they are left,
// one warning says so.
TEST_F(PruneLoopTest, TheOldestArePrunedBeforeEachPass) {
  if (!testsupport::isRoot()) GTEST_SKIP() << "needs root for a tmpfs in a mount namespace";
  // 8 old chunks: 200 of 256 pages used, 21 % free.
  auto got = runOnTmpfs(
      8, "n=$(wc -l < '" + (t / "passes") + "')\nif [ \"$n\" -le 9 ]; then save new$n; fi",
      {"--keep-free=30", "--keep-recent=60", "--idle=0.05"}, 2000);
  EXPECT_EQ(got.exitCode, 0) << got.err;
  const auto pruned = lines(got.err, " pruning ");
  ASSERT_EQ(pruned.size(), 8u) << got.err;
  for (size_t i = 0; i < pruned.size(); ++i) {
    EXPECT_NE(pruned[i].find(" pruning " + (t / "movement/cam/old") + std::to_string(i + 1) +
                             " (saved 1970/01/1"),
              std::string::npos)
        << pruned[i];
    EXPECT_NE(pruned[i].find(" % free, floor 30 %"), std::string::npos) << pruned[i];
  }
  const auto warned = lines(got.err, "cannot keep");
  ASSERT_EQ(warned.size(), 1u) << got.err;
  EXPECT_NE(warned[0].find("camsweep-loop: cannot keep 30 % free for " + (t / "movement") +
                           ": no saved chunk older than 60 s is left to prune; movement tree 21 % "
                           "free, recording tree "),
            std::string::npos)
      << warned[0];
  EXPECT_EQ(testsupport::readFile(t / "after"),
            "new1\nnew2\nnew3\nnew4\nnew5\nnew6\nnew7\nnew8\nnew9\n");
}

// A pass that fails for lack of space in the movement tree (it saved several chunks and used
// more than the margin) is followed by pruning at once, and by the next pass as soon as the
// floor plus one point is free, not after --retry.
TEST_F(PruneLoopTest, APassOutOfSpaceIsFollowedByPruningAtOnce) {
  if (!testsupport::isRoot()) GTEST_SKIP() << "needs root for a tmpfs in a mount namespace";
  // 7 old chunks: 175 of 256 pages, 31 % free; the first pass saves three and fails on the
  // fourth, the second succeeds.
  auto got =
      runOnTmpfs(7,
                 "n=$(wc -l < '" + (t / "passes") +
                     "')\nif [ \"$n\" -eq 1 ]; then save a && save b && save c && save d; fi",
                 {"--keep-free=30", "--keep-recent=60", "--retry=60", "--idle=60"}, 1500);
  EXPECT_EQ(got.exitCode, 0) << got.err;
  EXPECT_EQ(passes(), 2u) << got.err;
  const auto pruned = lines(got.err, " pruning ");
  ASSERT_EQ(pruned.size(), 3u) << got.err;
  for (size_t i = 0; i < pruned.size(); ++i) {
    EXPECT_NE(pruned[i].find("/movement/cam/old" + std::to_string(i + 1) + " (saved "),
              std::string::npos);
  }
  EXPECT_NE(got.err.find("panic: write " + (t / "movement/cam/d") + ": no space left on device\n"),
            std::string::npos)
      << got.err;
  EXPECT_EQ(testsupport::readFile(t / "after"), "a\nb\nc\nold4\nold5\nold6\nold7\n");
}

// A kill at any moment of pruning loses only what was logged as pruned: the loop is killed as
// it removes its first, second, third chunk (strace's fault injection, at the removal's entry).
TEST_F(PruneLoopTest, AKillLosesOnlyWhatWasLogged) {
  if (!testsupport::isRoot() || access("/usr/bin/strace", X_OK) != 0) {
    GTEST_SKIP() << "needs root for a tmpfs in a mount namespace, and strace";
  }
  for (int when = 1; when <= 3; ++when) {
    testsupport::removeTree(t / "passes");
    testsupport::removeTree(t / "ended");
    auto got = runOnTmpfs(
        8, "n=$(wc -l < '" + (t / "passes") + "')\nif [ \"$n\" -le 9 ]; then save new$n; fi",
        {"--keep-free=30", "--keep-recent=60", "--idle=0.05"}, 0,
        {"/usr/bin/strace", "-o", t / "strace", "-e", "trace=unlinkat", "-e",
         "inject=unlinkat:signal=KILL:when=" + std::to_string(when)});
    const auto pruned = lines(got.err, " pruning ");
    // Logged: old1 .. old<when>; gone: the ones before the kill.
    ASSERT_EQ(pruned.size(), static_cast<size_t>(when)) << got.err;
    std::string left;
    for (int i = when; i <= 8; ++i) left += "old" + std::to_string(i) + "\n";
    std::string saved;
    for (int i = 1; i < when; ++i) saved += "new" + std::to_string(i) + "\n";
    EXPECT_EQ(testsupport::readFile(t / "ended"), saved + left) << "killed at removal " << when;
  }
}

// A service manager that has stopped reading its notification socket never stops the sweep:
// the status lines that cannot be sent are dropped, the passes go on, and a stop still ends the
// loop at once.
TEST_F(LoopTest, ANotifySocketNobodyReadsDoesNotStopTheSweep) {
  const std::string address = t / "notify";
  Fd sock(socket(AF_UNIX, SOCK_DGRAM, 0));
  ASSERT_TRUE(sock.valid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", address.c_str());
  ASSERT_EQ(bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  testsupport::writeScript(t.path, "camsweep", "echo pass >> '" + (t / "passes") + "'");
  auto p =
      testsupport::startProcess({loop, "--idle=0.01", t / "record"}, {"NOTIFY_SOCKET=" + address});
  usleep(1500 * 1000);
  kill(p.pid, SIGTERM);
  // Far beyond the moment a loop that is not stuck takes to end.
  auto got = testsupport::finishProcess(p, 60000);
  EXPECT_FALSE(got.timedOut) << "the stop did not end the loop";
  EXPECT_EQ(got.exitCode, 0) << got.err;
  // Far more passes than the socket holds datagrams (ten by default).
  EXPECT_GE(passes(), 30u);
}

// SIGHUP (the terminal of a loop run by hand going away) ends the loop as SIGTERM does: the pass
// is interrupted and ends with it. And a loop killed outright takes its pass with it.
TEST_F(LoopTest, ThePassNeverOutlivesTheLoop) {
  const std::string pidFile = t / "pass.pid";
  for (int sig : {SIGHUP, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    testsupport::removeTree(pidFile);
    testsupport::writeScript(t.path, "camsweep",
                             "echo $$ > '" + pidFile + ".new'; mv '" + pidFile + ".new' '" +
                                 pidFile + "'; exec /bin/sleep 60");
    auto p = testsupport::startProcess({loop, t / "record"});
    ASSERT_TRUE(testsupport::waitForFile(pidFile, 20000));
    const pid_t pass = static_cast<pid_t>(std::stol(testsupport::readFile(pidFile)));
    kill(p.pid, sig);
    auto got = testsupport::finishProcess(p, 60000);
    EXPECT_FALSE(got.timedOut);
    if (sig == SIGHUP) {
      EXPECT_EQ(got.exitCode, 0) << got.err;
    }
    bool gone = false;
    for (int i = 0; i < 2000 && !gone; ++i) {
      std::string stat = testsupport::readFile("/proc/" + std::to_string(pass) + "/stat");
      gone = stat.empty() || stat.find(") Z ") != std::string::npos;
      if (!gone) usleep(10 * 1000);
    }
    EXPECT_TRUE(gone) << "the pass " << pass << " outlived the loop";
    if (!gone) kill(pass, SIGKILL);
  }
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
                                        {"--windows=", "/srv/record"},
                                        {"--keep-free=100", "/srv/record"},
                                        {"--keep-free=-1", "/srv/record"},
                                        {"--keep-free=5%", "/srv/record"},
                                        {"--keep-days=1.5", "/srv/record"},
                                        {"--keep-days=-1", "/srv/record"},
                                        {"--keep-recent=inf", "/srv/record"}}) {
    args.insert(args.begin(), loop);
    auto got = testsupport::runProcess(args);
    EXPECT_EQ(got.exitCode, 2);
    EXPECT_EQ(got.err.rfind("usage: camsweep-loop ", 0), 0u) << got.err;
  }
}

}  // namespace
}  // namespace camsweep
