// What camsweep-loop keeps aside, end to end: a damaged upload (never a failure of the box), a
// link (never what it leads to), the window its predecessor opened only because of it, and a
// keep-aside that takes long (the watchdog fed, a stop honoured).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "base/fd.h"
#include "loop/loop_fixture.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using testsupport::exists;
using testsupport::occurrences;
using testsupport::readFile;

class KeepTest : public testsupport::LoopFixture {};

// A chunk that identify cannot read blocks its camera's passes until, after --set-aside-after,
// the loop keeps it in the movement tree with one line; the passes then go on. A tool that is
// missing is never taken for a damaged chunk.
TEST_F(KeepTest, ADamagedChunkIsKeptAsideAndSweepingGoesOn) {
  for (bool damaged : {true, false}) {
    SCOPED_TRACE(damaged ? "a damaged chunk" : "identify missing");
    testsupport::removeTree(t / "record");
    testsupport::removeTree(t / "movement");
    if (!damaged) unlink((tools + "/identify").c_str());
    chunk("cam/c1.jpg", "BAD", 1000);
    stills("cam", 4);
    // Without identify, ten failing passes: 0.9 s of them at least, past --set-aside-after.
    const size_t before = passes("cam");
    auto got = runUntil(
        {"--set-aside-after=0.5", "--retry=0.1", "--report-every=600"},
        [&] { return damaged ? leftIn("cam", 2) : passes("cam") >= before + 10; },
        damaged ? 200 : 0);
    if (damaged) {
      EXPECT_EQ(readFile(t / "movement/cam/c1.jpg"), "BAD");
      EXPECT_NE(got.err.find(" keeping unreadable " + (t / "record/cam/c1.jpg") + " as " +
                             (t / "movement/cam/c1.jpg") + ": not an image\n"),
                std::string::npos)
          << got.err;
      EXPECT_NE(got.err.find(" deleting " + (t / "record/cam/s0001.jpg")), std::string::npos)
          << "the passes went on:\n"
          << got.err;
    } else {
      EXPECT_FALSE(exists(t / "movement"));
      EXPECT_EQ(got.err.find("keeping"), std::string::npos) << got.err;
    }
  }
}

// A damaged chunk that is a link is kept aside as the link itself: what it leads to is never
// copied into the movement tree. A link that leads out of the recording tree (to a private file
// of another user's, say) fails the loop's passes before the tools run, and is kept aside in the
// same way.
TEST_F(KeepTest, ALinkIsKeptAsideAsALink) {
  chunk("store/bad.jpg", "BAD and in the tree", 1);
  testsupport::writeFile(t / "private/picture.jpg", "a picture of someone else's", 0600);
  testsupport::makeDirs(t / "record/cam");
  ASSERT_EQ(symlink("../store/bad.jpg", (t / "record/cam/c1.jpg").c_str()), 0);
  ASSERT_EQ(symlink((t / "private/picture.jpg").c_str(), (t / "record/cam/c2.jpg").c_str()), 0);
  stills("cam", 3);
  auto got = runUntil(
      {"--set-aside-after=0.3", "--retry=0.05", "--report-every=600"},
      [&] { return leftIn("cam", 2); }, 200);
  const struct {
    const char* name;
    std::string leadsTo;
    std::string reason;
  } links[] = {
      {"c1.jpg", "../store/bad.jpg", "not an image\n"},
      {"c2.jpg", t / "private/picture.jpg", "a link that leads out of the recording tree\n"},
  };
  for (const auto& l : links) {
    SCOPED_TRACE(l.name);
    const std::string kept = t / (std::string("movement/cam/") + l.name);
    struct stat st;
    ASSERT_EQ(lstat(kept.c_str(), &st), 0) << got.err;
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "a copy of what the link leads to";
    char target[4096] = {};
    ASSERT_GT(readlink(kept.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), l.leadsTo);
    EXPECT_FALSE(exists(t / (std::string("record/cam/") + l.name)));
    EXPECT_NE(got.err.find(" keeping unreadable " + (t / "record/cam/") + l.name + " as " + kept +
                           ": " + l.reason),
              std::string::npos)
        << got.err;
  }
  EXPECT_EQ(readFile(t / "record/store/bad.jpg"), "BAD and in the tree");
  EXPECT_EQ(readFile(t / "private/picture.jpg"), "a picture of someone else's");
  EXPECT_NE(got.err.find(" deleting " + (t / "record/cam/s0001.jpg")), std::string::npos)
      << "the passes went on:\n"
      << got.err;
}

// A damaged chunk whose name holds line ends, repeated as it is in identify's words: the report,
// the line of the file kept aside and the dry run's line quote it escaped, and no line of the
// loop's begins with text of the name's making.
TEST_F(KeepTest, ANameThatHoldsLineEndsForgesNoLine) {
  const std::string forged = "camsweep-loop: FORGED warning line";
  const std::string name = "cam/a\n" + forged + "\n.jpg";
  const std::string from = t / ("record/cam/a\\n" + forged + "\\n.jpg");
  const std::string to = t / ("movement/cam/a\\n" + forged + "\\n.jpg");
  // The loop's passes hand the tools the chunk's name in the camera folder they hold.
  const std::string reason = "failed to identify " + from +
                             ": (exit status 1) identify: insufficient image data in file `./a\\n" +
                             forged + "\\n.jpg'";
  chunk(name, "BAD", 1000);
  stills("cam", 3);
  const auto dry = testsupport::runProcess({loop, "--dry-run", t / "record"}, env());
  EXPECT_EQ(dry.exitCode, 0) << dry.err;
  EXPECT_NE(dry.out.find("aside           " + from +
                         ": kept aside in 120 s unless it changes "
                         "(not an image)\n"),
            std::string::npos)
      << dry.out;
  auto got = runUntil(
      {"--set-aside-after=0.3", "--retry=0.05", "--report-every=600"},
      [&] { return leftIn("cam", 2); }, 200);
  EXPECT_EQ(readFile(t / ("movement/" + name)), "BAD");
  EXPECT_EQ(occurrences(got.err, "panic: " + reason + "\n\n"), 1u) << got.err;
  EXPECT_EQ(occurrences(got.err, " keeping unreadable " + from + " as " + to + ": not an image\n"),
            1u)
      << got.err;
  for (const std::string& line : testsupport::linesWith(dry.out + dry.err + got.err, "")) {
    EXPECT_FALSE(line.starts_with(forged)) << line;
  }
}

// A chunk that the service may not read is a failure of permission, not of content: it is
// never kept aside, and its report comes at the report rate.
TEST_F(KeepTest, APermissionFailureIsNotDamage) {
  if (!testsupport::isRoot()) GTEST_SKIP() << "needs root to run the loop as another user";
  chunk("cam/c1.jpg", "a picture", 1000);
  stills("cam", 3);
  ASSERT_EQ(testsupport::runProcess({"/bin/chown", "-R", "65534:65534", t.path}).exitCode, 0);
  ASSERT_EQ(chown((t / "record/cam/c1.jpg").c_str(), 0, 0), 0);
  ASSERT_EQ(chmod((t / "record/cam/c1.jpg").c_str(), 0), 0);
  auto p = start({"--set-aside-after=0.3", "--retry=0.05", "--report-every=600"},
                 {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  // Ten failing passes: 0.45 s of them at least, past --set-aside-after.
  EXPECT_TRUE(waitOn(p, [&] { return passes("cam") >= 10; }));
  auto got = stop(p);
  EXPECT_EQ(got.err.find("keeping"), std::string::npos) << got.err;
  EXPECT_EQ(occurrences(got.err, "panic: failed to identify " + (t / "record/cam/c1.jpg")), 1u)
      << got.err;
  EXPECT_TRUE(exists(t / "record/cam/c1.jpg"));
  EXPECT_FALSE(exists(t / "movement/cam/c1.jpg"));
  EXPECT_GE(passes("cam"), 10u);
}

// A chunk saved as movement only because its successor was a damaged upload (a cut-off frame
// differs from anything) opens no window: once the loop keeps the successor aside, the window is
// put back as it was, and the still chunks after it are judged as if it never was.
TEST_F(KeepTest, TheWindowOpenedOnlyAgainstADamagedSuccessorIsWithdrawn) {
  const std::string file = t / "windows";
  chunk("cam/a1.jpg", "still", 1000);
  chunk("cam/a2.jpg", "BAD cut off", 1002);
  chunk("cam/a3.jpg", "still", 1004);
  chunk("cam/a4.jpg", "still", 1006);
  chunk("cam/a5.jpg", "still", 1008);
  chunk("cam/a6.jpg", "still", 1010);
  auto got = runUntil(
      {"--windows=" + file, "--set-aside-after=0.3", "--retry=0.05"},
      [&] { return leftIn("cam", 2); }, 200);
  EXPECT_EQ(readFile(t / "movement/cam/a1.jpg"), "still") << "a1 itself stays saved";
  EXPECT_EQ(readFile(t / "movement/cam/a2.jpg"), "BAD cut off");
  EXPECT_EQ(occurrences(got.err, " deleting " + (t / "record/cam/a3.jpg")), 1u) << got.err;
  EXPECT_EQ(occurrences(got.err, " deleting " + (t / "record/cam/a4.jpg")), 1u) << got.err;
  EXPECT_FALSE(exists(t / "movement/cam/a3.jpg"));
  const std::string windows = readFile(file);
  const size_t last = windows.rfind('\n', windows.size() - 2) + 1;
  std::string rest;
  EXPECT_TRUE(
      testsupport::windowsCheckHolds(windows.substr(last, windows.size() - last - 1), &rest))
      << windows;
  EXPECT_EQ(rest.substr(0, 12), "0.000000000 ") << windows;
}

// A keep-aside is a move: made by a process of its own, it holds up neither the watchdog's
// pings nor a stop. Each piece of its copy is slowed to 2 s here (strace's fault injection);
// the loop still pings every few tenths of a second, and a stop ends it within seconds,
// leaving the file whole where it was.
TEST_F(KeepTest, AKeepAsideNeitherStarvesTheWatchdogNorHoldsTheStop) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace";
  const std::string address = t / "notify";
  Fd sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0));
  ASSERT_TRUE(sock.valid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", address.c_str());
  ASSERT_EQ(bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // 40 MiB: ten pieces of the copy, 20 s of it at least.
  const std::string big = "BAD" + std::string(40 << 20, 'x');
  chunk("cam/c1.jpg", big, 1000);
  stills("cam", 3);
  // A sanitized build's leak check cannot run under ptrace.
  extraEnv = {"NOTIFY_SOCKET=" + address, "WATCHDOG_USEC=400000", "ASAN_OPTIONS=detect_leaks=0"};
  auto p = start({"--set-aside-after=0.2", "--retry=0.05"},
                 {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=copy_file_range",
                  "-e", "inject=copy_file_range:delay_enter=2000000"});
  ASSERT_TRUE(testsupport::waitForFile(t / "movement/cam", 60000));
  // Five pings while the copy is under way: it has 20 s to go at least.
  int pings = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (pings < 5 && std::chrono::steady_clock::now() < until) {
    struct pollfd fd = {sock.get(), POLLIN, 0};
    if (poll(&fd, 1, 100) <= 0) continue;
    char buf[256];
    for (ssize_t n; (n = recv(sock.get(), buf, sizeof buf, 0)) > 0;) {
      if (std::string(buf, static_cast<size_t>(n)) == "WATCHDOG=1") ++pings;
    }
  }
  EXPECT_GE(pings, 5) << "the watchdog went unfed while the file was copied";
  // The loop is strace's child.
  const std::string children =
      readFile("/proc/" + std::to_string(p.pid) + "/task/" + std::to_string(p.pid) + "/children");
  const pid_t loopPid = static_cast<pid_t>(std::atol(children.c_str()));
  ASSERT_GT(loopPid, 0);
  const auto stop = std::chrono::steady_clock::now();
  kill(loopPid, SIGTERM);
  auto got = testsupport::finishProcess(p, 120000);
  EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(15))
      << "the stop waited for the copy";
  EXPECT_EQ(got.exitCode, 0) << got.err;
  EXPECT_EQ(readFile(t / "record/cam/c1.jpg").size(), big.size()) << "the file stays whole";
  EXPECT_FALSE(exists(t / "movement/cam/c1.jpg"));
}

}  // namespace
}  // namespace camsweep
