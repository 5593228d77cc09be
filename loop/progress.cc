#include "loop/progress.h"

#include <time.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/path.h"
#include "loop/prune.h"
#include "store/move.h"

namespace camsweep {
namespace {

// The free share of the file system that holds `path`, or of the nearest folder above it
// that exists, as its unprivileged users may use it; -1 when none can be read.
int freePercent(std::string path) {
  for (;;) {
    const double free = freePercentOf(path);
    if (free >= 0) return static_cast<int>(free);
    std::string up = dirName(path);
    if (up == path) return -1;
    path = up;
  }
}

}  // namespace

// The movement tree of this root, as camsweep makes it.
Progress::Progress(std::string r, long long started)
    : root(std::move(r)), movementRoot(pathInTree(root)), startedAt(started) {}

void Progress::count(long long moves, long long deletions) {
  moved += moves;
  deleted += deletions;
}

void Progress::failed(const std::string& camera, const std::string& file, std::string_view why) {
  // The camera by its name, the file by its name in it, where it is there.
  std::string where = camera.empty() ? escapeControls(root) : escapeControls(camera);
  const std::string folder = joinPath(root, camera) + "/";
  if (!file.empty()) {
    where += ", " + escapeControls(file.starts_with(folder) && !camera.empty()
                                       ? file.substr(folder.size())
                                       : file);
  }
  lastFailure = formatStamp(realTime().tv_sec) + " " + where + ": " +
                std::string(why.substr(0, why.find('\n')));
  lastFailureCamera = camera;
  mendedAt = -1;
}

void Progress::passed(const std::string& camera) {
  if (!lastFailure.empty() && mendedAt < 0 && camera == lastFailureCamera) {
    mendedAt = realTime().tv_sec;
  }
}

std::string Progress::status() const {
  std::string s = grouped(moved) + " moved, " + grouped(deleted) + " deleted";
  if (keptUnreadable > 0) s += ", " + grouped(keptUnreadable) + " kept unreadable";
  if (pruned > 0) s += ", " + grouped(pruned) + " pruned";
  s += " since " + formatStamp(startedAt);
  if (waiting >= 0) s += "; " + grouped(waiting) + " waiting";
  const int free = freePercent(movementRoot);
  if (free >= 0) s += "; movement tree " + std::to_string(free) + " % free";
  if (!lastFailure.empty()) s += "; last failure " + lastFailure;
  if (!lastFailure.empty() && mendedAt >= 0) s += ", mended " + formatStamp(mendedAt);
  return s;
}

std::string grouped(long long n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

}  // namespace camsweep
