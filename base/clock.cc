#include "base/clock.h"

namespace camsweep {

// clock_gettime fails only for a clock the system lacks or a bad address: neither here.
double monotonicSeconds() {
  struct timespec ts {};
  (void)clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct timespec realTime() {
  struct timespec ts {};
  (void)clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

}  // namespace camsweep
