// The loop's registration and the pass by hand that finds it: written, held while the loop runs,
// removed at its end; and a pass run by hand beside the loop keeps to the loop's windows, or, as
// a user who cannot write them, does not run.
#include "loop/register.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/path.h"
#include "loop/loop_fixture.h"
#include "sweep/registration.h"
#include "sweep/windows.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using testsupport::exists;
using testsupport::readFile;
using testsupport::TempDir;

// The loop's side alone: its registration is found by a pass while it is held, with its paths
// made absolute; one left by a loop that ended is removed at the next start, one still held is
// not; a withdrawn one is gone.
TEST(LoopRegistration, WrittenHeldAndWithdrawn) {
  TempDir t;
  testsupport::makeDirs(t / "record");
  const std::string dir = t / "run";
  const std::string key = windowsRootKey(t / "record");
  const std::string prefix = registrationPrefix(key);
  // The folder is missing: the loop makes it, readable by every user.
  auto r = writeRegistration(dir, {.root = key, .windows = "windows", .lockFile = ""});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->path, dir + "/" + prefix + std::to_string(::getpid()));
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(r->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  char* cwd = ::getcwd(nullptr, 0);
  const std::string here = cwd;
  std::free(cwd);
  auto found = findService(dir, key);
  ASSERT_TRUE(found) << found.error().text;
  ASSERT_TRUE(*found) << "a running loop's registration not found";
  EXPECT_EQ((*found)->windows, joinPath(here, "windows")) << "not made absolute";
  EXPECT_EQ((*found)->lockFile, "");
  withdrawRegistration(*r);
  EXPECT_FALSE(exists(r->path));
  found = findService(dir, key);
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_FALSE(*found);

  // A start after a loop that was killed, beside another loop of the root that runs.
  testsupport::writeFile(dir + "/" + prefix + "1",
                         registrationText({.root = key, .windows = "", .lockFile = ""}));
  testsupport::writeFile(dir + "/" + prefix + "2",
                         registrationText({.root = key, .windows = "", .lockFile = ""}));
  Fd running(::open((dir + "/" + prefix + "2").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(running.get(), LOCK_EX | LOCK_NB), 0);
  r = writeRegistration(dir, {.root = key, .windows = "", .lockFile = ""});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_FALSE(exists(dir + "/" + prefix + "1")) << "a stale registration left";
  EXPECT_TRUE(exists(dir + "/" + prefix + "2")) << "a running loop's registration removed";
  withdrawRegistration(*r);
}

class HandPassTest : public testsupport::LoopFixture {
 public:
  // Waits until the loop has registered in the test's runtime folder (a minute at most).
  bool waitRegistered() {
    const std::string prefix = registrationPrefix(windowsRootKey(t / "record"));
    for (int i = 0; i < 6000; ++i) {
      if (DIR* d = ::opendir((t / "run").c_str())) {
        bool found = false;
        while (struct dirent* e = ::readdir(d)) {
          const std::string name = e->d_name;
          found = found || (name.starts_with(prefix) && !name.ends_with(".new"));
        }
        ::closedir(d);
        if (found) return true;
      }
      usleep(10 * 1000);
    }
    return false;
  }
  static std::string name(int i) {
    char n[32];
    std::snprintf(n, sizeof n, "cam/c%03d.jpg", i);
    return n;
  }
};

// One camera uploads a chunk at a time: the first shows movement, the others fall in its
// window. Beside the loop's passes, a pass by hand over the tree every 0.3 s, without
// CAMSWEEP_WINDOWS. Whichever pass settles a chunk, every chunk of the window ends in the
// movement tree, none deleted.
TEST_F(HandPassTest, APassByHandKeepsToTheLoopsWindows) {
  const std::string windows = t / "windows";
  // The loop's passes and those by hand each settle some of the chunks.
  auto p = start({"--windows=" + windows, "--idle=0.3"});
  ASSERT_TRUE(waitRegistered()) << "the loop did not register";
  const std::vector<std::string> handEnv = {"PATH=" + tools, "TZ=UTC0",
                                            "CAMSWEEP_RUNTIME_DIR=" + (t / "run")};
  constexpr int kChunks = 14;  // 10 s apart: all within 180 s of the first
  std::string hand;
  int byHand = 0;
  for (int i = 1; i <= kChunks; ++i) {
    chunk(name(i), i == 1 ? "moving" : "still", 1'000'000 + 10LL * i);
    // Until the chunk two before this one is settled (a pass leaves the newest two), a minute
    // at most: after every other upload by hand as well as by the loop, after the others by the
    // loop alone, so that both settle chunks of the window.
    for (int round = 0; i > 2 && round < 6000 && exists(t / ("record/" + name(i - 2))); ++round) {
      if (i % 2 == 0) {
        usleep(10 * 1000);
        continue;
      }
      auto got = testsupport::runProcess({CAMSWEEP_BIN, t / "record"}, handEnv);
      EXPECT_EQ(got.exitCode, 0) << got.err;
      hand += got.err;
      byHand += static_cast<int>(testsupport::occurrences(got.err, " moving "));
      round += 29;
      usleep(300 * 1000);
    }
  }
  kill(p.pid, SIGTERM);
  auto got = testsupport::finishProcess(p, 60000);
  EXPECT_FALSE(got.timedOut);
  EXPECT_EQ(got.exitCode, 0) << got.err;
  EXPECT_EQ(testsupport::occurrences(got.err + hand, " deleting "), 0u) << got.err << hand;
  for (int i = 1; i < kChunks - 1; ++i) {
    SCOPED_TRACE(name(i));
    EXPECT_FALSE(exists(t / ("record/" + name(i))));
    EXPECT_EQ(readFile(t / ("movement/" + name(i))), i == 1 ? "moving" : "still") << "lost";
  }
  EXPECT_TRUE(exists(t / ("record/" + name(kChunks - 1))));
  EXPECT_TRUE(exists(t / ("record/" + name(kChunks))));
  // Not a proof by the loop alone: the passes by hand settled chunks too.
  EXPECT_GT(byHand, 0) << "no pass by hand settled a chunk";
  EXPECT_LT(byHand, kChunks - 2) << "the loop settled no chunk";
}

// A pass by hand as a user that cannot write the loop's windows file does not run beside it:
// the failure report says why, the status is 2, nothing is changed. Once the loop has ended, the
// same pass runs (as a plain pass).
TEST_F(HandPassTest, APassThatCannotWriteTheLoopsWindowsDoesNotRun) {
  if (!testsupport::isRoot()) GTEST_SKIP() << "needs root to run a pass as another user";
  ASSERT_EQ(::chmod(t.path.c_str(), 0755), 0);
  stills("cam", 3);
  // The loop's passes find nothing to do: its camera is held by the test.
  Fd held(::open((t / "record/cam").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  const std::string windows = t / "windows";
  testsupport::writeFile(windows, "camsweep windows 2\n");
  auto p = start({"--windows=" + windows, "--idle=0.05"});
  ASSERT_TRUE(waitRegistered()) << "the loop did not register";
  const std::vector<std::string> asNobody = {
      "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
      CAMSWEEP_BIN,       t / "record"};
  const std::vector<std::string> handEnv = {"PATH=" + tools, "CAMSWEEP_RUNTIME_DIR=" + (t / "run")};
  // A pass that ran would wait for the camera the test holds: a minute is far beyond a refusal.
  auto started = testsupport::startProcess(asNobody, handEnv);
  auto refused = testsupport::finishProcess(started, 60000);
  EXPECT_FALSE(refused.timedOut) << "the pass ran";
  EXPECT_EQ(refused.exitCode, 2) << refused.err;
  const std::string first = refused.err.substr(0, refused.err.find('\n'));
  EXPECT_EQ(first, "panic: camsweep-loop sweeps " + windowsRootKey(t / "record") +
                       ": its windows file " + windows +
                       " cannot be written by this user: permission denied; a pass by hand "
                       "beside it runs as the service's user, or the service is stopped first");
  kill(p.pid, SIGTERM);
  auto got = testsupport::finishProcess(p, 60000);
  EXPECT_EQ(got.exitCode, 0) << got.err;
  EXPECT_EQ(testsupport::listTree(t / "record/cam").size(), 3u) << "the pass refused changed it";
  EXPECT_FALSE(exists(t / "movement"));
  // Without a loop, the same pass is the plain one (its registration is gone).
  held.reset();
  ASSERT_EQ(::chmod((t / "record/cam").c_str(), 0777), 0);
  auto plain = testsupport::runProcess(asNobody, handEnv);
  EXPECT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_EQ(testsupport::occurrences(plain.err, " deleting "), 1u) << plain.err;
}

}  // namespace
}  // namespace camsweep
