// Cameras with nothing to walk get no pass: the loop looks at their folders itself and waits for
// a change, as the kernel tells it (inotify) or as its rescan finds it where the kernel tells
// nothing. The real camsweep, through the fixture's script that notes each pass.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/fd.h"
#include "loop/loop_fixture.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using testsupport::readFile;

class QuietTest : public testsupport::LoopFixture {
 public:
  // A camera folder held as a pass holds it (its flock): the loop's passes leave it alone and
  // come back once per --idle, a clock that shows how many passes an idle camera would have had.
  Fd hold(const std::string& cam) {
    stills(cam, 3);
    Fd fd(::open((t / ("record/" + cam)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(::flock(fd.get(), LOCK_EX), 0);
    return fd;
  }
  // Waits (a minute at most) for `done`.
  template <class Done>
  bool waitFor(Done done) {
    for (int i = 0; i < 6000 && !done(); ++i) usleep(10 * 1000);
    return done();
  }
  testsupport::ProcessResult stop(testsupport::StartedProcess& p) {
    kill(p.pid, SIGTERM);
    auto got = testsupport::finishProcess(p, 60000);
    EXPECT_FALSE(got.timedOut) << "the loop did not end after the stop";
    EXPECT_EQ(got.exitCode, 0) << got.err;
    return got;
  }
};

// No pass for a camera folder that is empty, holds one chunk, two (the newest is left for
// later), or only chunks that hold the newest one's stem; meanwhile a camera held by another
// pass has had twenty.
TEST_F(QuietTest, NoPassWithoutAPairToWalk) {
  testsupport::makeDirs(t / "record/empty");
  chunk("one/c1.jpg", "still", 1000);
  chunk("two/c1.jpg", "still", 1000);
  chunk("two/c2.jpg", "still", 1010);
  chunk("stem/ax.jpg", "still", 1000);
  chunk("stem/bx.jpg", "still", 1010);
  chunk("stem/x.jpg", "still", 1020);
  Fd held = hold("held");
  auto p = start({"--idle=0.02", "--jobs=2"});
  EXPECT_TRUE(waitFor([&] { return passes("held") >= 20; }));
  auto got = stop(p);
  for (const char* cam : {"empty", "one", "two", "stem"}) {
    EXPECT_EQ(passes(cam), 0u) << cam << "\n" << readFile(t / "passes");
  }
}

// A chunk that gives a quiet camera a pair to walk brings its pass: told by the kernel (the
// rescan an hour away), or, where the kernel gives no watch (no inotify instance, or the per-user
// watch limit reached once the root is watched), found by the rescan.
TEST_F(QuietTest, AChunkThatMakesAPairBringsAPass) {
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    std::string limit;  // the user namespace's limit written, "" for none
  };
  const Case cases[] = {
      {"watched", {"--rescan=3600"}, ""},
      {"no inotify instance", {"--rescan=0.3"}, "max_inotify_instances 0"},
      {"the watch limit", {"--rescan=0.3"}, "max_inotify_watches 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::removeTree(t / "record");
    testsupport::removeTree(t / "passes");
    chunk("cam/c1.jpg", "still", 1000);
    chunk("cam/c2.jpg", "still", 1010);
    Fd held = hold("held");
    std::vector<std::string> wrap;
    if (!c.limit.empty()) {
      // The limits of a user namespace of the loop's own.
      const std::string name = c.limit.substr(0, c.limit.find(' '));
      testsupport::writeScript(t.path, "limited",
                               "echo " + c.limit.substr(c.limit.find(' ') + 1) +
                                   " > /proc/sys/user/" + name + " || exit 1\nexec \"$@\"");
      wrap = {"/usr/bin/unshare", "--user", "--map-root-user", t / "limited"};
    }
    std::vector<std::string> flags = c.flags;
    flags.push_back("--idle=0.02");
    auto p = start(flags, wrap);
    EXPECT_TRUE(waitFor([&] { return passes("held") >= 10; }));
    EXPECT_EQ(passes("cam"), 0u);
    chunk("cam/c3.jpg", "still", 1020);
    EXPECT_TRUE(waitFor([&] { return leftIn("cam", 2); }));
    auto got = stop(p);
    EXPECT_EQ(readFile(t / "record/cam/c2.jpg"), "still") << got.err;
  }
}

// Folders made, renamed and removed in a flood, beside a busy camera: the loop goes on; and
// events the kernel had to drop (the loop stopped while more came than its queue holds) make
// it look at everything again: a chunk that came meanwhile brings its camera's pass, though the
// rescan is an hour away.
TEST_F(QuietTest, AFloodOfFoldersMadeAndRemoved) {
  stills("busy", 30);
  chunk("late/c1.jpg", "still", 1000);
  chunk("late/c2.jpg", "still", 1010);
  auto p = start({"--rescan=3600", "--jobs=2", "--idle=0.02"});
  const std::string r = t / "record";
  for (int i = 0; i < 2000; ++i) {
    const std::string a = r + "/f" + std::to_string(i), b = r + "/g" + std::to_string(i);
    ASSERT_EQ(::mkdir(a.c_str(), 0755), 0);
    if (i % 2 == 0) {
      ASSERT_EQ(::rename(a.c_str(), b.c_str()), 0);
    }
    if (i % 3 == 0) {
      ASSERT_EQ(::rmdir((i % 2 == 0 ? b : a).c_str()), 0);
    }
  }
  EXPECT_TRUE(waitFor([&] { return leftIn("busy", 2); }));
  const long queued = std::stol(readFile("/proc/sys/fs/inotify/max_queued_events"));
  if (queued <= 1'000'000) {
    ASSERT_EQ(kill(p.pid, SIGSTOP), 0);
    for (long i = 0; i <= queued / 2; ++i) {
      const std::string a = r + "/flood";
      ASSERT_EQ(::mkdir(a.c_str(), 0755), 0);
      ASSERT_EQ(::rmdir(a.c_str()), 0);
    }
    chunk("late/c3.jpg", "still", 1020);
    ASSERT_EQ(kill(p.pid, SIGCONT), 0);
    EXPECT_TRUE(waitFor([&] { return leftIn("late", 2); }));
  }
  auto got = stop(p);
  EXPECT_EQ(got.err.find("panic:"), std::string::npos) << got.err;
}

}  // namespace
}  // namespace camsweep
