/*
 * Checks the report's text without running a pass. pairAt builds a position for the pair t1.jpg
 * and t2.jpg, and a table sets positions beside errors and the exact lines positionText must give
 * for them. Two further tests cover the cutting of long compare output and the frames traceText
 * prints for an error made in the test itself.
 */
#include "cmd/report.h"

#include <gtest/gtest.h>

#include "base/cancel.h"

namespace camsweep {
namespace {

// test.step is set to count whatever the step: positionText looks at it only when step is test, so
// the failing move still gets no compare line.
PassPosition pairAt(PassStep step, std::string compareOutput = "") {
  PassPosition at;
  at.step = step;
  at.test.step = TestStep::count;
  at.root = "/srv/record";
  at.camera = "/srv/record/door";
  at.chunk = "/srv/record/door/t1.jpg";
  at.successor = "/srv/record/door/t2.jpg";
  at.test.compareOutput = std::move(compareOutput);
  return at;
}

TEST(FailureReport, SaysWhereThePassStood) {
  const struct {
    const char* name;
    PassPosition at;
    Error error;
    std::string want;
  } cases[] = {
      {"a damaged successor",
       pairAt(PassStep::test,
              "compare: insufficient image data in file `/srv/record/door/t2.jpg' @ jpeg.c\n"),
       newError("number has no digits"),
       "camera:    /srv/record/door\n"
       "chunk:     /srv/record/door/t1.jpg\n"
       "successor: /srv/record/door/t2.jpg\n"
       "step:      compare's count did not parse for the pair /srv/record/door/t1.jpg, "
       "/srv/record/door/t2.jpg\n"
       "compare:   \"compare: insufficient image data in file `/srv/record/door/t2.jpg' @ "
       "jpeg.c\\n\"\n"
       "note:      compare names the successor: it may be damaged or still being written\n"},
      {"an interrupt that killed compare", pairAt(PassStep::test, ""),
       [] {
         Error e = newError("signal: killed");
         // The errno taken from canceledError marks this as an interrupt; the text is the same as
         // in the signal case below.
         e.sysErrno = canceledError().sysErrno;
         return e;
       }(),
       "camera:    /srv/record/door\n"
       "chunk:     /srv/record/door/t1.jpg\n"
       "successor: /srv/record/door/t2.jpg\n"
       "step:      compare was killed by the interrupt for the pair /srv/record/door/t1.jpg, "
       "/srv/record/door/t2.jpg\n"
       "compare:   (wrote nothing)\n"
       "note:      the pass was interrupted; this is not a fault\n"},
      {"a failing move", pairAt(PassStep::move),
       newError("write /srv/movement/door/t1.jpg: no space left on device"),
       "camera:    /srv/record/door\n"
       "chunk:     /srv/record/door/t1.jpg\n"
       "successor: /srv/record/door/t2.jpg\n"
       "step:      moving the chunk into the movement tree\n"},
      {"a compare ended by a signal of someone else's", pairAt(PassStep::test, "2"),
       [] {
         Error e = newError("signal: killed");
         // With a signal but no cancellation errno, the wording names a signal and the note about
         // an interrupt stays away.
         e.termSignal = 9;
         return e;
       }(),
       "camera:    /srv/record/door\n"
       "chunk:     /srv/record/door/t1.jpg\n"
       "successor: /srv/record/door/t2.jpg\n"
       "step:      compare ended by a signal for the pair /srv/record/door/t1.jpg, "
       "/srv/record/door/t2.jpg\n"
       "compare:   \"2\"\n"},
      {"a move whose folder could not be made, with names that hold control bytes",
       [] {
         PassPosition at = pairAt(PassStep::move);
         // Printed raw, the newline would let a file name start a line that looks like the
         // report's own "panic: " line; the expected text has a backslash and an n instead.
         at.chunk = "/srv/record/door/1\npanic: forged.jpg";
         at.successor = "/srv/record/door/2\t.jpg";
         return at;
       }(),
       withNote(newError("open /srv/movement/door/1\\npanic: forged.jpg: permission denied"),
                "mkdir /srv/movement/door: permission denied"),
       "camera:    /srv/record/door\n"
       "chunk:     /srv/record/door/1\\npanic: forged.jpg\n"
       "successor: /srv/record/door/2\\t.jpg\n"
       "step:      moving the chunk into the movement tree\n"
       "note:      mkdir /srv/movement/door: permission denied\n"},
      {"the root",
       [] {
         // Only the root is set: the default step reads as the root step, and the empty camera,
         // chunk and successor print no lines.
         PassPosition at;
         at.root = "/srv/record";
         return at;
       }(),
       newError("open /srv/record: no such file or directory"),
       "step:      opening or listing the recording tree /srv/record\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(positionText(c.error, c.at), c.want);
    std::string report = failureReport(c.error, c.at);
    // Two characters from the first newline on take in the blank line as well. This relies on
    // error texts that hold no raw newline, as in these cases.
    EXPECT_EQ(report.substr(0, report.find('\n') + 2), "panic: " + c.error.text + "\n\n");
  }
}

TEST(FailureReport, LongCompareOutputIsCut) {
  // With the "1" put before it, the output is 5001 bytes; 4601 reported as left out means that 400
  // are shown.
  std::string said(5000, 'w');
  std::string text = positionText(newError("expected end of string, found 'w'"),
                                  pairAt(PassStep::test, "1" + said));
  EXPECT_LT(text.size(), 1000u);
  EXPECT_NE(text.find("\"... (4601 more bytes)\n"), std::string::npos) << text;
}

// The frames are short names from the function that made the error up to main.
TEST(FailureReport, TraceNamesFunctionsOnly) {
  // The error is made here, so newError's own frame must be skipped. A result of "(no trace)"
  // would fail the first check.
  std::string trace = traceText(newError("x"));
  EXPECT_EQ(trace.rfind("#0 ", 0), 0u) << trace;
  EXPECT_EQ(trace.find("newError"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("0x"), std::string::npos) << trace;
  EXPECT_EQ(trace.find('('), std::string::npos) << trace;
  // With a null trace and no cause to follow, traceText has no frames to choose from.
  EXPECT_EQ(traceText(Error{.text = "x",
                            .kind = ErrorKind::none,
                            .sysErrno = 0,
                            .termSignal = 0,
                            .path = {},
                            .cause = nullptr,
                            .notes = {},
                            .trace = nullptr}),
            "(no trace)\n");
}

}  // namespace
}  // namespace camsweep
