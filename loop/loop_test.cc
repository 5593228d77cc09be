// camsweep-loop end to end, with the real camsweep (or a stand-in where the test needs a pass
// of its own making) and stand-in tools: the cadence of the passes, what a failing camera costs
// the others, the reports, the journal, signals and the service manager.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/fd.h"
#include "loop/cpus.h"
#include "loop/loop_fixture.h"
#include "loop/settings.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using testsupport::linesWith;
using testsupport::occurrences;
using testsupport::readFile;

class LoopTest : public testsupport::LoopFixture {};

// Passes over a camera come back to back while they delete, each camera on its own; once there
// is nothing left to do (fewer than two chunks to walk), no pass at all, and nothing is logged.
// (One pass a process here: with tests run ahead, a process makes several.)
TEST_F(LoopTest, BackToBackWhileThereIsWorkThenQuiet) {
  stills("a", 12);
  stills("b", 12);
  auto got = runUntil(
      {"--idle=0.5", "--jobs=2", "--no-ahead"}, [&] { return leftIn("a", 2) && leftIn("b", 2); },
      1500);
  EXPECT_EQ(got.exitCode, 0) << got.err;
  EXPECT_EQ(occurrences(got.err, " deleting " + (t / "record/a/")), 10u) << got.err;
  EXPECT_EQ(occurrences(got.err, " deleting " + (t / "record/b/")), 10u) << got.err;
  EXPECT_EQ(occurrences(got.err, "\n"), 20u) << "only the passes' own lines\n" << got.err;
  // Ten passes, each with work: the last leaves two chunks, one to walk.
  EXPECT_EQ(passes("a"), 10u);
}

// Tests are run ahead where CPUs are left over (one camera with work and one job), never with
// --no-ahead, nor where the pass timeout would end such a pass (shorter than 60 s).
TEST_F(LoopTest, TestsRunAheadOnlyWhereThePassHasTheTime) {
  struct Case {
    std::vector<std::string> flags;
    bool ahead;
  };
  const Case cases[] = {
      {{"--jobs=1"}, true},
      {{"--jobs=1", "--pass-timeout=60"}, true},
      {{"--jobs=1", "--pass-timeout=59"}, false},
      {{"--jobs=1", "--no-ahead"}, false},
  };
  // The loop counts the CPUs its affinity and quota leave it, as here.
  const bool spare = usableCpus() > 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags.back());
    if (c.ahead && !spare) continue;  // one CPU: nothing to run beside the pass
    testsupport::removeTree(t / "record/cam");
    testsupport::removeTree(t / "ahead");
    stills("cam", 4);
    useStandIn("echo \"$CAMSWEEP_AHEAD\" >> '" + (t / "ahead") + "'\nexec '" + CAMSWEEP_BIN +
               "' \"$@\"");
    auto got = runUntil(
        c.flags, [&] { return leftIn("cam", 2); }, 0);
    EXPECT_EQ(got.exitCode, 0) << got.err;
    const std::string told = readFile(t / "ahead");
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.substr(0, told.find('\n')) != "0", c.ahead) << told;
  }
}

// One camera's trouble stays its own: a damaged upload in camera a and a tool that hangs in
// camera b hold up neither each other nor camera c; each failing camera's report comes once.
// Held up behind b, c would have one pass for each of b's; its ten deletions come while b's
// first passes hang.
TEST_F(LoopTest, OneCamerasTroubleStaysItsOwn) {
  chunk("a/c0001.jpg", "BAD", 1000);
  stills("a", 3, 2000);
  chunk("b/c0001.jpg", "HANG", 1000);
  stills("b", 3, 2000);
  stills("c", 12);
  size_t bPassesWhenCWasDone = 0;
  auto got = runUntil(
      {"--jobs=2", "--retry=0.05", "--pass-timeout=1", "--report-every=600", "--set-aside-after=0"},
      [&] {
        if (bPassesWhenCWasDone == 0 && leftIn("c", 2)) bPassesWhenCWasDone = passes("b");
        // Two of b's passes interrupted, a's failing again and again.
        return bPassesWhenCWasDone > 0 && passes("a") >= 5 && passes("b") >= 3;
      },
      0);
  EXPECT_EQ(got.exitCode, 0) << got.err;
  EXPECT_LT(bPassesWhenCWasDone, 10u) << "camera c waited for b's hanging passes";
  EXPECT_EQ(occurrences(got.err, " deleting " + (t / "record/c/")), 10u) << got.err;
  EXPECT_EQ(occurrences(got.err, "panic: failed to identify " + (t / "record/a/c0001.jpg")), 1u)
      << got.err;
  EXPECT_EQ(occurrences(got.err, "the pass ran longer than 1 s and was interrupted"), 1u)
      << got.err;
  EXPECT_GE(passes("a"), 5u) << "retried";
}

// Every move and deletion has its journal line, also in a camera whose last pass failed: a line
// of a move that was not done goes out only with its report, once per --report-every.
TEST_F(LoopTest, EveryMoveIsLoggedAndAFailingOneWithItsReport) {
  // a: c1 differs from c2, which is damaged: c1 moves, then every pass fails at c2 until it is
  // kept aside, and the passes after it move and delete as usual.
  chunk("a/c1.jpg", "one", 1000);
  chunk("a/c2.jpg", "BAD", 1010);
  stills("a", 4, 1005);
  // b: its movement folder is a file: every pass logs the move of b1, and fails it.
  chunk("b/b1.jpg", "one", 1000);
  chunk("b/b2.jpg", "two", 1010);
  chunk("b/b3.jpg", "three", 1020);
  testsupport::writeFile(t / "movement/b", "not a folder");
  // Until a is down to s0003 and s0004, and b's move has failed five times.
  auto got = runUntil(
      {"--jobs=2", "--retry=0.05", "--report-every=600", "--set-aside-after=0.3"},
      [&] { return leftIn("a", 2) && passes("b") >= 6; }, 0);
  EXPECT_EQ(got.exitCode, 0) << got.err;
  for (const char* moved : {"a/c1.jpg"}) {
    EXPECT_EQ(occurrences(got.err, " moving " + (t / "record/") + moved + " to "), 1u) << got.err;
  }
  EXPECT_EQ(occurrences(got.err, " keeping unreadable " + (t / "record/a/c2.jpg")), 1u) << got.err;
  // After the keep-aside the passes go on, their lines in the journal.
  EXPECT_EQ(occurrences(got.err, " deleting " + (t / "record/a/s0001.jpg")), 1u) << got.err;
  EXPECT_EQ(occurrences(got.err, " deleting " + (t / "record/a/s0002.jpg")), 1u) << got.err;
  EXPECT_GE(passes("b"), 5u);
  EXPECT_EQ(occurrences(got.err, " moving " + (t / "record/b/b1.jpg")), 1u) << got.err;
  EXPECT_EQ(occurrences(got.err, "panic: open " + (t / "movement/b/b1.jpg")), 1u) << got.err;
  EXPECT_EQ(readFile(t / "record/b/b1.jpg"), "one");
}

// A stop interrupts the pass and kills it once the stop's grace has passed, counted from the
// interrupt (the pass timeout is far off), when the pass ignores the interrupt. With a loop
// whose grace is 2 s instead of 25: pass_test checks the grace itself on a driven clock.
TEST_F(LoopTest, TheKillGraceCountsFromTheInterrupt) {
  ASSERT_EQ(testsupport::runProcess({"/bin/cp", CAMSWEEP_LOOP_SHORT_GRACE_BIN, loop}).exitCode, 0);
  stills("cam", 3);
  useStandIn("trap '' INT\n: > '" + (t / "ignoring") + "'\nexec /bin/sleep 60");
  auto p = start({"--pass-timeout=1000"});
  ASSERT_TRUE(testsupport::waitForFile(t / "ignoring", 60000));
  const auto start = std::chrono::steady_clock::now();
  kill(p.pid, SIGTERM);
  auto got = testsupport::finishProcess(p, 120000);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(2)) << "killed before the grace";
  // A hang's bound: not killed, the pass would end on its own after 60 s.
  EXPECT_LT(took, std::chrono::seconds(40)) << "not killed";
  EXPECT_EQ(got.exitCode, 0) << got.err;
}

// A camsweep ended by a signal is reported by the signal's name, as the runner names it.
TEST_F(LoopTest, APassEndedByASignalIsNamed) {
  stills("cam", 3);
  useStandIn("kill -SEGV $$");
  auto got = runUntil(
      {"--retry=60"}, [&] { return saidSoFar("fault\n"); }, 0);
  EXPECT_EQ(got.err, "panic: camsweep ended with signal: segmentation fault\n");
}

// A windows file that is not camsweep's fails the pass that reads it: the loop keeps it aside as
// FILE.bad with one warning, and the next pass, at once, starts from no windows.
TEST_F(LoopTest, AWindowsFileThatCannotBeReadIsKeptAside) {
  const std::string file = t / "windows";
  testsupport::writeFile(file, "damaged\n");
  stills("cam", 4);
  auto got = runUntil(
      {"--windows=" + file, "--retry=60"}, [&] { return leftIn("cam", 2); }, 300);
  EXPECT_EQ(got.exitCode, 0);
  EXPECT_NE(got.err.find("camsweep-loop: the movement windows cannot be read (read windows " +
                         file + ": line 1: not \"camsweep windows 3\"); kept aside as " + file +
                         ".bad, windows start afresh\n"),
            std::string::npos)
      << got.err;
  EXPECT_EQ(readFile(file + ".bad"), "damaged\n");
  EXPECT_EQ(occurrences(got.err, " deleting "), 2u) << "the passes went on:\n" << got.err;
}

// Where standard error is the journal (JOURNAL_STREAM names it), every line carries its
// priority: the passes' log lines info, warnings warning (a damaged upload's among them), the
// report of a failure the service handles debug; so that journalctl -p warning shows only what
// needs a person.
TEST_F(LoopTest, JournalPriorities) {
  const std::string file = t / "windows";
  testsupport::writeFile(file, "damaged\n");
  stills("cam", 3);
  auto p = testsupport::startProcess(
      {"/bin/sh", "-c",
       "JOURNAL_STREAM=$(/usr/bin/stat -L -c %d:%i /proc/self/fd/2) exec \"$0\" \"$@\"", loop,
       "--windows=" + file, "--retry=60", t / "record"},
      env());
  EXPECT_TRUE(waitOn(p, [&] { return saidSoFar(" deleting "); }));
  auto got = stop(p);
  const auto lines = testsupport::linesWith(got.err, "");
  ASSERT_EQ(lines.size(), 2u) << got.err;
  EXPECT_EQ(lines[0], "<4>camsweep-loop: the movement windows cannot be read (read windows " +
                          file + ": line 1: not \"camsweep windows 3\"); kept aside as " + file +
                          ".bad, windows start afresh");
  EXPECT_EQ(lines[1].substr(0, 3), "<6>");
  EXPECT_NE(lines[1].find(" deleting "), std::string::npos);
  chunk("cam/a0001.jpg", "BAD", 1);
  testsupport::removeTree(t / "passes");
  p = testsupport::startProcess(
      {"/bin/sh", "-c",
       "JOURNAL_STREAM=$(/usr/bin/stat -L -c %d:%i /proc/self/fd/2) exec \"$0\" \"$@\"", loop,
       "--retry=60", t / "record"},
      env());
  EXPECT_TRUE(waitOn(p, [&] { return saidSoFar("<7>panic: failed to identify "); }));
  got = stop(p);
  // A damaged upload, which the service handles: a warning in words, its report at debug.
  EXPECT_EQ(got.err.rfind("<4>camsweep-loop: " + (t / "record/cam") + ": ", 0), 0u) << got.err;
  EXPECT_EQ(occurrences(got.err, "<3>"), 0u) << got.err;
  EXPECT_EQ(occurrences(got.err, "<7>panic: failed to identify "), 1u) << got.err;
  EXPECT_EQ(occurrences(got.err, "\n<") + 1, occurrences(got.err, "\n")) << got.err;
}

// A tree that is missing when the loop starts is reported as any failing pass; once it appears,
// read-only as a tree made after a service's sandbox shows, the loop ends with 75 to be started
// again. Here the sandbox is a read-only bind mount in a mount namespace of the loop's own.
TEST_F(LoopTest, ATreeThatAppearsReadOnlyEndsTheLoopToBeStartedAgain) {
  if (!testsupport::isRoot()) GTEST_SKIP() << "needs root for a mount namespace";
  testsupport::makeDirs(t / "real");
  testsupport::makeDirs(t / "seen");
  auto p = testsupport::startProcess(
      {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
       "/usr/bin/mount --bind -o ro \"$0\" \"$1\" && exec \"$2\" --retry=0.05 \"$1/record\"",
       t / "real", t / "seen", loop},
      env());
  EXPECT_TRUE(waitOn(p, [&] { return saidSoFar("panic: open "); }));
  testsupport::makeDirs(t / "real/record");
  auto got = finish(p);
  EXPECT_EQ(got.exitCode, 75) << got.err;
  EXPECT_EQ(got.err.substr(0, got.err.find("\n\n")),
            "panic: open " + (t / "seen/record") + ": no such file or directory");
  EXPECT_NE(got.err.find("camsweep-loop: " + (t / "seen/record") +
                         " has appeared, read-only in this sandbox; ending to be started again\n"),
            std::string::npos)
      << got.err;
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
  stills("cam", 40);
  extraEnv = {"NOTIFY_SOCKET=" + address, "WATCHDOG_USEC=20000"};
  auto got = runUntil(
      {"--idle=0.01"}, [&] { return leftIn("cam", 2); }, 500);
  EXPECT_EQ(got.exitCode, 0) << got.err;
  // Far more datagrams than the socket holds (ten by default), and every deletion made.
  EXPECT_EQ(occurrences(got.err, " deleting "), 38u) << got.err;
}

// SIGHUP (the terminal of a loop run by hand going away) ends the loop as SIGTERM does: the pass
// is interrupted and ends with it, which is no failure to report (here it dies of the interrupt,
// as a pass does that is caught before camsweep takes the signal). And a loop killed outright
// takes its pass with it.
TEST_F(LoopTest, ThePassNeverOutlivesTheLoop) {
  const std::string pidFile = t / "pass.pid";
  stills("cam", 3);
  for (int sig : {SIGHUP, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    testsupport::removeTree(pidFile);
    useStandIn("echo $$ > '" + pidFile + ".new'; /usr/bin/mv '" + pidFile + ".new' '" + pidFile +
               "'; exec /bin/sleep 60");
    auto p = start({});
    ASSERT_TRUE(testsupport::waitForFile(pidFile, 20000));
    const pid_t pass = static_cast<pid_t>(std::stol(readFile(pidFile)));
    kill(p.pid, sig);
    auto got = testsupport::finishProcess(p, 60000);
    EXPECT_FALSE(got.timedOut);
    if (sig == SIGHUP) {
      EXPECT_EQ(got.exitCode, 0) << got.err;
      EXPECT_EQ(got.err, "");
    }
    bool gone = false;
    for (int i = 0; i < 2000 && !gone; ++i) {
      std::string stat = readFile("/proc/" + std::to_string(pass) + "/stat");
      gone = stat.empty() || stat.find(") Z ") != std::string::npos;
      if (!gone) usleep(10 * 1000);
    }
    EXPECT_TRUE(gone) << "the pass " << pass << " outlived the loop";
    if (!gone) kill(pass, SIGKILL);
  }
}

// The status line counts what was done since the loop started, says since when, and counts the
// chunks waiting as the passes last listed them.
TEST_F(LoopTest, TheStatusLine) {
  const std::string address = t / "notify";
  Fd sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0));
  ASSERT_TRUE(sock.valid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", address.c_str());
  ASSERT_EQ(bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  stills("cam", 8);
  extraEnv = {"NOTIFY_SOCKET=" + address};
  std::string last;
  auto got = runUntil(
      {},
      [&] {
        char buf[4096];
        for (ssize_t n; (n = recv(sock.get(), buf, sizeof buf, 0)) > 0;) {
          std::string m(buf, static_cast<size_t>(n));
          if (m.starts_with("STATUS=")) last = m;
        }
        return leftIn("cam", 2) && last.find(" 6 deleted ") != std::string::npos &&
               last.find("; 2 waiting;") != std::string::npos;
      },
      0);
  EXPECT_NE(last.find("STATUS=0 moved, 6 deleted since "), std::string::npos) << last;
  EXPECT_NE(last.find("; 2 waiting;"), std::string::npos) << last;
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
                                        {"--rescan=0", "/srv/record"},
                                        {"--rescan=2592001", "/srv/record"},
                                        {"--windows=", "/srv/record"},
                                        {"--keep-free=50.5", "/srv/record"},
                                        {"--keep-free=99.99", "/srv/record"},
                                        {"--keep-free=-1", "/srv/record"},
                                        {"--keep-free=5%", "/srv/record"},
                                        {"--keep-days=1.5", "/srv/record"},
                                        {"--keep-days=-1", "/srv/record"},
                                        {"--keep-recent=inf", "/srv/record"},
                                        {"--jobs=0", "/srv/record"},
                                        {"--jobs=1025", "/srv/record"},
                                        {"--jobs=two", "/srv/record"},
                                        {"--largest-chunk=", "/srv/record"},
                                        {"--largest-chunk=G", "/srv/record"},
                                        {"--largest-chunk=-1", "/srv/record"},
                                        {"--largest-chunk=1.5G", "/srv/record"},
                                        {"--largest-chunk=1X", "/srv/record"},
                                        {"--largest-chunk=4194305T", "/srv/record"}}) {
    args.insert(args.begin(), loop);
    auto got = testsupport::runProcess(args);
    EXPECT_EQ(got.exitCode, kUsageStatus);
    EXPECT_EQ(got.err.rfind("camsweep-loop: ", 0), 0u) << got.err;
    EXPECT_NE(got.err.find("\nusage: camsweep-loop "), std::string::npos) << got.err;
    EXPECT_EQ(got.out, "");
  }
}

// --help and --version answer on standard output and end with 0, whatever else is given.
TEST_F(LoopTest, HelpAndVersion) {
  auto help = testsupport::runProcess({loop, "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind("usage: camsweep-loop [OPTION]... ROOT\n", 0), 0u) << help.out;
  for (const char* option :
       {"--jobs=N", "--idle=SEC", "--retry=SEC", "--report-every=SEC", "--pass-timeout=SEC",
        "--set-aside-after=SEC", "--windows=FILE", "--keep-free=PERCENT", "--keep-recent=SEC",
        "--keep-days=N", "--largest-chunk=SIZE", "--dry-run", "--help", "--version"}) {
    EXPECT_NE(help.out.find("\n  " + std::string(option) + " "), std::string::npos) << option;
  }
  auto version = testsupport::runProcess({loop, "--idle=x", "--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "camsweep-loop " CAMSWEEP_VERSION "\n");
}

}  // namespace
}  // namespace camsweep
