// Passes side by side: workers of one loop, two loops on one tree (as two hosts would run), a
// pass run by hand beside them, and workers killed at random. No camera is ever swept by two
// passes at once, and nothing that shows movement, nor anything in the 3 minutes after it, is
// lost.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/hold.h"
#include "base/lock.h"
#include "loop/loop_fixture.h"
#include "sweep/sweep.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using testsupport::exists;
using testsupport::readFile;

class ParallelTest : public testsupport::LoopFixture {
 public:
  void SetUp() override {
    LoopFixture::SetUp();
    // identify looks whether the pass that runs it holds its camera folder's lock (the kernel's
    // table of locks names the process that took each): a tool run on a camera that its pass
    // does not hold is one that another pass could be running beside it. A pass killed as it
    // looks has let go of its locks before the kill reaches its tool: the tool is killed in
    // the pause it makes before it tells.
    testsupport::writeScript(tools, "identify",
                             "cam=${1%/*}; ino=$(/usr/bin/stat -c %i \"$cam\")\n"
                             "/usr/bin/grep -q \"FLOCK  ADVISORY  WRITE $PPID [^ ]*:$ino \" "
                             "/proc/locks || { /bin/sleep 1; echo \"${cam##*/}\" >> '" +
                                 (t / "overlaps") +
                                 "'; }\n/bin/sleep 0.005\n"
                                 "echo \"$1 JPEG 30x30 30x30+0+0\"");
  }
  // Camera `cam`: `n` chunks 10 s apart, of `size` bytes, those in `moving` differing from the
  // rest (each shows movement, and so does the one before it).
  void camera(const std::string& cam, int n, std::set<int> moving, size_t size = 64) {
    cams[cam] = {n, moving};
    for (int i = 1; i <= n; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/k%03d.jpg", i);
      chunk(cam + name, content(cam, i, moving.contains(i), size), 1'000'000 + 10LL * i);
    }
  }
  static std::string content(const std::string& cam, int i, bool moving, size_t size) {
    std::string s = moving ? cam + " moving " + std::to_string(i) : std::string("still");
    s.resize(std::max(size, s.size()), '.');
    return s;
  }
  // Every chunk whole in one tree, and where the passes, however they fell, must have left it:
  // a chunk that shows movement, or is dated less than 180 s after the last one that did, in
  // the movement tree; the others deleted, but the last two of each camera, which stay.
  void expectNothingLost() {
    for (const auto& [cam, c] : cams) {
      long long lastMovement = -1'000'000'000;
      for (int i = 1; i <= c.n; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/k%03d.jpg", i);
        const std::string want = content(cam, i, c.moving.contains(i), 0);
        const std::string rec = readFile(t / ("record/" + cam + name));
        const std::string mov = readFile(t / ("movement/" + cam + name));
        SCOPED_TRACE(cam + name);
        if (i >= c.n - 1) {
          EXPECT_EQ(rec.substr(0, want.size()), want) << "left for a later pass";
          continue;
        }
        const long long mtime = 1'000'000 + 10LL * i;
        const bool movement = c.moving.contains(i) || c.moving.contains(i + 1);
        if (movement) lastMovement = mtime;
        if (movement || mtime < lastMovement + 180) {
          EXPECT_EQ(mov.substr(0, want.size()), want) << "lost";
          EXPECT_FALSE(exists(t / ("record/" + cam + name)));
        } else {
          EXPECT_FALSE(exists(t / ("record/" + cam + name)) ||
                       exists(t / ("movement/" + cam + name)));
        }
      }
    }
    EXPECT_EQ(readFile(t / "overlaps"), "") << "cameras swept by two passes at once";
  }
  // Waits until every camera is down to its last two chunks (a minute at most).
  bool waitSettled() {
    for (int i = 0; i < 6000; ++i) {
      bool all = true;
      for (const auto& [cam, c] : cams)
        all = all && testsupport::listTree(t / ("record/" + cam)).size() <= 2;
      if (all) return true;
      usleep(10 * 1000);
    }
    return false;
  }
  struct Cam {
    int n;
    std::set<int> moving;
  };
  std::map<std::string, Cam> cams;
};

// Workers of one loop never share a camera, and two loops on one tree, as two hosts would run,
// share out the cameras between them: both make progress, none is swept by both at once, and
// when one is killed outright in the middle of its work the other finishes it. With a lock file
// as well, as hosts on NFS need.
class TwoLoopsTest : public ParallelTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TwoLoopsTest, LoseNothing) {
  for (int c = 0; c < 6; ++c) camera("cam" + std::to_string(c), 40, {5 + c, 25}, 256 * 1024);
  const std::string windows = t / "windows";
  testsupport::writeScript(t.path, "camsweep",
                           "echo \"pass $LOOP_NAME $CAMSWEEP_CAMERAS\" >> '" + (t / "passes") +
                               "'\nexec '" + CAMSWEEP_BIN + "' \"$@\"");
  std::vector<std::string> flags = {"--jobs=3", "--windows=" + windows, "--idle=0.05"};
  if (GetParam()) flags.push_back("--lock-file=" + (t / "record/.camsweep-lock"));
  extraEnv = {"LOOP_NAME=one"};
  auto one = start(flags);
  extraEnv = {"LOOP_NAME=two"};
  auto two = start(flags);
  // Killed once both loops have passes under way, with most of the tree still to do.
  for (int i = 0; i < 6000; ++i) {
    const std::string begun = readFile(t / "passes");
    if (begun.find("pass one ") != std::string::npos &&
        begun.find("pass two ") != std::string::npos) {
      break;
    }
    usleep(10 * 1000);
  }
  kill(one.pid, SIGKILL);
  auto gotOne = testsupport::finishProcess(one, 60000);
  EXPECT_TRUE(waitSettled()) << "the loop left alive did not finish the tree";
  kill(two.pid, SIGTERM);
  auto gotTwo = testsupport::finishProcess(two, 60000);
  EXPECT_EQ(gotTwo.exitCode, 0) << gotTwo.err;
  const std::string passes = readFile(t / "passes");
  EXPECT_NE(passes.find("pass one "), std::string::npos) << "the first loop swept nothing";
  EXPECT_NE(passes.find("pass two "), std::string::npos) << "the second loop swept nothing";
  expectNothingLost();
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutALockFile, TwoLoopsTest, ::testing::Bool());

// A camera whose byte of the lock file another host holds is left alone by a pass of the loop's
// (the record says so), and waited for by a whole-tree pass, which goes on once it is let go.
TEST_F(ParallelTest, ALockFileHeldByAnotherHost) {
  camera("cam", 5, {});
  const std::string lockFile = t / "locks";
  CancelToken none;
  auto opened = openLockFile(none, lockFile);
  ASSERT_TRUE(opened) << opened.error().text;
  const Fd& held = opened->fd;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = cameraLockOffset(opened->key, "cam");
  fl.l_len = 1;
  ASSERT_EQ(fcntl(held.get(), F_OFD_SETLK, &fl), 0);
  const std::vector<std::string> env = {"PATH=" + tools, "CAMSWEEP_LOCK_FILE=" + lockFile};
  auto restricted = testsupport::runProcess(
      {"/bin/sh", "-c", "exec \"$0\" \"$1\" 3>'" + (t / "rec") + "'", CAMSWEEP_BIN, t / "record"},
      {"PATH=" + tools, "CAMSWEEP_LOCK_FILE=" + lockFile, "CAMSWEEP_CAMERAS=cam",
       "CAMSWEEP_RECORD_FD=3"});
  EXPECT_EQ(restricted.exitCode, 0) << restricted.err;
  EXPECT_EQ(restricted.err, "");
  EXPECT_NE(readFile(t / "rec").find("busy\t" + (t / "record/cam") + "\n"), std::string::npos)
      << readFile(t / "rec");
  auto whole = testsupport::startProcess({CAMSWEEP_BIN, t / "record"}, env);
  // It has the camera folder open for its locks, then a moment in which it would go on.
  for (int i = 0; i < 6000 && !testsupport::holdsOpen(whole.pid, t / "record/cam"); ++i) {
    usleep(10 * 1000);
  }
  EXPECT_TRUE(testsupport::holdsOpen(whole.pid, t / "record/cam"));
  usleep(300 * 1000);
  EXPECT_EQ(testsupport::listTree(t / "record/cam").size(), 5u) << "it did not wait";
  fl.l_type = F_UNLCK;
  ASSERT_EQ(fcntl(held.get(), F_OFD_SETLK, &fl), 0);
  auto got = testsupport::finishProcess(whole, 60000);
  EXPECT_EQ(got.exitCode, 0) << got.err;
  EXPECT_NE(got.err.find(" deleting " + (t / "record/cam/k001.jpg")), std::string::npos) << got.err;
}

// camsweep run by hand beside the service's workers waits for the cameras they hold and sweeps
// as usual: no false error, nothing lost, no camera swept twice at once.
TEST_F(ParallelTest, APassByHandBesideTheWorkers) {
  for (int c = 0; c < 4; ++c) camera("cam" + std::to_string(c), 30, {4 + c, 20});
  const std::string windows = t / "windows";
  auto loop = start({"--jobs=4", "--windows=" + windows, "--idle=0.05"});
  for (int i = 0; i < 15; ++i) {
    auto got = testsupport::runProcess(
        {CAMSWEEP_BIN, t / "record"},
        {"PATH=" + tools + ":/usr/bin:/bin", "CAMSWEEP_WINDOWS=" + windows});
    EXPECT_EQ(got.exitCode, 0) << got.err;
  }
  EXPECT_TRUE(waitSettled());
  kill(loop.pid, SIGTERM);
  auto got = testsupport::finishProcess(loop, 60000);
  EXPECT_EQ(got.exitCode, 0) << got.err;
  expectNothingLost();
}

// Workers killed with SIGKILL at random moments, in the middle of copies of 1 MiB among them:
// the loop tries their cameras again, and once the kills stop everything is where it belongs.
TEST_F(ParallelTest, WorkersKilledAtRandomLoseNothing) {
  for (int c = 0; c < 5; ++c) camera("cam" + std::to_string(c), 30, {3 + c, 12, 13}, 1 << 20);
  const std::string windows = t / "windows";
  auto loop = start({"--jobs=4", "--windows=" + windows, "--idle=0.05", "--retry=0.05"});
  std::mt19937 rng(20261221);
  int kills = 0;
  for (int round = 0; round < 300 && kills < 40; ++round) {
    usleep(std::uniform_int_distribution<int>(2000, 30000)(rng));
    // The loop's passes: its children named camsweep (the script execs it).
    std::vector<pid_t> workers;
    if (DIR* d = opendir("/proc")) {
      while (struct dirent* e = readdir(d)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(camsweep)") == std::string::npos) continue;
        if (std::atoi(stat.c_str() + close + 4) != loop.pid) continue;
        workers.push_back(pid);
      }
      closedir(d);
    }
    if (workers.empty()) continue;
    kill(workers[std::uniform_int_distribution<size_t>(0, workers.size() - 1)(rng)], SIGKILL);
    ++kills;
  }
  EXPECT_GE(kills, 10) << "too few workers were caught at work";
  EXPECT_TRUE(waitSettled());
  kill(loop.pid, SIGTERM);
  auto got = testsupport::finishProcess(loop, 60000);
  EXPECT_EQ(got.exitCode, 0);
  expectNothingLost();
}

}  // namespace
}  // namespace camsweep
