// The two clocks: monotonic seconds for waits and deadlines, the real time for what is logged
// and dated.
#pragma once

#include <time.h>

namespace camsweep {

// Seconds on the monotonic clock.
double monotonicSeconds();

// The real time.
struct timespec realTime();

}  // namespace camsweep
