#include "motion/movement.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "base/run.h"
#include "base/seams.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using testsupport::TempDir;
using testsupport::writeScript;

TEST(ExceedsThreshold, WholePercentAboveTen) {
  const struct {
    int64_t delta, total;
    bool want;
  } cases[] = {
      {99, 900, true},       {98, 900, false},      {90, 900, false}, {100, 900, true},
      {-5, 900, false},      {5, 0, false},         {0, 0, false},    {-99, -900, true},
      {INT64_MAX, 1, false}, {INT64_MIN, 1, false}, {11, 100, true},  {1, 1, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exceedsThreshold(c.delta, c.total), c.want) << c.delta << "/" << c.total;
  }
}

TEST(PixelCount, SizesAndTheirErrors) {
  const struct {
    const char* hw;
    int64_t want;
    const char* error;
  } cases[] = {
      {"30x30", 900, nullptr},
      {"+030x030", 900, nullptr},
      {"640x480x3", 307200, nullptr},
      {"0x100", 0, nullptr},
      {"-2x3", -6, nullptr},
      {"30X30", 0, "parseInt: parsing \"30X30\": invalid syntax"},
      {"x30", 0, "parseInt: parsing \"\": invalid syntax"},
      {"30x", 0, "parseInt: parsing \"\": invalid syntax"},
      {"32768x1", 0, "parseInt: parsing \"32768\": value out of range"},
      {"1x-32769", 0, "parseInt: parsing \"-32769\": value out of range"},
      {"PNG", 0, "parseInt: parsing \"PNG\": invalid syntax"},
      {"640", 0, "failed to identify a.jpg: no size in the output \"a.jpg JPEG 640\\n\""},
  };
  for (const auto& c : cases) {
    auto r = pixelCount(c.hw, "a.jpg", "a.jpg JPEG 640\n");
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.hw << ": " << r.error().text;
      EXPECT_EQ(*r, c.want) << c.hw;
    } else {
      ASSERT_FALSE(r.has_value()) << c.hw;
      EXPECT_EQ(r.error().text, c.error) << c.hw;
    }
  }
}

TEST(SizeField, ThirdFieldOrSecondAfterTheHandedPath) {
  const struct {
    const char* out;
    const char* handed;
    const char* want;
  } cases[] = {
      {"a.jpg PNG 30x30 30x30+0+0 8-bit sRGB 1KB 0.000u 0:00.000\n", "a.jpg", "30x30"},
      {"/r/Front Door/t1.jpg JPEG 1920x1080 1920x1080+0+0 8-bit\n", "/r/Front Door/t1.jpg",
       "1920x1080"},
      {"./-cam/x y.jpg PNG 4x4 4x4+0+0\n", "./-cam/x y.jpg", "4x4"},
      // Warnings before the description shift the fields.
      {"warning: odd\n/r/a.jpg PNG 30x30\n", "/r/a.jpg", "/r/a.jpg"},
      // The name followed by something other than white space is not the name.
      {"a.gif[0] GIF 30x30 30x30+0+0\n", "a.gif", "30x30"},
      {"a\xc2\xa0PNG\xe3\x80\x80"
       "30x30",
       "b", "30x30"},
      {"a.jpg PNG\n", "a.jpg", ""},
      {"", "a.jpg", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sizeField(c.out, c.handed), c.want) << c.out;
}

TEST(ToolArgument, RelativePathsGetADotSlash) {
  EXPECT_EQ(toolArgument("/srv/record/door/t1.jpg"), "/srv/record/door/t1.jpg");
  EXPECT_EQ(toolArgument("-cam/x.jpg"), "./-cam/x.jpg");
  EXPECT_EQ(toolArgument("@list"), "./@list");
  EXPECT_EQ(toolArgument("door/t1.jpg"), "./door/t1.jpg");
}

// Stand-in tools on a PATH of the test's own: identify prints the size in SIZE (or the
// output in IDENTIFY_OUT), compare prints the count in COUNT; both append their arguments
// to CALLS.
class HasMovementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = std::getenv("PATH");
    oldPath_ = p != nullptr ? p : "";
    tools = dir.path + "/bin";
    calls = dir.path + "/calls";
    // Only the stand-ins: their scripts use nothing but shell built-ins.
    setenv("PATH", tools.c_str(), 1);
    setenv("CALLS", calls.c_str(), 1);
    writeScript(tools, "identify",
                "echo \"identify $*\" >> \"$CALLS\"\n"
                "if [ -n \"$IDENTIFY_OUT\" ]; then printf '%s' \"$IDENTIFY_OUT\"; exit "
                "\"${IDENTIFY_EXIT:-0}\"; fi\n"
                "echo \"$1 PNG ${SIZE:-30x30} ${SIZE:-30x30}+0+0 8-bit sRGB 0.000u 0:00.000\"");
    writeScript(tools, "compare",
                "echo \"compare $*\" >> \"$CALLS\"\n"
                "printf '%s' \"$COUNT\" >&2\nexit 1");
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    for (const char* v : {"CALLS", "SIZE", "COUNT", "IDENTIFY_OUT", "IDENTIFY_EXIT"}) unsetenv(v);
  }

  TempDir dir;
  std::string tools, calls;
  CancelToken ctx = unboundToken();

 private:
  std::string oldPath_;
};

TEST_F(HasMovementTest, VerdictsFromSizeAndCount) {
  const struct {
    const char* size;
    const char* count;
    bool want;
  } cases[] = {
      {"30x30", "99", true},     {"30x30", "98", false},
      {"30x30", "98.99", false}, {"30x30", "9.9e1", true},
      {"0x30", "500", false},    {"30x30", "-5", false},
      {"100x100", "1100", true}, {"100x100", "1099.9", false},
      {"30x30", "inf", false},   {"30x30", "18446744073709551715", true},
  };
  for (const auto& c : cases) {
    setenv("SIZE", c.size, 1);
    setenv("COUNT", c.count, 1);
    auto r = hasMovement(ctx, "/r/a.jpg", "/r/b.jpg");
    ASSERT_TRUE(r.has_value()) << c.size << " " << c.count << ": " << r.error().text;
    EXPECT_EQ(*r, c.want) << c.size << " " << c.count;
  }
}

TEST_F(HasMovementTest, ToolsGetTheirArgumentsAndRelativePathsADotSlash) {
  setenv("COUNT", "0", 1);
  ASSERT_TRUE(hasMovement(ctx, "-cam/x.jpg", "@list").has_value());
  ASSERT_TRUE(hasMovement(ctx, "/r/Front Door/a.jpg", "/r/Front Door/b.jpg").has_value());
  EXPECT_EQ(testsupport::readFile(calls),
            "identify ./-cam/x.jpg\n"
            "compare -metric AE -fuzz 15% ./-cam/x.jpg ./@list null:\n"
            "identify /r/Front Door/a.jpg\n"
            "compare -metric AE -fuzz 15% /r/Front Door/a.jpg /r/Front Door/b.jpg null:\n");
}

TEST_F(HasMovementTest, Failures) {
  const struct {
    const char* identifyOut;  // nullptr: the normal description
    const char* identifyExit;
    const char* count;
    std::string error;
  } cases[] = {
      {"identify: improper image header `/r/a.jpg'\n", "1", "0",
       "failed to identify /r/a.jpg: (exit status 1) identify: improper image header `/r/a.jpg'"},
      // The tool's words escaped: lines and control bytes of theirs stay on the error's line.
      {"identify: one \\ `/r/a\nb.jpg'\nidentify: two\x1b\n", "1", "0",
       "failed to identify /r/a.jpg: (exit status 1) identify: one \\\\ `/r/a\\nb.jpg'\\nidentify: "
       "two\\x1b"},
      {"/r/a.jpg PNG", "0", "0",
       "failed to identify /r/a.jpg: no size in the output \"/r/a.jpg PNG\""},
      {"/r/a.jpg PNG 30X30 x", "0", "0", "parseInt: parsing \"30X30\": invalid syntax"},
      {"/r/a.jpg PNG 99999x1 x", "0", "0", "parseInt: parsing \"99999\": value out of range"},
      {nullptr, "0", "", "EOF"},
      {nullptr, "0", "99\n", "expected end of string, found '\\n'"},
      {nullptr, "0", " 99", "number has no digits"},
  };
  for (const auto& c : cases) {
    if (c.identifyOut != nullptr) {
      setenv("IDENTIFY_OUT", c.identifyOut, 1);
    } else {
      unsetenv("IDENTIFY_OUT");
    }
    setenv("IDENTIFY_EXIT", c.identifyExit, 1);
    setenv("COUNT", c.count, 1);
    auto r = hasMovement(ctx, "/r/a.jpg", "/r/b.jpg");
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().text, c.error);
  }
}

// A compare that writes more than the bound keeps the first part for the report, and no count
// is read from the rest: digits without end are not a count, however the output began.
TEST_F(HasMovementTest, AnEndlessCompareOutputIsNoCount) {
  writeScript(tools, "compare", "/usr/bin/head -c 3000000 /dev/zero | /usr/bin/tr '\\0' 9");
  TestProgress progress;
  auto r = hasMovement(ctx, "/r/a.jpg", "/r/b.jpg", &progress);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "more than a count: compare wrote 3000000 bytes");
  EXPECT_EQ(progress.compareOutput.size(), kOutputLimit);
  EXPECT_EQ(progress.compareDropped, 3000000 - kOutputLimit);
  EXPECT_EQ(omittedText(progress.compareOutput, progress.compareDropped),
            "... (2999600 more bytes)");
}

// A compare ended by a signal, the interrupt's kill or any other (the kernel's out-of-memory
// killer), may have been cut off in the middle of its count: a count that shows movement saves
// the chunk; anything less, nothing at all included, fails the test with the run's end, which
// the report shows as the interrupt where it was one.
TEST_F(HasMovementTest, ACompareEndedByASignal) {
  const struct {
    const char* written;
    bool interrupt;      // the pass's own interrupt, or a SIGKILL from elsewhere
    std::string result;  // "true", or the error
  } cases[] = {
      {"2.0736e+0", true, "signal: killed"},  // of 2.0736e+06: reads as 2
      {"0", true, "signal: killed"},         {"99", true, "true"},
      {"", true, "signal: killed"},          {"2", false, "signal: killed"},
      {"", false, "signal: killed"},         {"99", false, "true"},
  };
  writeScript(tools, "compare",
              "printf '%s' \"$COUNT\"\n"
              "if [ -n \"$INTR\" ]; then kill -INT $PPID; exec /bin/sleep 30; fi\n"
              "kill -KILL $$");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.written) + (c.interrupt ? ", interrupted" : ", killed"));
    auto bound = bindInterrupt();
    ASSERT_TRUE(bound.has_value());
    CancelToken intr = std::move(*bound);
    setenv("COUNT", c.written, 1);
    setenv("INTR", c.interrupt ? "1" : "", 1);
    TestProgress progress;
    auto r = hasMovement(intr, "/r/a.jpg", "/r/b.jpg", &progress);
    releaseInterrupt(intr);
    unsetenv("INTR");
    EXPECT_EQ(r ? std::string(*r ? "true" : "false") : r.error().text, c.result);
    if (!r) {
      EXPECT_EQ(isCancellation(r.error()), c.interrupt);
      EXPECT_EQ(endingSignal(r.error()), SIGKILL);
    }
    EXPECT_EQ(progress.step, TestStep::count);
    EXPECT_EQ(progress.compareOutput, c.written);
  }
}

// A damaged file can make identify write without end: the error holds the first 400 bytes
// and says how much more there was.
TEST_F(HasMovementTest, LongIdentifyOutputIsCut) {
  const std::string out(5000, 'w');
  for (const char* exitStatus : {"1", "0"}) {
    SCOPED_TRACE(exitStatus);
    setenv("IDENTIFY_OUT", out.c_str(), 1);
    setenv("IDENTIFY_EXIT", exitStatus, 1);
    auto r = hasMovement(ctx, "/r/a.jpg", "/r/b.jpg");
    ASSERT_FALSE(r.has_value());
    EXPECT_LT(r.error().text.size(), 500u);
    // Quoted when it holds no size.
    const std::string quote = *exitStatus == '0' ? "\"" : "";
    EXPECT_NE(r.error().text.find(std::string(400, 'w') + quote + "... (4600 more bytes)"),
              std::string::npos)
        << r.error().text;
  }
}

TEST_F(HasMovementTest, MissingToolsAndACancelledToken) {
  setenv("COUNT", "99", 1);
  unlink((tools + "/compare").c_str());
  // compare missing: its empty output is the error.
  auto r = hasMovement(ctx, "/r/a.jpg", "/r/b.jpg");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "EOF");
  EXPECT_EQ(r.error().notes, std::vector<std::string>{"compare could not run: exec: \"compare\": "
                                                      "executable file not found in $PATH"});
  // identify missing.
  unlink((tools + "/identify").c_str());
  r = hasMovement(ctx, "/r/a.jpg", "/r/b.jpg");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text,
            "failed to identify /r/a.jpg: (exec: \"identify\": executable file not found in "
            "$PATH) ");
  // Cancelled: identify is not started, the output part is empty and the text ends in a space.
  writeScript(tools, "identify", "echo \"identify $*\" >> \"$CALLS\"");
  unlink(calls.c_str());
  cancelToken(ctx);
  r = hasMovement(ctx, "/r/a.jpg", "/r/b.jpg");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "failed to identify /r/a.jpg: (context canceled) ");
  ASSERT_NE(r.error().cause, nullptr);
  EXPECT_EQ(r.error().cause->text, "context canceled");
  EXPECT_FALSE(testsupport::exists(calls));
}

}  // namespace
}  // namespace camsweep
