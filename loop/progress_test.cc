// camsweep-loop's status line and what it tells the service manager.
#include "loop/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "base/fd.h"
#include "loop/behind.h"
#include "loop/cpus.h"
#include "loop/service.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using testsupport::TempDir;
using testsupport::writeFile;

TEST(Progress, Grouped) {
  const struct {
    long long n;
    const char* want;
  } cases[] = {{0, "0"},          {999, "999"},           {1000, "1,000"},
               {13020, "13,020"}, {1234567, "1,234,567"}, {-4500, "-4,500"}};
  for (const auto& c : cases) EXPECT_EQ(grouped(c.n), c.want) << c.n;
}

TEST(Progress, TheChunksOfEveryCameraFolderAreCounted) {
  TempDir t;
  writeFile(t / "record/a/1.jpg", "");
  writeFile(t / "record/a/2.jpg", "");
  writeFile(t / "record/a/sub/x.jpg", "");  // below a camera folder: not a chunk
  writeFile(t / "record/b/1.jpg", "");
  writeFile(t / "record/loose.jpg", "");                    // in the root: not a chunk
  ASSERT_EQ(symlink("a", (t / "record/link").c_str()), 0);  // never a camera folder
  auto counts = countCameras(t / "record");
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[t / "record/a"].waiting, 2);
  EXPECT_EQ(counts[t / "record/a"].newest, "2.jpg");
  EXPECT_EQ(counts[t / "record/b"].waiting, 1);
  EXPECT_TRUE(countCameras(t / "missing").empty());
}

// What a pass would walk, by the pass's own rule, counted up to two: the newest chunk and every
// one whose path holds its stem are left out; a folder that cannot be opened gives nothing.
TEST(Progress, TheChunksAPassWouldWalk) {
  TempDir t;
  const struct {
    const char* camera;
    std::vector<std::string> chunks;
    long long walkable;
  } cases[] = {
      {"empty", {}, 0},
      {"one", {"c-1.jpg"}, 0},
      {"two", {"c-1.jpg", "c-2.jpg"}, 1},
      {"three", {"c-1.jpg", "c-2.jpg", "c-3.jpg"}, 2},
      {"many", {"c-1.jpg", "c-2.jpg", "c-3.jpg", "c-4.jpg", "c-5.jpg"}, 2},
      {"stem", {"ax.jpg", "bx.jpg", "x.jpg"}, 0},
      {"some with the stem", {"a-1.jpg", "z-z.jpg", "z-z.jpg.part"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.camera);
    const std::string cam = t / ("record/" + std::string(c.camera));
    testsupport::makeDirs(cam);
    for (const std::string& n : c.chunks) writeFile(cam + "/" + n, "");
    Fd root(::open((t / "record").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto got = countCamera(root.get(), t / "record", c.camera);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->waiting, static_cast<long long>(c.chunks.size()));
    EXPECT_EQ(got->walkable, c.walkable);
    EXPECT_FALSE(countCamera(root.get(), t / "record", "missing").has_value());
  }
}

// A camera whose count keeps growing for 10 minutes is told, once an hour per cause, with
// the likely cause; once when it keeps up again.
TEST(Behind, FallingBehindAndTheLikelyCause) {
  struct Case {
    const char* name;
    std::string cam;
    std::string newest;
    PassContext passes;
    std::string cause;
  };
  auto with = [](std::vector<std::string> failing, bool allBusy) {
    PassContext p;
    p.failing = std::move(failing);
    p.allBusy = allBusy;
    p.jobs = 4;
    return p;
  };
  const Case cases[] = {
      {"the stem rule",
       "/r/cam9",
       "9.jpg",
       {},
       "; /r/cam9 is never swept: its newest chunk's stem \"9\" occurs in its path"},
      {"its passes failing", "/r/cam", "t5.jpg", with({"/r/cam"}, false),
       "; its passes fail (see its failure report)"},
      {"another camera's passes failing", "/r/cam", "t5.jpg", with({"/r/b"}, false), ""},
      {"every worker busy", "/r/cam", "t5.jpg", with({}, true),
       "; all 4 workers have been busy for 10 minutes: the box is at its limit (see the sizing "
       "in doc/operations.md)"},
      {"no cause known", "/r/cam", "t5.jpg", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BehindWatch w;
    std::vector<std::string> said;
    auto look = [&](double at, long long waiting) {
      for (const auto& l : watchCameras(w, {{c.cam, {waiting, c.newest}}}, at, c.passes)) {
        said.push_back((l.warning ? "W " : "I ") + l.text);
      }
    };
    for (int minute = 0; minute <= 10; ++minute) look(60.0 * minute, 10 + 3 * minute);
    EXPECT_EQ(said, std::vector<std::string>{"W falling behind: " + c.cam +
                                             " has 40 chunks waiting, +30 in 10 minutes" + c.cause +
                                             "\n"});
    for (int minute = 11; minute <= 20; ++minute) look(60.0 * minute, 10 + 3 * minute);
    EXPECT_EQ(said.size(), 1u) << "again within the hour";
    look(60.0 * 21, 12);
    ASSERT_EQ(said.size(), 2u);
    EXPECT_EQ(said[1], "I " + c.cam + " keeps up again: 12 chunks waiting\n");
  }
}

// A count that grows for less than 10 minutes, or falls in between, or by the one chunk an
// upload under way adds, is no warning.
TEST(Behind, ShortOrBrokenGrowthIsNoWarning) {
  BehindWatch w;
  std::vector<BehindLine> said;
  auto look = [&](double at, long long n) {
    auto got = watchCameras(w, {{"/r/cam", {n, "t.jpg"}}}, at, {});
    said.insert(said.end(), got.begin(), got.end());
  };
  for (int minute = 0; minute < 10; ++minute) look(60.0 * minute, 10 + minute);
  look(600, 5);
  for (int minute = 11; minute < 20; ++minute) look(60.0 * minute, minute);
  // A camera that keeps up: 2 waiting, then 3 once (the upload under way) after 10 minutes.
  for (int minute = 30; minute <= 40; ++minute) look(60.0 * minute, minute < 40 ? 2 : 3);
  EXPECT_TRUE(said.empty());
}

TEST(Progress, TheStatusLine) {
  TempDir t;
  ::setenv("TZ", "UTC", 1);
  writeFile(t / "record/door/1.jpg", "");
  testsupport::makeDirs(t / "movement");
  Progress p(t / "record", 1797768000);
  EXPECT_EQ(p.movementRoot, t / "movement");
  p.count(411, 13019);
  p.count(1, 1);
  p.failed("door", t / "record/door/x.jpg",
           "remove /r/door/x.jpg: read-only file system\nmore of the error");
  p.waiting = 1;
  std::string s = p.status();
  EXPECT_EQ(s.rfind("412 moved, 13,020 deleted since 2026/12/20 12:00:00; 1 waiting; movement "
                    "tree ",
                    0),
            0u)
      << s;
  // The camera and the file named, and, once a pass over that camera ends well, when it was
  // mended; a pass over another camera mends nothing.
  static const std::regex rest(
      R"(.* % free; last failure \d{4}/\d\d/\d\d \d\d:\d\d:\d\d door, x\.jpg: remove )"
      R"(/r/door/x\.jpg: read-only file system$)");
  EXPECT_TRUE(std::regex_match(s, rest)) << s;
  p.passed("gate");
  EXPECT_EQ(p.status(), s);
  p.passed("door");
  static const std::regex mended(
      R"(.*; last failure .* door, x\.jpg: remove /r/door/x\.jpg: read-only file system, )"
      R"(mended \d{4}/\d\d/\d\d \d\d:\d\d:\d\d$)");
  s = p.status();
  EXPECT_TRUE(std::regex_match(s, mended)) << s;
  // A failure of the whole tree names the root; one that blames no file names none.
  p.failed("", "", "open /r: permission denied");
  s = p.status();
  EXPECT_NE(s.find(" " + (t / "record") + ": open /r: permission denied"), std::string::npos) << s;
  EXPECT_EQ(s.find("mended"), std::string::npos) << s;
}

// The CPUs a control group's quota gives, rounded up; none where it sets none.
TEST(Cpus, QuotasOfBothVersions) {
  EXPECT_EQ(cpusOfQuota("max 100000"), 0);
  EXPECT_EQ(cpusOfQuota("200000 100000"), 2);
  EXPECT_EQ(cpusOfQuota("150000 100000"), 2);
  EXPECT_EQ(cpusOfQuota("50000 100000"), 1);
  EXPECT_EQ(cpusOfQuota(""), 0);
  EXPECT_EQ(cpusOfQuota("garbage"), 0);
  EXPECT_EQ(cpusOfQuota(-1, 100000), 0);
  EXPECT_EQ(cpusOfQuota(400000, 100000), 4);
  EXPECT_GE(usableCpus(), 1);
}

TEST(Service, PrioritiesOnEveryLineWhereStandardErrorIsTheJournal) {
  EXPECT_EQ(withPriority("a\nb\n", Priority::error, true), "<3>a\n<3>b\n");
  EXPECT_EQ(withPriority("a\n\nb", Priority::info, true), "<6>a\n<6>\n<6>b\n");
  EXPECT_EQ(withPriority("a\nb\n", Priority::warning, false), "a\nb\n");
  EXPECT_EQ(withPriority("", Priority::warning, true), "");
  unsetenv("JOURNAL_STREAM");
  EXPECT_FALSE(stderrIsJournal());
  struct stat st;
  ASSERT_EQ(fstat(STDERR_FILENO, &st), 0);
  const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  setenv("JOURNAL_STREAM", mine.c_str(), 1);
  EXPECT_TRUE(stderrIsJournal());
  setenv("JOURNAL_STREAM", "1:2", 1);
  EXPECT_FALSE(stderrIsJournal());
  unsetenv("JOURNAL_STREAM");
}

// Readiness, status and watchdog pings arrive at the socket that NOTIFY_SOCKET names; the
// watchdog is pinged twice per WATCHDOG_USEC, and only for the process WATCHDOG_PID names.
TEST(Service, NotificationsAndTheWatchdog) {
  TempDir t;
  const std::string path = t / "notify";
  int server = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  Fd owned(server);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  setenv("NOTIFY_SOCKET", path.c_str(), 1);
  setenv("WATCHDOG_USEC", "4000000", 1);
  setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
  Notifier n = openNotifier(100);
  EXPECT_DOUBLE_EQ(n.pingEvery, 2);
  notify(n, "READY=1");
  EXPECT_DOUBLE_EQ(untilPing(n, 101), 1);
  pingIfDue(n, 101);  // not due yet
  pingIfDue(n, 102.5);
  EXPECT_DOUBLE_EQ(untilPing(n, 102.5), 2);
  char buf[64];
  ssize_t got = recv(server, buf, sizeof buf, MSG_DONTWAIT);
  EXPECT_EQ(std::string(buf, got > 0 ? static_cast<size_t>(got) : 0), "READY=1");
  got = recv(server, buf, sizeof buf, MSG_DONTWAIT);
  EXPECT_EQ(std::string(buf, got > 0 ? static_cast<size_t>(got) : 0), "WATCHDOG=1");
  EXPECT_LT(recv(server, buf, sizeof buf, MSG_DONTWAIT), 0);
  setenv("WATCHDOG_PID", "1", 1);
  EXPECT_DOUBLE_EQ(openNotifier(0).pingEvery, 0) << "another process's watchdog";
  for (const char* v : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) unsetenv(v);
  Notifier none = openNotifier(0);
  notify(none, "READY=1");  // nothing to send to: nothing happens
  EXPECT_FALSE(none.socket.valid());
}

}  // namespace
}  // namespace camsweep
