// What the journal tells, end to end, where standard error is the journal (JOURNAL_STREAM names
// it): damaged uploads in plain words at warning, their reports at debug only, the camera
// sweeping again at notice, and each move with its reason.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "loop/loop_fixture.h"
#include "loop/movewhy.h"
#include "loop/story.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using testsupport::linesWith;
using testsupport::occurrences;
using V = std::vector<std::string>;

// The moving line of a chunk the record names gets the reason; any other line stays as it is.
TEST(MoveReason, TheRecordsReasonIsAdded) {
  PassRecord rec;
  rec.movements.push_back(Movement{.camera = "/r/c",
                                   .chunk = "/r/c/a 1.jpg",
                                   .successor = "/r/c/a2.jpg",
                                   .at = {.sec = 30000, .nsec = 0},
                                   .before = {},
                                   .percent = 13});
  rec.movements.push_back(Movement{.camera = "/r/c",
                                   .chunk = "/r/c/b\n.jpg",
                                   .successor = "/r/c/b2.jpg",
                                   .at = {},
                                   .before = {},
                                   .percent = std::nullopt});
  rec.windowMoves.push_back(WindowMove{.chunk = "/r/c/a2.jpg", .start = {.sec = 30000, .nsec = 5}});
  const std::string stamp = "1970/01/01 08:20:00";
  const struct {
    std::string line, want;
  } cases[] = {
      {stamp + " moving /r/c/a 1.jpg to /m/c/a 1.jpg\n",
       stamp + " moving /r/c/a 1.jpg to /m/c/a 1.jpg (movement, 13 %)\n"},
      {stamp + " moving /r/c/b\\n.jpg to /m/c/b\\n.jpg\n",
       stamp + " moving /r/c/b\\n.jpg to /m/c/b\\n.jpg (movement)\n"},
      {stamp + " moving /r/c/a2.jpg to /m/c/a2.jpg\n",
       stamp + " moving /r/c/a2.jpg to /m/c/a2.jpg (window until 08:23:00)\n"},
      {stamp + " moving /r/c/a3.jpg to /m/c/a3.jpg\n",
       stamp + " moving /r/c/a3.jpg to /m/c/a3.jpg\n"},
      {stamp + " deleting /r/c/a 1.jpg\n", stamp + " deleting /r/c/a 1.jpg\n"},
      {"moving /r/c/a 1.jpg to /m/c/a 1.jpg\n", "moving /r/c/a 1.jpg to /m/c/a 1.jpg\n"},
  };
  ::setenv("TZ", "UTC", 1);
  for (const auto& c : cases) EXPECT_EQ(withMoveReason(c.line, rec), c.want);
}

// A damaged upload's reason in words, from the record's kind and fault and the file's status.
TEST(DamageWords, FromTheRecordAndTheFilesStatus) {
  testsupport::TempDir t;
  testsupport::writeFile(t / "empty.jpg", "");
  testsupport::writeFile(t / "cut.jpg", std::string(1500, 'x'));
  testsupport::writeFile(t / "holes.jpg", "");
  ASSERT_EQ(::truncate((t / "holes.jpg").c_str(), off_t{64} << 20), 0);
  auto f = [](FailureKind kind, const std::string& file, ImageFault fault = ImageFault::none,
              std::string step = "identify") {
    return PassFailure{.kind = kind, .step = step, .file = file, .text = "t", .fault = fault};
  };
  const struct {
    const char* name;
    PassFailure failure;
    bool hangs;
    std::string words;
  } cases[] = {
      {"empty, whatever the words", f(FailureKind::content, t / "empty.jpg", ImageFault::notImage),
       false, "empty file"},
      {"cut off", f(FailureKind::content, t / "cut.jpg", ImageFault::cutOff, "count"), false,
       "cut off: the image ends early, at 1,500 bytes"},
      {"not an image", f(FailureKind::content, t / "cut.jpg", ImageFault::notImage), false,
       "not an image"},
      {"words of neither, identify", f(FailureKind::content, t / "cut.jpg"), false,
       "identify cannot read it"},
      {"words of neither, the count",
       f(FailureKind::content, t / "cut.jpg", ImageFault::none, "count"), false,
       "compare's count cannot be read from it"},
      {"sparse", f(FailureKind::damaged, t / "holes.jpg"), false,
       "sparse: 0 bytes on disk for 67108864"},
      {"a link out", f(FailureKind::link, t / "cut.jpg"), false,
       "a link that leads out of the recording tree"},
      {"a test that never ends", f(FailureKind::interrupt, t / "cut.jpg"), true,
       "its identify ran past the pass timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(handledByKeepingAside(c.failure, c.hangs));
    EXPECT_EQ(damageWords(c.failure, c.hangs, 0), c.words);
  }
  // The box's failures are a person's to mend.
  for (FailureKind kind : {FailureKind::permission, FailureKind::space, FailureKind::tool,
                           FailureKind::interrupt, FailureKind::other, FailureKind::gone}) {
    EXPECT_FALSE(handledByKeepingAside(f(kind, t / "cut.jpg"), false)) << kindName(kind);
  }
  EXPECT_FALSE(handledByKeepingAside(f(FailureKind::content, ""), false)) << "no file to blame";
}

class JournalTest : public testsupport::LoopFixture {};

// An empty upload, a cut-off one and a run of chunks with movement and its window, in one
// camera: `journalctl -p warning` would show one plain line for each damaged file when first
// seen and one when it is kept aside, never a report or a stack frame; the reports are at debug,
// the camera sweeping again at notice, the moves at info with their reasons.
TEST_F(JournalTest, DamagedUploadsAreToldInPlainWords) {
  // identify fails, as ImageMagick's does, on an empty file; compare writes its count and then
  // the warnings of a JPEG cut off, for a chunk that begins with "CUT".
  testsupport::writeScript(tools, "identify",
                           "[ -s \"$1\" ] || { echo \"identify-im6.q16: insufficient image data "
                           "in file \\`$1' @ error/jpeg.c/ReadJPEGImage_/1174.\"; exit 1; }\n"
                           "echo \"$1 JPEG 30x30 30x30+0+0 8-bit sRGB\"");
  testsupport::writeScript(
      tools, "compare",
      "case \"$(/usr/bin/head -c 3 \"$5\")\" in\n"
      "  CUT) printf \"900compare-im6.q16: Premature end of JPEG file \\`%s' @ "
      "warning/jpeg.c/JPEGWarningHandler/389.\\n\" \"$5\" >&2; exit 1;;\n"
      "esac\n"
      "if /usr/bin/cmp -s \"$5\" \"$6\"; then printf 0 >&2; else printf 900 >&2; fi\n"
      "exit 1");
  chunk("cam/a1.jpg", "still", 1000);                         // movement against the empty a2
  chunk("cam/a2.jpg", "", 1002);                              // empty
  chunk("cam/a3.jpg", "CUT" + std::string(1497, 'x'), 1004);  // cut off
  chunk("cam/a4.jpg", "moving", 1006);                        // movement
  chunk("cam/a5.jpg", "still", 1010);                         // window, until 1186 s
  chunk("cam/a6.jpg", "still", 1300);                         // deleted
  chunk("cam/a7.jpg", "still", 1310);                         // left
  chunk("cam/a8.jpg", "still", 1320);                         // the newest
  const std::string cam = t / "record/cam";
  auto got =
      runUntil({"--set-aside-after=0.3", "--retry=0.05", "--report-every=600"},
               [&] { return leftIn("cam", 2); }, 300,
               {"/bin/sh", "-c",
                "JOURNAL_STREAM=$(/usr/bin/stat -L -c %d:%i /proc/self/fd/2) exec \"$0\" \"$@\""});
  const V warnings = linesWith(got.err, "<4>");
  ASSERT_EQ(warnings.size(), 4u) << got.err;
  EXPECT_EQ(warnings[0], "<4>camsweep-loop: " + cam + ": " + cam +
                             "/a2.jpg is damaged (empty file): kept aside in 0.3 s unless it "
                             "changes");
  EXPECT_NE(warnings[1].find(" keeping unreadable " + cam + "/a2.jpg as " +
                             (t / "movement/cam/a2.jpg") + ": empty file"),
            std::string::npos)
      << warnings[1];
  EXPECT_EQ(warnings[2], "<4>camsweep-loop: " + cam + ": " + cam +
                             "/a3.jpg is damaged (cut off: the image ends early, at 1,500 bytes): "
                             "kept aside in 0.3 s unless it changes");
  EXPECT_NE(
      warnings[3].find(" keeping unreadable " + cam + "/a3.jpg as " + (t / "movement/cam/a3.jpg") +
                       ": cut off: the image ends early, at 1,500 bytes"),
      std::string::npos)
      << warnings[3];
  EXPECT_EQ(linesWith(got.err, "<3>"), V{}) << got.err;
  // Each report once, at debug.
  EXPECT_EQ(occurrences(got.err, "<7>panic: failed to identify " + cam + "/a2.jpg"), 1u) << got.err;
  EXPECT_EQ(occurrences(got.err, "<7>panic: "), 2u) << got.err;
  EXPECT_EQ(linesWith(got.err, "<5>"),
            V{"<5>camsweep-loop: " + cam + " sweeps again past " + cam + "/a3.jpg"})
      << got.err;
  const V moves = linesWith(got.err, " moving ");
  ASSERT_EQ(moves.size(), 3u) << got.err;
  EXPECT_NE(moves[0].find(" moving " + cam + "/a1.jpg to " + (t / "movement/cam/a1.jpg") +
                          " (movement, 100 %)"),
            std::string::npos)
      << moves[0];
  EXPECT_NE(moves[1].find(" moving " + cam + "/a4.jpg to " + (t / "movement/cam/a4.jpg") +
                          " (movement, 100 %)"),
            std::string::npos)
      << moves[1];
  EXPECT_NE(moves[2].find(" moving " + cam + "/a5.jpg to " + (t / "movement/cam/a5.jpg") +
                          " (window until 00:19:46)"),
            std::string::npos)
      << moves[2];
  for (const std::string& m : moves) EXPECT_EQ(m.substr(0, 3), "<6>") << m;
  EXPECT_EQ(occurrences(got.err, " deleting " + cam + "/a6.jpg"), 1u) << got.err;
}

// A failure of the box (here identify missing) is a person's to mend: its report's first line
// at error, the position and the stack frames at debug; no frame reaches -p warning.
TEST_F(JournalTest, TheBoxsFailureHasItsFramesAtDebug) {
  unlink((tools + "/identify").c_str());
  stills("cam", 3);
  // The second pass starts once the first one's report is written.
  auto got =
      runUntil({"--retry=0.05", "--report-every=600"}, [&] { return passes("cam") >= 2; }, 0,
               {"/bin/sh", "-c",
                "JOURNAL_STREAM=$(/usr/bin/stat -L -c %d:%i /proc/self/fd/2) exec \"$0\" \"$@\""});
  const V errors = linesWith(got.err, "<3>");
  ASSERT_EQ(errors.size(), 1u) << got.err;
  EXPECT_EQ(errors[0].rfind("<3>panic: failed to identify " + (t / "record/cam/s0001.jpg"), 0), 0u)
      << got.err;
  EXPECT_GE(occurrences(got.err, "<7>#0 "), 1u) << got.err;
  for (const std::string& line : linesWith(got.err, "#")) {
    EXPECT_EQ(line.substr(0, 3), "<7>") << line;
  }
}

}  // namespace
}  // namespace camsweep
