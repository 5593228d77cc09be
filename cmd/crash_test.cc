// Crash consistency: the command is killed with SIGKILL at random moments of its passes, many
// times over. After every kill each chunk must be whole in the recording tree or in the
// movement tree; a final pass completes the job.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "testsupport/testsupport.h"

extern char** environ;

namespace camsweep {
namespace {

using testsupport::readFile;
using testsupport::TempDir;

std::string content(const std::string& name, size_t size) {
  std::seed_seq seed(name.begin(), name.end());
  std::mt19937_64 rng(seed);
  std::string s(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools = t / "bin";
    // Every pair shows movement, so every chunk but the newest of a camera is moved.
    testsupport::writeScript(tools, "identify", "echo \"$1 PNG 30x30 30x30+0+0\"");
    testsupport::writeScript(tools, "compare", "printf 99 >&2; exit 1");
    // Stems begin with "_", which no temporary folder name holds.
    add("big/_1-large.mp4", 32 << 20);
    for (const char* n : {"_2.jpg", "_3.jpg", "_4.jpg"}) add(std::string("big/") + n, 64 << 10);
    for (int i = 0; i < 300; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "cam/chunk-%03d.jpg", i);
      add(name, 64 << 10);
    }
  }

  void add(const std::string& rel, size_t size) {
    chunks.emplace_back(rel, content(rel, size));
    testsupport::writeFile(t / ("record/" + rel), chunks.back().second);
  }

  pid_t start() {
    std::string bin = CAMSWEEP_BIN, root = t / "record", path = "PATH=" + tools;
    char* argv[] = {bin.data(), root.data(), nullptr};
    std::vector<char*> env{path.data()};
    if (!extraEnv.empty()) env.push_back(extraEnv.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  // Every chunk whole in at least one of the trees; returns how many are in the movement tree
  // alone. A chunk whole in the recording tree is not counted, so its copy is not read.
  int check(const std::string& when) {
    int moved = 0;
    for (const auto& [rel, want] : chunks) {
      const bool inRecord = readFile(t / ("record/" + rel)) == want;
      const bool inMovement = !inRecord && readFile(t / ("movement/" + rel)) == want;
      EXPECT_TRUE(inRecord || inMovement) << rel << " lost " << when;
      if (inMovement && !testsupport::exists(t / ("record/" + rel))) ++moved;
    }
    return moved;
  }

  // Starts passes and kills each after a random delay (up to `maxDelayMs(round)`), checking
  // every chunk after each kill, until `settled` chunks are in the movement tree or 400 kills
  // have been made; then passes until done. Returns the kills and those made mid-pass.
  template <class Delay>
  std::pair<int, int> killPasses(unsigned seed, int settled, Delay maxDelayMs) {
    std::mt19937 rng(seed);
    int kills = 0, midPass = 0;
    for (int round = 0, moved = 0; round < 400 && moved < settled; ++round) {
      pid_t pid = start();
      std::this_thread::sleep_for(std::chrono::microseconds(
          std::uniform_int_distribution<int>(0, maxDelayMs(round) * 1000)(rng)));
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
      ++kills;
      if (WIFSIGNALED(status)) ++midPass;
      moved = check("after kill " + std::to_string(kills));
      if (HasFailure()) return {kills, midPass};
    }
    // Passes until done: every chunk but the last two of each camera (the newest, set aside,
    // and the one before it, only ever a successor) ends in the movement tree.
    for (int pass = 0; pass < 20; ++pass) {
      pid_t pid = start();
      int status = 0;
      waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    return {kills, midPass};
  }

  TempDir t;
  std::string tools;
  std::string extraEnv;  // one more VAR=VALUE for the command, if any
  std::vector<std::pair<std::string, std::string>> chunks;  // each path and its content
};

TEST_F(CrashTest, KilledAtRandomMomentsNothingIsLost) {
  const int settled = static_cast<int>(chunks.size()) - 4;
  // First aim at the large chunk's copy and flush, then anywhere in the pass, until the kills
  // have let the job finish.
  auto [kills, midPass] =
      killPasses(20261220, settled, [](int round) { return round < 20 ? 60 : 10; });
  if (HasFailure()) return;
  EXPECT_EQ(check("after the final passes"), settled);
  std::printf("kills: %d, of which %d in the middle of a pass; no chunk lost\n", kills, midPass);
  EXPECT_GE(midPass, 30) << "too few kills landed while the command ran";
}

// With the windows kept (CAMSWEEP_WINDOWS), a kill at any moment never makes a later pass
// delete a chunk that lies in a window already found: here only the first chunk of the camera
// shows movement, and every other chunk is dated within 180 s of it.
TEST_F(CrashTest, KilledWhileWindowsAreKeptNothingInTheWindowIsDeleted) {
  testsupport::removeTree(t / "record");
  chunks.clear();
  testsupport::writeScript(
      tools, "compare",
      "case \"$5\" in */w-000.jpg) printf 99 >&2;; *) printf 0 >&2;; esac\nexit 1");
  for (int i = 0; i < 120; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "w/w-%03d.jpg", i);
    add(name, 64 << 10);
    testsupport::setMtime(t / (std::string("record/") + name), 1'000'000 + i);
  }
  testsupport::makeDirs(t / "state");
  extraEnv = "CAMSWEEP_WINDOWS=" + (t / "state/windows");
  const int settled = static_cast<int>(chunks.size()) - 2;
  auto [kills, midPass] = killPasses(20261221, settled, [](int) { return 8; });
  if (HasFailure()) return;
  EXPECT_EQ(check("after the final passes"), settled) << "a chunk in the window was deleted";
  std::printf("kills: %d, of which %d in the middle of a pass; nothing in the window deleted\n",
              kills, midPass);
  EXPECT_GE(midPass, 30) << "too few kills landed while the command ran";
}

}  // namespace
}  // namespace camsweep
