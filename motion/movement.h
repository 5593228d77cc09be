// The frame-pair movement test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "motion/fault.h"

namespace camsweep {

// The parts of the test, in the order they run.
enum class TestStep { identify, size, compare, count };

// How far a test got, for a report of where a pass stopped.
struct TestProgress {
  TestStep step = TestStep::identify;
  // What compare wrote, once it has run: up to kOutputLimit bytes, and how many more.
  std::string compareOutput;
  size_t compareDropped = 0;
  // What the words of the tool that could not read a file say of it (motion/fault.h).
  ImageFault fault = ImageFault::none;
  // The whole percentage of changed pixels, once the count is read.
  std::optional<int64_t> percent;
};

// Whether `a` differs from its successor `b` in at least 11 % of its pixels (the whole
// percentage exceeds 10): `identify` gives a's size, `compare -metric AE -fuzz 15%` the count
// of changed pixels. Both tools run bound to `ctx`. A compare that the token killed may have
// written its count only in part: that count is used when it shows movement, and otherwise the
// test fails with the run's error, so that nothing is judged still on a cut-off number.
// `progress`, when given, follows the test's steps.
//
// With `folderFd` >= 0, `a` and `b` are chunks of the folder open as `folderFd`: the tools run
// in that folder and are handed the chunks' names there ("./NAME"), so that what they read is
// what that folder holds, even when its path leads elsewhere meanwhile. Reports name the paths.
Result<bool> hasMovement(CancelToken& ctx, const std::string& a, const std::string& b,
                         TestProgress* progress = nullptr, int folderFd = -1);

// The test's verdict together with the whole percentage of changed pixels it was drawn from
// (none where the quotient is not finite or too large to be one).
struct Judgement {
  bool movement = false;
  std::optional<int64_t> percent;
};
Result<Judgement> judgePair(CancelToken& ctx, const std::string& a, const std::string& b,
                            TestProgress* progress = nullptr, int folderFd = -1);

// The test in its parts, for tests that run side by side (motion/ahead.h): the tools'
// arguments; the pixel count read from identify's run and output; the verdict read from
// compare's run and its output in `at`; `folderFd` as for hasMovement.
std::vector<std::string> identifyArgs(const std::string& a, int folderFd = -1);
std::vector<std::string> compareArgs(const std::string& a, const std::string& b, int folderFd = -1);
Result<int64_t> sizeFrom(const std::string& a, const Status& run, const std::string& sizeOfOutput,
                         size_t sizeDropped, TestProgress& at, int folderFd = -1);
Result<Judgement> verdictFrom(const Status& run, int64_t total, TestProgress& at);

// What a report shows of a tool's output: up to this many bytes, then how many more there were.
inline constexpr size_t kShownOutput = 400;
std::string_view shownOutput(std::string_view output);
// "... (N more bytes)" for output longer than kShownOutput (`dropped` bytes more than it
// holds), else "".
std::string omittedText(std::string_view output, size_t dropped = 0);

// The path as handed to the tools: one that does not begin with "/" gets "./" in front, so
// that a name beginning with "-" or "@" is never read as an option or a list of names.
std::string toolArgument(const std::string& path);

// The chunk at `path` as handed to the tools: toolArgument's, or, when they run in its folder
// (`folderFd` >= 0), "./" and its name.
std::string handedName(const std::string& path, int folderFd);

// The size field of identify's output for the file handed to it as `handed`: the third field,
// or, when the output begins with `handed` and white space, the second field after it.
// Empty when there is no such field.
std::string_view sizeField(std::string_view output, std::string_view handed);

// Reads "HxW" (pieces after the second ignored) as the pixel count h*w. Errors: parseInt's
// for either piece, or a text naming `a` and quoting the output when there is no second piece.
Result<int64_t> pixelCount(std::string_view hw, const std::string& a, std::string_view output);

// The verdict for `delta` changed pixels of `total`: the truncated percentage exceeds 10. A
// quotient that is not finite or reaches 2^63 is no movement.
bool exceedsThreshold(int64_t delta, int64_t total);

// The truncated percentage of `delta` changed pixels of `total`; none where the quotient is not
// finite or reaches 2^63.
std::optional<int64_t> percentChanged(int64_t delta, int64_t total);

}  // namespace camsweep
