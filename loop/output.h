// Where camsweep-loop writes its lines: standard error, with journal priorities where that is
// the journal; and the one rule by which a line that would repeat is said at most so often.
#pragma once

#include <unistd.h>

#include <string_view>

#include "base/log.h"
#include "loop/service.h"

namespace camsweep {

struct Output {
  bool journal = false;
  void write(std::string_view text, Priority p) const {
    // The journal refusing a line cannot be told anywhere else: the sweep goes on.
    (void)writeAll(STDERR_FILENO, withPriority(text, p, journal));
  }
};

// How often a warning of one kind that lasts is said at most.
inline constexpr double kWarnEvery = 3600;

// Whether a line of one kind, last said at `saidAt` (-1e18: never), may be said at `t`: once
// `every` seconds have passed since, or at once when what it tells of began anew (at `since`)
// after it was last said. When it may, `saidAt` becomes `t`: the caller says it.
inline bool sayAgain(double& saidAt, double t, double every, double since = -1e18) {
  if (saidAt >= since && t - saidAt < every) return false;
  saidAt = t;
  return true;
}

}  // namespace camsweep
