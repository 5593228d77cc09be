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

// The movement tree of this root, as camsweep makes it: every "record" replaced.
Progress::Progress(std::string r)
    : root(std::move(r)), movementRoot(replaceAll(root, "record", "movement")) {}

void Progress::count(int moves, int deletions) {
  moved += moves;
  deleted += deletions;
}

void Progress::failed(const std::string& report, int moves, int deletions) {
  // The action that failed was logged, and not done.
  if (report.find("\nstep:      moving the chunk") != std::string::npos && moves > 0) --moves;
  if (report.find("\nstep:      deleting the chunk") != std::string::npos && deletions > 0) {
    --deletions;
  }
  count(moves, deletions);
  std::string first = report.substr(0, report.find('\n'));
  if (first.starts_with("panic: ")) first.erase(0, 7);
  lastFailure = formatStamp(realTime().tv_sec) + " " + first;
}

std::string Progress::status() const {
  std::string s = grouped(moved) + " moved, " + grouped(deleted) + " deleted";
  if (keptUnreadable > 0) s += ", " + grouped(keptUnreadable) + " kept unreadable";
  if (pruned > 0) s += ", " + grouped(pruned) + " pruned";
  s += " since start";
  if (waiting >= 0) s += "; " + grouped(waiting) + " waiting";
  const int free = freePercent(movementRoot);
  if (free >= 0) s += "; movement tree " + std::to_string(free) + " % free";
  if (!lastFailure.empty()) s += "; last failure " + lastFailure;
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
