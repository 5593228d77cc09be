// Which failures camsweep-loop puts down to a file's content, which file, and when it keeps
// the file aside; and the whole of it with the real camsweep.
#include "loop/setaside.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using testsupport::TempDir;
using testsupport::writeFile;

std::string report(const std::string& first, const std::string& step,
                   const std::string& notes = "") {
  return "panic: " + first +
         "\n\ncamera:    /r/cam\nchunk:     /r/cam/a\\nb.jpg\nsuccessor: /r/cam/c.jpg\n"
         "step:      " +
         step + "\n" + notes + "\n#0 Run\n";
}

TEST(SetAside, WhichFailureIsContentAndWhichFile) {
  const std::string chunk = "/r/cam/a\nb.jpg", successor = "/r/cam/c.jpg";
  const struct {
    const char* name;
    std::string report;
    std::string file;  // "" for a failure of the box
  } cases[] = {
      {"identify could not read it",
       report("failed to identify /r/cam/a\\nb.jpg: (exit status 1) identify: insufficient data",
              "identify on the chunk /r/cam/a\\nb.jpg"),
       chunk},
      {"no size",
       report("failed to identify /r/cam/a\\nb.jpg: no size in the output \"x\"",
              "reading the chunk's size from identify's output"),
       chunk},
      {"a size that does not parse",
       report("parseInt: parsing \"30X30\": invalid syntax",
              "reading the chunk's size from identify's output"),
       chunk},
      {"a count naming the successor",
       report("expected end of string, found 'c'", "compare's count did not parse for the pair",
              "note:      compare names the successor: it may be damaged or still being written\n"),
       successor},
      {"a count naming neither", report("EOF", "compare's count did not parse for the pair"),
       chunk},
      {"compare missing",
       report("EOF", "compare's count did not parse for the pair",
              "note:      compare could not run: exec: \"compare\": executable file not found\n"),
       ""},
      {"identify missing",
       report("failed to identify /r/cam/a\\nb.jpg: (exec: \"identify\": executable file not "
              "found in $PATH) ",
              "identify on the chunk /r/cam/a\\nb.jpg"),
       ""},
      {"identify killed",
       report("failed to identify /r/cam/a\\nb.jpg: (signal: killed) ",
              "identify on the chunk /r/cam/a\\nb.jpg"),
       ""},
      {"an interrupted compare",
       report("signal: killed", "compare was killed by the interrupt for the pair",
              "note:      the pass was interrupted; this is not a fault\n"),
       ""},
      {"no space", report("write /m/cam/a.jpg: no space left on device", "moving the chunk"), ""},
      {"permissions", report("open /r/cam: permission denied", "opening or listing the camera"),
       ""},
      {"memory", report("out of memory", "identify on the chunk /r/cam/a\\nb.jpg"), ""},
      {"the lock", "panic: lock /r: context canceled\n\nstep:      opening\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = blamedFile(c.report);
    EXPECT_EQ(got ? got->path : "", c.file);
    if (got) {
      EXPECT_EQ(got->reason, c.report.substr(7, c.report.find('\n') - 7));
    }
  }
}

// Kept aside only once the same failure on the same file has lasted long enough, and the file
// has not changed meanwhile: an upload still under way starts the wait again.
TEST(SetAside, WhenTheSameFailureHasLastedOnAnUnchangedFile) {
  TempDir t;
  const std::string f = t / "cam/c1.jpg";
  writeFile(f, "cut off");
  SetAsideWatch w;
  const Unreadable u{.path = f, .reason = "failed to identify"};
  EXPECT_FALSE(dueForSetAside(w, u, 0, 120));
  EXPECT_FALSE(dueForSetAside(w, u, 119, 120));
  writeFile(f, "cut off, and more");  // still being written
  EXPECT_FALSE(dueForSetAside(w, u, 130, 120));
  EXPECT_FALSE(dueForSetAside(w, u, 249, 120));
  EXPECT_FALSE(dueForSetAside(w, Unreadable{.path = f, .reason = "EOF"}, 250, 120));
  EXPECT_FALSE(dueForSetAside(w, Unreadable{.path = f, .reason = "EOF"}, 369, 120));
  EXPECT_TRUE(dueForSetAside(w, Unreadable{.path = f, .reason = "EOF"}, 370, 120));
  writeFile(t / "cam/c2.jpg", "");
  EXPECT_FALSE(isNewestChunk(f));
  EXPECT_TRUE(isNewestChunk(t / "cam/c2.jpg"));
}

// With the real camsweep and stand-in tools: a chunk that identify cannot read blocks the
// passes until, after --set-aside-after, camsweep-loop keeps it in the movement tree with one
// line; the passes then go on. A tool that is missing is never taken for a damaged chunk.
TEST(SetAside, TheLoopKeepsADamagedChunkAsideAndSweepingGoesOn) {
  for (bool damaged : {true, false}) {
    SCOPED_TRACE(damaged ? "a damaged chunk" : "identify missing");
    TempDir t;
    const std::string loop = t / "camsweep-loop";
    ASSERT_EQ(
        testsupport::runProcess({"/bin/cp", CAMSWEEP_LOOP_BIN, CAMSWEEP_BIN, t.path}).exitCode, 0);
    const std::string tools = t / "bin";
    if (damaged) {
      testsupport::writeScript(
          tools, "identify",
          "case \"$1\" in */c1.jpg) echo \"identify: insufficient image data in "
          "file $1\"; exit 1;; esac\necho \"$1 JPEG 30x30 30x30+0+0\"");
    }
    testsupport::writeScript(tools, "compare", "printf 0 >&2; exit 1");
    for (int i = 1; i <= 5; ++i) writeFile(t / ("record/cam/c" + std::to_string(i) + ".jpg"), "x");
    auto p = testsupport::startProcess({loop, "--set-aside-after=0.5", "--retry=0.1", "--idle=0.1",
                                        "--report-every=600", t / "record"},
                                       {"PATH=" + tools, "TZ=UTC0"});
    usleep(2000 * 1000);
    kill(p.pid, SIGTERM);
    auto got = testsupport::finishProcess(p);
    if (damaged) {
      EXPECT_EQ(testsupport::readFile(t / "movement/cam/c1.jpg"), "x");
      EXPECT_NE(got.err.find(" keeping unreadable " + (t / "record/cam/c1.jpg") + " as " +
                             (t / "movement/cam/c1.jpg") + ": failed to identify " +
                             (t / "record/cam/c1.jpg") + ": (exit status 1) identify: "),
                std::string::npos)
          << got.err;
      EXPECT_NE(got.err.find(" deleting " + (t / "record/cam/c2.jpg")), std::string::npos)
          << "the passes went on:\n"
          << got.err;
    } else {
      EXPECT_FALSE(testsupport::exists(t / "movement"));
      EXPECT_EQ(got.err.find("keeping"), std::string::npos) << got.err;
    }
  }
}

}  // namespace
}  // namespace camsweep
