/*
 * Puts a pass failure into the journal's words. damageWords gives the reason, damagedLine sets
 * such a reason between the file's name and keptAsideIn's ending, and sayReport alone writes
 * anything. No state is kept, but damageWords reads the file's status when called, so its answer
 * depends on what stands at that path then.
 */
#include "loop/story.h"

#include <sys/stat.h>

#include <cstdio>

#include "base/path.h"
#include "loop/progress.h"
#include "sweep/damaged.h"

namespace camsweep {

bool handledByKeepingAside(const PassFailure& f, bool hangs) {
  // A hang counts whatever the failure's kind; without a file to blame even that gives false.
  const bool ofContent = f.kind == FailureKind::content || f.kind == FailureKind::link ||
                         f.kind == FailureKind::damaged || hangs;
  return ofContent && !f.file.empty();
}

std::string damageWords(const PassFailure& f, bool hangs, off_t largest) {
  if (hangs) return "its " + f.step + " ran past the pass timeout";
  if (f.kind == FailureKind::link) return "a link that leads out of the recording tree";
  struct stat st;
  // lstat looks at a link itself, not its target. Where it fails, `st` is unset, so each use below
  // depends on `known`.
  const bool known = ::lstat(f.file.c_str(), &st) == 0;
  if (f.kind == FailureKind::damaged) {
    const auto why = known ? damagedUpload(st, largest) : std::nullopt;
    return why ? *why : "a damaged upload";
  }
  // Comes before the fault, so an empty file is called empty even when the fault is cutOff or
  // notImage.
  if (known && S_ISREG(st.st_mode) && st.st_size == 0) return "empty file";
  switch (f.fault) {
    case ImageFault::cutOff:
      return known ? "cut off: the image ends early, at " + grouped(st.st_size) + " bytes"
                   : "cut off";
    case ImageFault::notImage:
      return "not an image";
    case ImageFault::none:
      break;
  }
  return f.step == "count" ? "compare's count cannot be read from it" : "identify cannot read it";
}

std::string keptAsideIn(double afterSeconds) {
  if (afterSeconds <= 0) return "its camera waits until it is removed or replaced";
  // %g drops trailing zeros: 90.0 gives "90", 0.5 stays "0.5".
  char after[32];
  std::snprintf(after, sizeof after, "%g", afterSeconds);
  return std::string("kept aside in ") + after + " s unless it changes";
}

std::string damagedLine(const std::string& camera, const std::string& file,
                        const std::string& words, double afterSeconds) {
  return "camsweep-loop: " + escapeControls(camera) + ": " + escapeControls(file) +
         " is damaged (" + words + "): " + keptAsideIn(afterSeconds) + "\n";
}

std::string sweepsAgainLine(const std::string& camera, const std::string& file) {
  return "camsweep-loop: " + escapeControls(camera) + " sweeps again past " + escapeControls(file) +
         "\n";
}

void sayReport(const Output& say, const std::string& report, Priority head, bool whole) {
  if (!say.journal || whole) {
    say.write(report, head);
    return;
  }
  // "a\nb\n" gives "a" at `head` and "b\n" at debug; with no newline, substr takes the whole
  // report.
  const size_t nl = report.find('\n');
  say.write(report.substr(0, nl), head);
  if (nl != std::string::npos && nl + 1 < report.size()) {
    say.write(report.substr(nl + 1), Priority::debug);
  }
}

}  // namespace camsweep
