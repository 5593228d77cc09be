// Passes that run past --pass-timeout: their camera is a failing one, the chunk they stood at is
// kept aside as a damaged one is, and such cameras never take more than half the workers (with
// one worker, half its time).
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "loop/loop_fixture.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using testsupport::linesWith;
using testsupport::occurrences;
using testsupport::readFile;

class HangTest : public testsupport::LoopFixture {
 public:
  // A stand-in camsweep: the cameras h1, h2, ... hang until the loop interrupts them, each noting
  // "start CAMERA TIME" and "end CAMERA TIME" in the file "log"; any other camera's pass ends at
  // once. Every camera has three chunks, so that the loop gives it passes.
  void hangingCameras(int n) {
    for (int i = 1; i <= n; ++i) stills("h" + std::to_string(i), 3);
    stills("v", 3);
    const std::string log = t / "log";
    useStandIn(
        "case \"$CAMSWEEP_CAMERAS\" in h*)\n"
        "  echo \"start $CAMSWEEP_CAMERAS $(/bin/date +%s.%N)\" >> '" +
        log +
        "'\n"
        "  trap 'echo \"end $CAMSWEEP_CAMERAS $(/bin/date +%s.%N)\" >> \"" +
        log +
        "\"; kill $!; exit 2' INT\n"
        "  /bin/sleep 300 & wait;;\n"
        "esac");
  }
  struct Event {
    bool start;
    std::string camera;
    double at;
  };
  std::vector<Event> events() {
    std::vector<Event> out;
    std::istringstream in(readFile(t / "log"));
    std::string what, cam;
    double at = 0;
    while (in >> what >> cam >> at) out.push_back({what == "start", cam, at});
    return out;
  }
  size_t ends() { return occurrences(readFile(t / "log"), "end "); }
};

// A chunk whose identify never ends: the pass is interrupted at the timeout, the loop says so
// once, with the chunk and the step, and keeps the chunk aside once its passes have timed out at
// it for --set-aside-after; then the camera's passes go on.
TEST_F(HangTest, AChunkThatHangsIsKeptAside) {
  chunk("b/c0001.jpg", "HANG", 1000);
  stills("b", 3, 2000);
  auto got = runUntil(
      {"--pass-timeout=0.5", "--retry=0.05", "--set-aside-after=1", "--report-every=600",
       "--jobs=2"},
      [&] { return testsupport::exists(t / "movement/b/c0001.jpg") && leftIn("b", 2); }, 0);
  EXPECT_EQ(got.exitCode, 0) << got.err;
  const auto warned = linesWith(got.err, "timed out");
  ASSERT_EQ(warned.size(), 1u) << got.err;
  EXPECT_EQ(warned[0], "camsweep-loop: pass of " + (t / "record/b") + " timed out at " +
                           (t / "record/b/c0001.jpg") +
                           " (identify) after 0.5 s; cameras whose passes time out get at most "
                           "half the workers, and the chunk is kept aside once they have done so "
                           "for 1 s");
  const auto kept = linesWith(got.err, " keeping unreadable " + (t / "record/b/c0001.jpg"));
  ASSERT_EQ(kept.size(), 1u) << got.err;
  EXPECT_NE(kept[0].find(": its identify ran past the pass timeout"), std::string::npos) << kept[0];
  EXPECT_EQ(readFile(t / "movement/b/c0001.jpg"), "HANG");
  EXPECT_EQ(occurrences(got.err, " deleting " + (t / "record/b/s0001.jpg")), 1u) << got.err;
}

// Four cameras that hang and four workers: once each has timed out, no more than two of their
// passes run at once, and the other camera's passes go on.
TEST_F(HangTest, HangingCamerasTakeAtMostHalfTheWorkers) {
  hangingCameras(4);
  auto got = runUntil(
      {"--pass-timeout=0.3", "--retry=0.01", "--idle=0.01", "--jobs=4", "--report-every=600",
       "--set-aside-after=0"},
      [&] { return ends() >= 16; }, 0);
  EXPECT_EQ(got.exitCode, 0) << got.err;
  std::set<std::string> timedOut, running;
  size_t later = 0;
  for (const Event& e : events()) {
    if (!e.start) {
      running.erase(e.camera);
      timedOut.insert(e.camera);
      continue;
    }
    if (timedOut.size() == 4) {
      ++later;
      EXPECT_LE(running.size(), 1u) << "a third hanging pass beside " << *running.begin();
    }
    running.insert(e.camera);
  }
  EXPECT_GE(later, 4u);
  const size_t before = passes("v");
  EXPECT_GE(before, 2u) << readFile(t / "passes");
}

// One worker: after a pass of a camera that hangs, the worker serves the others for as long
// before that camera has it again.
TEST_F(HangTest, WithOneWorkerAHangingCameraHasHalfItsTime) {
  hangingCameras(1);
  auto got = runUntil(
      {"--pass-timeout=0.3", "--retry=0.01", "--idle=0.01", "--jobs=1", "--report-every=600",
       "--set-aside-after=0"},
      [&] { return ends() >= 4; }, 0);
  EXPECT_EQ(got.exitCode, 0) << got.err;
  const std::vector<Event> ev = events();
  for (size_t i = 2; i + 1 < ev.size(); i += 2) {
    ASSERT_TRUE(ev[i - 2].start && !ev[i - 1].start && ev[i].start);
    const double held = ev[i - 1].at - ev[i - 2].at;
    EXPECT_GE(ev[i].at - ev[i - 1].at, held) << "pass " << i / 2;
  }
  EXPECT_GE(passes("v"), 4u) << readFile(t / "passes");
}

}  // namespace
}  // namespace camsweep
