// camsweep-loop --dry-run: every chunk judged as the passes would, its fate and percentage
// printed, and nothing changed: not the trees, not the windows file, not their times.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "loop/loop_fixture.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using testsupport::readFile;
using V = std::vector<std::string>;

class DryRunTest : public testsupport::LoopFixture {
 public:
  // Every file below the test's folder but the tools: its path, content, mode and times.
  std::string snapshot() {
    std::string out;
    for (const std::string& f : testsupport::listTree(t.path)) {
      if (f.starts_with("bin/") || f == "camsweep-loop" || f == "camsweep") continue;
      struct stat st;
      EXPECT_EQ(lstat((t / f).c_str(), &st), 0);
      out += f + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
             std::to_string(st.st_mtim.tv_nsec) + " " + readFile(t / f) + "\n";
    }
    return out;
  }
  testsupport::ProcessResult dryRun(V flags = {}) {
    V argv = {loop, "--dry-run"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back(t / "record");
    return testsupport::runProcess(argv, env());
  }
  std::string r(const std::string& rel) { return t / ("record/" + rel); }
  std::string realRoot() {
    char* real = realpath((t / "record").c_str(), nullptr);
    std::string out = real != nullptr ? real : "";
    free(real);
    return out;
  }
};

// Every fate, in a tree of three cameras, with and without windows kept between the passes: the
// window carried from pass to pass as the service carries it, the stored window read, the
// newest chunk, the stem rule and the partner of the last pair left; and damaged uploads, by
// their content and by their size, said with what the service does with them and seen past,
// the window opened only against one of them withdrawn.
TEST_F(DryRunTest, EveryFateAsThePassesWouldHaveIt) {
  chunk("door/a1.jpg", "still", 1000);   // delete: no movement, no window yet
  chunk("door/a2.jpg", "still", 1010);   // movement: differs from a3
  chunk("door/a3.jpg", "moving", 1020);  // movement: differs from a4
  chunk("door/a4.jpg", "still", 1030);   // window: 10 s after a3
  chunk("door/a5.jpg", "still", 1300);   // delete: past the window
  chunk("door/a6.jpg", "still", 1100);   // window only where windows outlive a pass
  chunk("door/a7.jpg", "still", 1110);   // left: the partner of the last pair
  chunk("door/a8.jpg", "still", 1120);   // left: the newest
  chunk("gate/g1.jpg", "still", 5000);   // window from the stored window, when there is one
  chunk("gate/g2.jpg", "still", 5010);   // left: the partner
  chunk("gate/g3.bak", "still", 5011);   // left: it holds the newest's stem
  chunk("gate/g3.jpg", "still", 5020);   // left: the newest
  chunk("yard/y1.jpg", "still", 7000);   // movement: differs from the damaged y2
  chunk("yard/y2.jpg", "BAD", 7010);     // aside: not an image
  chunk("yard/y3.jpg", "still", 7020);   // delete: y1's window withdrawn with y2
  chunk("yard/y4.jpg", std::string(2048, 'x'), 7030);  // aside: larger than the largest chunk
  chunk("yard/y5.jpg", "still", 7040);                 // left: the partner
  chunk("yard/y6.jpg", "still", 7050);                 // left: the newest
  const std::string file = t / "windows";
  testsupport::writeFile(file, "camsweep windows 2\n4900.000000000 " + realRoot() + "/gate\n");
  const V common = {"movement  100 %  " + r("door/a2.jpg"), "movement  100 %  " + r("door/a3.jpg"),
                    "window      0 %  " + r("door/a4.jpg"), "delete      0 %  " + r("door/a5.jpg")};
  const struct {
    const char* name;
    V flags;
    V door6;
    std::string gate1;
  } cases[] = {
      {"windows kept",
       {"--windows=" + file, "--largest-chunk=1K"},
       {"window      0 %  " + r("door/a6.jpg")},
       "window      0 %  " + r("gate/g1.jpg")},
      {"every pass afresh",
       {"--largest-chunk=1K"},
       {"delete      0 %  " + r("door/a6.jpg")},
       "delete      0 %  " + r("gate/g1.jpg")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = snapshot();
    auto got = dryRun(c.flags);
    EXPECT_EQ(got.exitCode, 0) << got.err;
    V want = {"delete      0 %  " + r("door/a1.jpg")};
    want.insert(want.end(), common.begin(), common.end());
    want.insert(want.end(), c.door6.begin(), c.door6.end());
    const bool kept = c.flags.size() > 1;
    want.insert(want.end(),
                {"left            " + r("door/a7.jpg"), "left            " + r("door/a8.jpg"),
                 r("door") + ": 2 movement, " + (kept ? "2" : "1") + " window, " +
                     (kept ? "2" : "3") + " delete, 2 left",
                 c.gate1, "left            " + r("gate/g2.jpg"),
                 "left            " + r("gate/g3.bak"), "left            " + r("gate/g3.jpg"),
                 r("gate") + ": 0 movement, " + (kept ? "1" : "0") + " window, " +
                     (kept ? "0" : "1") + " delete, 3 left",
                 "movement  100 %  " + r("yard/y1.jpg"),
                 "aside           " + r("yard/y2.jpg") +
                     ": kept aside in 120 s unless it changes (not an image)",
                 "aside           " + r("yard/y4.jpg") +
                     ": kept aside in 120 s unless it changes (larger than the largest chunk "
                     "(1024 bytes))",
                 "delete      0 %  " + r("yard/y3.jpg"), "left            " + r("yard/y5.jpg"),
                 "left            " + r("yard/y6.jpg"),
                 r("yard") + ": 1 movement, 0 window, 1 delete, 2 left, 2 aside"});
    EXPECT_EQ(testsupport::linesWith(got.out, ""), want) << got.out;
    EXPECT_EQ(snapshot(), before) << "the dry run changed something";
  }
}

// A tool that fails as it would in a pass, where the service would not get past it either (it
// is missing): the lines judged so far, then the failure report, status 2; nothing changed. A
// windows file that cannot be read fails the same way, and so does a damaged upload where
// --set-aside-after=0 keeps it from ever being kept aside: it is said, and its camera's walk
// ends there.
TEST_F(DryRunTest, AFailingToolEndsItWithTheReport) {
  chunk("door/a1.jpg", "still", 1000);
  chunk("door/a2.jpg", "BAD", 1010);
  chunk("door/a3.jpg", "still", 1020);
  chunk("door/a4.jpg", "still", 1030);
  const std::string before = snapshot();
  auto got = dryRun({"--set-aside-after=0"});
  EXPECT_EQ(got.exitCode, 0) << got.err;
  EXPECT_EQ(testsupport::linesWith(got.out, ""),
            (V{"movement  100 %  " + r("door/a1.jpg"),
               "stops           " + r("door/a2.jpg") +
                   ": its camera waits until it is removed or replaced (not an image)",
               "left            " + r("door/a3.jpg"), "left            " + r("door/a4.jpg"),
               r("door") + ": 1 movement, 0 window, 0 delete, 2 left, 1 aside"}))
      << got.out;
  EXPECT_EQ(snapshot(), before);
  ASSERT_EQ(::unlink((tools + "/identify").c_str()), 0);
  got = dryRun();
  EXPECT_EQ(got.exitCode, 2);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err.rfind("panic: failed to identify " + r("door/a1.jpg") + ": (exec: ", 0), 0u)
      << got.err;
  EXPECT_NE(got.err.find("\nchunk:     " + r("door/a1.jpg") + "\n"), std::string::npos);
  EXPECT_EQ(snapshot(), before);
  testsupport::writeFile(t / "windows", "not ours\n");
  got = dryRun({"--windows=" + (t / "windows")});
  EXPECT_EQ(got.exitCode, 2);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err.rfind("panic: read windows " + (t / "windows") + ": line 1: ", 0), 0u)
      << got.err;
}

// Beside a running service a chunk may vanish (a pass of the service settled it) between the
// listing and its test: the dry run says so and goes on, the pair taken again without it, and
// ends as a clean one. Stand-in tools remove it: identify one named in the content of the chunk
// it reads ("RM:NAME"), compare, after its count, a successor whose content is "RMC:NAME"; and
// both fail, as ImageMagick does, on a file that is not there.
TEST_F(DryRunTest, AChunkThatVanishedIsPassedOver) {
  testsupport::writeScript(tools, "identify",
                           "case \"$(/usr/bin/head -c 3 \"$1\")\" in\n"
                           "  RM:) /bin/rm -f \"${1%/*}/$(/usr/bin/tail -c +4 \"$1\")\";;\n"
                           "esac\n"
                           "[ -r \"$1\" ] || { echo \"identify: unable to open image \\`$1': No "
                           "such file or directory\"; exit 1; }\n"
                           "echo \"$1 JPEG 30x30 30x30+0+0 8-bit sRGB\"");
  testsupport::writeScript(
      tools, "compare",
      "[ -r \"$6\" ] || { echo \"compare: unable to open image \\`$6'\" >&2; exit 2; }\n"
      "if /usr/bin/cmp -s \"$5\" \"$6\"; then printf 0 >&2; else printf 900 >&2; fi\n"
      "case \"$(/usr/bin/head -c 4 \"$6\")\" in\n"
      "  RMC:) /bin/rm -f \"${6%/*}/$(/usr/bin/tail -c +5 \"$6\")\";;\n"
      "esac\n"
      "exit 1");
  // x: the chunk removes itself as it is tested.
  chunk("x/x1.jpg", "still", 1000);
  chunk("x/x2.jpg", "RM:x2.jpg", 1010);
  chunk("x/x3.jpg", "still", 1020);
  chunk("x/x4.jpg", "still", 1030);
  // y: the successor goes as its predecessor is tested; the predecessor is tested against the
  // next one.
  chunk("y/y1.jpg", "RM:y2.jpg", 1000);
  chunk("y/y2.jpg", "still", 1010);
  chunk("y/y3.jpg", "still", 1020);
  chunk("y/y4.jpg", "still", 1030);
  chunk("y/y5.jpg", "still", 1040);
  // z: the chunk goes after it was the successor, before its own status is read.
  chunk("z/z1.jpg", "still", 1000);
  chunk("z/z2.jpg", "RMC:z2.jpg", 1010);
  chunk("z/z3.jpg", "still", 1020);
  chunk("z/z4.jpg", "still", 1030);
  auto got = dryRun();
  EXPECT_EQ(got.exitCode, 0) << got.err;
  EXPECT_EQ(got.err, "");
  const V want = {"movement  100 %  " + r("x/x1.jpg"),
                  "gone            " + r("x/x2.jpg"),
                  "left            " + r("x/x3.jpg"),
                  "left            " + r("x/x4.jpg"),
                  r("x") + ": 1 movement, 0 window, 0 delete, 2 left, 1 gone",
                  "gone            " + r("y/y2.jpg"),
                  "movement  100 %  " + r("y/y1.jpg"),
                  "window      0 %  " + r("y/y3.jpg"),
                  "left            " + r("y/y4.jpg"),
                  "left            " + r("y/y5.jpg"),
                  r("y") + ": 1 movement, 1 window, 0 delete, 2 left, 1 gone",
                  "movement  100 %  " + r("z/z1.jpg"),
                  "gone            " + r("z/z2.jpg"),
                  "left            " + r("z/z3.jpg"),
                  "left            " + r("z/z4.jpg"),
                  r("z") + ": 1 movement, 0 window, 0 delete, 2 left, 1 gone"};
  EXPECT_EQ(testsupport::linesWith(got.out, ""), want) << got.out;
}

}  // namespace
}  // namespace camsweep
