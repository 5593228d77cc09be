// Tests run ahead (CAMSWEEP_AHEAD): the tests of the pairs ahead run side by side, passes follow
// one another in one process, and the trees end as one test at a time would leave them; a test
// of a chunk that has changed since is run again, even when no time of it moved.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "cmd/ahead_fixture.h"
#include "testsupport/e2e.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using namespace e2e;

// The same trees, moves and deletions in the same order, whether the tests run one at a time or
// four side by side: movements, their windows, stills deleted, across three cameras.
TEST_F(AheadTest, TheSameTreesAsOneTestAtATime) {
  auto build = [&] {
    reset();
    camera("a", 30, {4, 5, 20});
    camera("b", 12, {});
    camera("c", 25, {2, 24});
  };
  build();
  const auto oneLog = passes({});
  const auto one = trees();
  EXPECT_EQ(readFile(t / "most"), "1\n") << "one test at a time without the opt-in";
  build();
  const auto aheadLog = passes({"CAMSWEEP_AHEAD=4"});
  EXPECT_EQ(trees(), one);
  EXPECT_EQ(aheadLog, oneLog);
  EXPECT_GE(std::stoi(readFile(t / "most")), 2) << "the tests did not run side by side";
}

// A chunk that changes after its test ran ahead is tested again when its turn comes: here c04
// is rewritten while c01's test runs, once the tests of (c03, c04) and (c04, c05) have found it
// still, and the passes, testing again, find the movement.
TEST_F(AheadTest, AChunkThatChangedIsTestedAgain) {
  camera("cam", 6, {});
  const std::string c4 = t / "record/cam/c04.jpg";
  // compare notes each successor it has read; c01's identify waits (a minute at most) for c04
  // and c05 to have been read, then notes that they were, and rewrites c04.
  const std::string compared = t / "compared";
  testsupport::makeDirs(compared);
  testsupport::writeScript(tools, "compare",
                           "if /usr/bin/cmp -s \"$5\" \"$6\"; then printf 0 >&2; else printf 900 "
                           ">&2; fi\n/usr/bin/touch '" +
                               compared + "/'\"${6##*/}\"\nexit 1");
  const std::string read = "[ -e '" + compared + "/c04.jpg' ] && [ -e '" + compared + "/c05.jpg' ]";
  const std::string hook = "case \"$1\" in */c01.jpg) [ -e '" + (t / "hooked") +
                           "' ] || { i=0; until " + read +
                           " || [ $i -ge 6000 ]; do /bin/sleep 0.01; i=$((i + 1)); done; " + read +
                           " && /usr/bin/touch '" + (t / "read") + "'; echo changed > '" + c4 +
                           "'; /usr/bin/touch -d @1000040 '" + c4 + "'; /usr/bin/touch '" +
                           (t / "hooked") + "'; };; esac";
  const auto log = passes({"CAMSWEEP_AHEAD=4", "HOOK=" + hook});
  EXPECT_TRUE(testsupport::exists(t / "read")) << "the tests of c04 did not run ahead";
  EXPECT_EQ(log, (V{"deleting record/cam/c01.jpg", "deleting record/cam/c02.jpg",
                    "moving record/cam/c03.jpg to movement/cam/c03.jpg",
                    "moving record/cam/c04.jpg to movement/cam/c04.jpg"}));
  EXPECT_EQ(readFile(t / "movement/cam/c04.jpg"), "changed\n");
}

// A chunk rewritten in place after its test ran ahead, through a shared mapping to a page that
// was dirty already, so that neither its modification nor its change time moves, is tested again
// when its turn comes. Here c04's page is made dirty before the run; the tests of (c03, c04) and
// (c04, c05) find it still while c01's test waits; then c04 is rewritten to other bytes of the
// same length, and c01's test goes on. Applied, the verdicts found before would delete c03 and
// c04.
TEST_F(AheadTest, AChunkRewrittenWithoutATimeIsTestedAgain) {
  camera("cam", 6, {});
  const std::string c4 = t / "record/cam/c04.jpg";
  char* bytes = dirtyMapping(c4, 1'000'040);
  // compare notes each successor it has read.
  const std::string compared = t / "compared";
  testsupport::makeDirs(compared);
  testsupport::writeScript(tools, "compare",
                           "if /usr/bin/cmp -s \"$5\" \"$6\"; then printf 0 >&2; else printf 900 "
                           ">&2; fi\n/usr/bin/touch '" +
                               compared + "/'\"${6##*/}\"\nexit 1");
  const std::string go = t / "go";
  const std::string hook =
      "case \"$1\" in */c01.jpg) while [ ! -e '" + go + "' ]; do /bin/sleep 0.01; done;; esac";
  bool read = false;
  std::thread writer([&] {
    read = testsupport::waitForFile(compared + "/c04.jpg", 120'000) &&
           testsupport::waitForFile(compared + "/c05.jpg", 120'000);
    std::memcpy(bytes, "moved", 5);
    writeFile(go, "");
  });
  const auto log = passes({"CAMSWEEP_AHEAD=4", "HOOK=" + hook});
  writer.join();
  EXPECT_TRUE(read) << "the tests of c04 did not run ahead";
  EXPECT_EQ(log, (V{"deleting record/cam/c01.jpg", "deleting record/cam/c02.jpg",
                    "moving record/cam/c03.jpg to movement/cam/c03.jpg",
                    "moving record/cam/c04.jpg to movement/cam/c04.jpg"}));
  EXPECT_EQ(readFile(t / "movement/cam/c04.jpg"), "moved");
}

// Waits, far longer than it takes, for the `n`th time that the file watched by `in` (an
// inotify descriptor watching IN_OPEN and IN_CLOSE_NOWRITE) is closed after being read.
bool closedAfterReading(int in, int n) {
  alignas(struct inotify_event) char buf[4096];
  for (int seen = 0; seen < n;) {
    struct pollfd p = {in, POLLIN, 0};
    if (::poll(&p, 1, 120'000) != 1) return false;
    const ssize_t got = ::read(in, buf, sizeof buf);
    if (got <= 0) return false;
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
      if ((e->mask & IN_CLOSE_NOWRITE) != 0) ++seen;
      at += static_cast<ssize_t>(sizeof *e + e->len);
    }
  }
  return true;
}

// A chunk changed while its tools read it, and changed back before the pass comes to the pair,
// is tested again: what the tools read is not what is there. Here c04 differs from c03; while
// c01's test waits, c04 is rewritten through a mapping (no time moves) to c03's bytes just
// before compare reads it, and put back once the pass has seen compare end (it reads c04 once
// more then: inotify tells). Applied, the verdict found would delete c03.
TEST_F(AheadTest, AChunkChangedWhileTestedAndBackIsTestedAgain) {
  camera("cam", 5, {});
  const std::string c4 = t / "record/cam/c04.jpg";
  writeFile(c4, "Still");
  char* bytes = dirtyMapping(c4, 1'000'040);
  const std::string started = t / "started", go = t / "go", back = t / "back";
  testsupport::writeScript(tools, "compare",
                           "case \"$6\" in */c04.jpg) /usr/bin/touch '" + started +
                               "'; while [ ! -e '" + go +
                               "' ]; do /bin/sleep 0.01; done;; esac\n"
                               "if /usr/bin/cmp -s \"$5\" \"$6\"; then printf 0 >&2; else printf "
                               "900 >&2; fi\nexit 1");
  const std::string hook =
      "case \"$1\" in */c01.jpg) while [ ! -e '" + back + "' ]; do /bin/sleep 0.01; done;; esac";
  Fd in(::inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(in.valid());
  bool seen = false;
  std::thread writer([&] {
    // compare waits, the fingerprints taken before the tools started are read.
    seen = testsupport::waitForFile(started, 120'000) &&
           ::inotify_add_watch(in.get(), c4.c_str(), IN_OPEN | IN_CLOSE_NOWRITE) >= 0;
    std::memcpy(bytes, "still", 5);
    writeFile(go, "");
    // Read by compare, then by the pass once compare has ended.
    seen = seen && closedAfterReading(in.get(), 2);
    std::memcpy(bytes, "Still", 5);
    writeFile(back, "");
  });
  const auto log = passes({"CAMSWEEP_AHEAD=4", "HOOK=" + hook});
  writer.join();
  EXPECT_TRUE(seen) << "the test of c04 did not run ahead";
  EXPECT_EQ(log, (V{"deleting record/cam/c01.jpg", "deleting record/cam/c02.jpg",
                    "moving record/cam/c03.jpg to movement/cam/c03.jpg"}));
  EXPECT_EQ(readFile(t / "movement/cam/c03.jpg"), "still");
}

// The tools never run on a chunk that the pass refuses before its test, ahead or not: the pass
// reports it when it gets there, and the tests run ahead stop short of it.
TEST_F(AheadTest, NoToolRunsOnARefusedChunk) {
  struct Case {
    const char* what;
    std::string make;  // what c03 is made: "link" to a file outside the tree, "fifo", "device"
    std::string report;
  };
  const Case cases[] = {
      {"a link out of the tree", "link",
       "read record/cam/c03.jpg: a link that leads out of the recording tree"},
      {"a pipe", "fifo", "read record/cam/c03.jpg: not a regular file"},
      {"a link to a device", "device", "read record/cam/c03.jpg: not a regular file"},
  };
  const std::string log = t / "tools.log";
  testsupport::writeScript(tools, "compare",
                           "echo \"$5 $6\" >> '" + log +
                               "'\nif /usr/bin/cmp -s \"$5\" \"$6\"; then printf 0 >&2; else "
                               "printf 900 >&2; fi\nexit 1");
  for (const Case& c : cases) {
    for (const char* ahead : {"0", "4"}) {
      SCOPED_TRACE(std::string(c.what) + ", CAMSWEEP_AHEAD=" + ahead);
      reset();
      testsupport::removeTree(log);
      camera("cam", 6, {});
      const std::string c3 = t / "record/cam/c03.jpg";
      ASSERT_EQ(::unlink(c3.c_str()), 0);
      writeFile(t / "secret.jpg", "secret");
      int made = -1;
      if (c.make == "link") made = ::symlink((t / "secret.jpg").c_str(), c3.c_str());
      if (c.make == "fifo") made = ::mkfifo(c3.c_str(), 0644);
      if (c.make == "device") made = ::symlink("/dev/zero", c3.c_str());
      ASSERT_EQ(made, 0);
      std::string report;
      for (int i = 0; i < 10 && report.empty(); ++i) {
        auto got = testsupport::runPass(
            {"record"},
            {"PATH=" + tools, "CAMSWEEP_CONFINED=1", std::string("CAMSWEEP_AHEAD=") + ahead,
             "HOOK=echo \"$1\" >> '" + log + "'"},
            t.path);
        report = got.report;
      }
      EXPECT_EQ(report, c.report);
      EXPECT_EQ(readFile(log).find("c03"), std::string::npos) << readFile(log);
    }
  }
}

// Waits, far longer than it takes, for `f` to hold.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 6000; ++i) {
    if (f()) return true;
    ::usleep(10'000);
  }
  return false;
}

// Two whole-tree runs, each holding a camera that the other waits for, do not wait for each
// other for ever: a run lets its cameras go before it waits. Here B holds X and tests X/c01; A
// starts, holds W, and waits for X; B's next pass waits for W.
TEST_F(AheadTest, TwoRunsNeverWaitForEachOtherForGood) {
  camera("X", 4, {});
  const std::string hook = "case \"$1\" in */X/c01.jpg) /usr/bin/touch '" + (t / "inB") +
                           "'; while [ ! -e '" + (t / "go") +
                           "' ]; do /bin/sleep 0.01; done;; esac";
  const std::vector<std::string> env = {"PATH=" + tools, "CAMSWEEP_AHEAD=2", "HOOK=" + hook};
  auto b = testsupport::startProcess({CAMSWEEP_BIN, "record"}, env, t.path);
  ASSERT_TRUE(testsupport::waitForFile(t / "inB", 60'000));
  testsupport::makeDirs(t / "record/W");
  auto a = testsupport::startProcess({CAMSWEEP_BIN, "record"}, env, t.path);
  EXPECT_TRUE(eventually([&] { return testsupport::holdsOpen(a.pid, t / "record/X"); }));
  writeFile(t / "go", "");
  auto ra = testsupport::finishProcess(a, 60'000);
  auto rb = testsupport::finishProcess(b, 60'000);
  EXPECT_FALSE(ra.timedOut) << ra.err;
  EXPECT_FALSE(rb.timedOut) << rb.err;
  EXPECT_EQ(ra.exitCode, 0) << ra.err;
  EXPECT_EQ(rb.exitCode, 0) << rb.err;
  EXPECT_EQ(listTree(t / "record/X"), (V{"c03.jpg", "c04.jpg"}));
  // Each chunk deleted once, by one of them.
  const std::string both = ra.err + rb.err;
  for (const char* c : {"c01", "c02"}) {
    const std::string line = std::string("deleting record/X/") + c + ".jpg";
    const size_t at = both.find(line);
    EXPECT_NE(at, std::string::npos) << both;
    EXPECT_EQ(both.find(line, at + 1), std::string::npos) << both;
  }
}

}  // namespace
}  // namespace camsweep
