// The cost of a chunk's fingerprint (base/fingerprint.cc) as tests run ahead take it: each
// FILE is read once so that it is in the page cache, then fingerprinted ROUNDS times; prints
// the median and the slowest time of one fingerprint, the read rate, and what a pair costs,
// which fingerprints both its chunks three times (just before the tools start, when they end,
// and at the pair's turn).
//
//   bench_fingerprint ROUNDS FILE...
#include <fcntl.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fingerprint.h"

namespace {

double seconds() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_fingerprint ROUNDS FILE...\n");
    return 2;
  }
  const int rounds = std::atoi(argv[1]);
  if (rounds < 1) return 2;
  uint64_t sink = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string path = argv[i];
    auto warm = camsweep::fingerprintAt(AT_FDCWD, path, path);
    if (!warm) {
      std::fprintf(stderr, "%s\n", warm.error().text.c_str());
      return 1;
    }
    std::vector<double> us;
    for (int r = 0; r < rounds; ++r) {
      const double t0 = seconds();
      auto f = camsweep::fingerprintAt(AT_FDCWD, path, path);
      const double t1 = seconds();
      if (!f) return 1;
      sink ^= f->hash;
      us.push_back((t1 - t0) * 1e6);
    }
    std::sort(us.begin(), us.end());
    const double median = us[us.size() / 2];
    std::printf(
        "%s: %lld bytes%s; one fingerprint %.1f us median, %.1f us slowest; %.2f GB/s; "
        "a pair of such chunks (6 fingerprints) %.2f ms\n",
        path.c_str(), static_cast<long long>(warm->size),
        warm->hashed ? "" : " (beyond the bound: status only)", median, us.back(),
        static_cast<double>(warm->size) / median / 1e3, 6 * median / 1e3);
  }
  // The hashes, so that no round is optimised away.
  return sink == 1 ? 3 : 0;
}
