// camsweep-loop while an uploader keeps swapping camera folders: two cameras whose chunks have
// the same time-stamped names, their folders exchanged every 0.3 s while the loop sweeps them.
// Every pass copies and deletes only what it judged, a saved copy of one camera is never
// replaced by the other's of the same name, and every chunk is accounted for at the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "loop/loop_fixture.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using testsupport::readFile;

class ChurnTest : public testsupport::LoopFixture {};

TEST_F(ChurnTest, CameraFoldersExchangedWhileTheLoopSweepsLoseNothing) {
  // Slow enough that exchanges fall in the middle of the passes.
  testsupport::writeScript(tools, "identify",
                           "/bin/sleep 0.03\necho \"$1 JPEG 30x30 30x30+0+0 8-bit sRGB\"");
  constexpr int kChunks = 30;
  auto name = [](int i) {
    char n[32];
    std::snprintf(n, sizeof n, "s%04d.jpg", i);
    return std::string(n);
  };
  // Every chunk differs from the next: each shows movement and is moved, but the newest.
  for (const char* cam : {"a", "b"}) {
    for (int i = 1; i <= kChunks; ++i) {
      chunk(std::string(cam) + "/" + name(i), std::string(cam) + " chunk " + std::to_string(i),
            1'000'000 + 10LL * i);
    }
  }
  std::atomic<bool> stop{false};
  std::atomic<int> exchanges{0};
  const std::string a = t / "record/a", b = t / "record/b";
  std::thread uploader([&] {
    while (!stop) {
      if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++exchanges;
      usleep(300 * 1000);  // the uploader's pace, not a wait for anything
    }
  });
  auto loop = start({"--jobs=2", "--idle=0.05", "--retry=0.05", "--no-ahead"});
  // The newest two of each camera stay: the last is never settled, nor compared with.
  auto settled = [&] { return leftIn("a", 2) && leftIn("b", 2); };
  // A bound that only a hang reaches: the sweep takes a few seconds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (!settled() && std::chrono::steady_clock::now() < until) usleep(20 * 1000);
  stop = true;
  uploader.join();
  EXPECT_TRUE(settled()) << "not settled within 5 minutes";
  kill(loop.pid, SIGTERM);
  auto got = testsupport::finishProcess(loop, 60000);
  EXPECT_FALSE(got.timedOut) << "the loop did not end after the stop";
  EXPECT_GT(exchanges, 0);
  if (HasFailure())
    std::printf("%s\n", got.err.substr(got.err.size() > 6000 ? got.err.size() - 6000 : 0).c_str());

  // What each file holds, in either tree.
  std::multiset<std::string> found;
  for (const char* tree : {"record", "movement"}) {
    for (const std::string& f : testsupport::listTree(t / tree)) {
      if (f.find(".camsweep-") == std::string::npos)
        found.insert(readFile(t / (std::string(tree) + "/" + f)));
    }
  }
  for (const char* cam : {"a", "b"}) {
    for (int i = 1; i <= kChunks; ++i) {
      const std::string want = std::string(cam) + " chunk " + std::to_string(i);
      EXPECT_EQ(found.count(want), 1u) << want << " is not whole in exactly one place";
    }
  }
  EXPECT_EQ(found.size(), 2u * kChunks) << "something else is in the trees";
}

}  // namespace
}  // namespace camsweep
