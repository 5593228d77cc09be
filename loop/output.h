// Where camsweep-loop writes its lines: standard error, with journal priorities where that is
// the journal.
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

}  // namespace camsweep
