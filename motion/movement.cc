#include "motion/movement.h"

#include <cmath>
#include <vector>

#include "base/path.h"
#include "base/run.h"
#include "motion/parse.h"

namespace camsweep {
namespace {

constexpr int64_t kThresholdPercent = 10;

Error sizeUnreadable(const std::string& a, std::string_view output, size_t dropped = 0) {
  return errorf("failed to identify %s: no size in the output %s", escapeControls(a),
                quoteText(shownOutput(output)) + omittedText(output, dropped));
}

}  // namespace

std::string_view shownOutput(std::string_view output) {
  return output.substr(0, kShownOutput);
}

std::string omittedText(std::string_view output, size_t dropped) {
  if (output.size() + dropped <= kShownOutput) return "";
  return "... (" + std::to_string(output.size() + dropped - kShownOutput) + " more bytes)";
}

std::string toolArgument(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  return "./" + path;
}

std::string handedName(const std::string& path, int folderFd) {
  return folderFd >= 0 ? "./" + baseName(path) : toolArgument(path);
}

std::string_view sizeField(std::string_view output, std::string_view handed) {
  // identify starts its description with the file's name; a name with white space in it
  // would otherwise shift the fields.
  if (!handed.empty() && output.substr(0, handed.size()) == handed &&
      whiteSpaceAt(output.substr(handed.size())) > 0) {
    auto fields = splitFields(output.substr(handed.size()));
    return fields.size() >= 2 ? fields[1] : std::string_view();
  }
  auto fields = splitFields(output);
  return fields.size() >= 3 ? fields[2] : std::string_view();
}

Result<int64_t> pixelCount(std::string_view hw, const std::string& a, std::string_view output) {
  size_t x = hw.find('x');
  auto h = parseInt(hw.substr(0, x), 16);
  if (!h) return fail(h.error());
  if (x == std::string_view::npos) return fail(sizeUnreadable(a, output));
  std::string_view rest = hw.substr(x + 1);
  auto w = parseInt(rest.substr(0, rest.find('x')), 16);
  if (!w) return fail(w.error());
  return *h * *w;
}

std::optional<int64_t> percentChanged(int64_t delta, int64_t total) {
  double q = 100.0 * static_cast<double>(delta) / static_cast<double>(total);
  if (!std::isfinite(q) || std::fabs(q) >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(q);
}

bool exceedsThreshold(int64_t delta, int64_t total) {
  const auto p = percentChanged(delta, total);
  return p && *p > kThresholdPercent;
}

Result<bool> hasMovement(CancelToken& ctx, const std::string& a, const std::string& b,
                         TestProgress* progress, int folderFd) {
  auto judged = judgePair(ctx, a, b, progress, folderFd);
  if (!judged) return fail(judged.error());
  return judged->movement;
}

std::vector<std::string> identifyArgs(const std::string& a, int folderFd) {
  return {handedName(a, folderFd)};
}

std::vector<std::string> compareArgs(const std::string& a, const std::string& b, int folderFd) {
  // The difference image goes to ImageMagick's null output, which writes nothing anywhere;
  // a file path would be replaced by a temporary file for formats written through a delegate.
  return {"-metric", "AE", "-fuzz", "15%", handedName(a, folderFd), handedName(b, folderFd),
          "null:"};
}

Result<int64_t> sizeFrom(const std::string& a, const Status& run, const std::string& sizeOfOutput,
                         size_t sizeDropped, TestProgress& at, int folderFd) {
  if (!run) {
    // A damaged file can make identify write thousands of lines: the report shows the start.
    // Its words repeat the chunk's name as it is, whatever bytes that holds: escaped as a path
    // is, so that they stay on the report's first line (its last line end is the report's own).
    at.fault = imageFaultIn(sizeOfOutput);
    std::string_view said = shownOutput(sizeOfOutput);
    if (said.size() == sizeOfOutput.size() && said.ends_with('\n')) said.remove_suffix(1);
    return fail(errorf("failed to identify %s: (%w) %s", escapeControls(a), run.error(),
                       escapeControls(said) + omittedText(sizeOfOutput, sizeDropped)));
  }
  at.step = TestStep::size;
  std::string_view hw = sizeField(sizeOfOutput, handedName(a, folderFd));
  if (hw.empty()) {
    at.fault = imageFaultIn(sizeOfOutput);
    return fail(sizeUnreadable(a, sizeOfOutput, sizeDropped));
  }
  return pixelCount(hw, a, sizeOfOutput);
}

Result<Judgement> verdictFrom(const Status& run, int64_t total, TestProgress& at) {
  at.step = TestStep::count;
  // What was kept of an output beyond the bound is not all of it: no count is read from it.
  auto delta = at.compareDropped == 0
                   ? parseCount(at.compareOutput)
                   : Result<int64_t>(fail(newError(
                         "more than a count: compare wrote " +
                         std::to_string(at.compareOutput.size() + at.compareDropped) + " bytes")));
  // A compare ended by a signal (the interrupt's kill, the kernel's out-of-memory killer) may
  // have been cut off in the middle of its count: what it wrote counts only when it shows
  // movement, and otherwise the run's end is the failure.
  if (!run && endingSignal(run.error()) != 0) {
    if (delta && exceedsThreshold(*delta, total)) {
      at.percent = percentChanged(*delta, total);
      return Judgement{.movement = true, .percent = at.percent};
    }
    return fail(run.error());
  }
  if (!delta) {
    at.fault = imageFaultIn(at.compareOutput);
    // A compare that could not be found or started wrote nothing: the count's error says EOF,
    // and the note says why, so that nobody takes the chunk for damaged; one that the interrupt
    // kept from starting is the interrupt.
    if (!run && isCancellation(run.error())) return fail(run.error());
    if (!run && !isA(run.error(), ErrorKind::toolExited)) {
      return fail(ofKind(withNote(delta.error(), "compare could not run: " + run.error().text),
                         ErrorKind::toolNotRun));
    }
    return fail(delta.error());
  }
  at.percent = percentChanged(*delta, total);
  return Judgement{.movement = exceedsThreshold(*delta, total), .percent = at.percent};
}

Result<Judgement> judgePair(CancelToken& ctx, const std::string& a, const std::string& b,
                            TestProgress* progress, int folderFd) {
  TestProgress local;
  TestProgress& at = progress != nullptr ? *progress : local;
  at = TestProgress{};
  std::string sizeOfOutput;
  size_t sizeDropped = 0;
  const Status sized =
      runTool(ctx, "identify", identifyArgs(a, folderFd), sizeOfOutput, &sizeDropped, folderFd);
  auto total = sizeFrom(a, sized, sizeOfOutput, sizeDropped, at, folderFd);
  if (!total) return fail(total.error());
  at.step = TestStep::compare;
  // Whether compare succeeded does not matter by itself: it exits non-zero when the images
  // differ.
  const Status run = runTool(ctx, "compare", compareArgs(a, b, folderFd), at.compareOutput,
                             &at.compareDropped, folderFd);
  return verdictFrom(run, *total, at);
}

}  // namespace camsweep
