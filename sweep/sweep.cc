#include "sweep/sweep.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "base/log.h"
#include "base/path.h"
#include "base/remove.h"
#include "motion/movement.h"
#include "store/move.h"
#include "sweep/list.h"

namespace camsweep {
namespace {

constexpr long long kWindowSeconds = 180;

// A wall-clock instant with nanosecond resolution.
struct Instant {
  long long sec = 0;
  long nsec = 0;
  friend bool operator<(const Instant& a, const Instant& b) {
    return a.sec != b.sec ? a.sec < b.sec : a.nsec < b.nsec;
  }
};

Instant plusSeconds(Instant t, long long s) {
  long long sum = 0;
  if (__builtin_add_overflow(t.sec, s, &sum)) return Instant{.sec = LLONG_MAX, .nsec = 999999999};
  return Instant{.sec = sum, .nsec = t.nsec};
}

}  // namespace

std::string stemOf(const std::string& name) {
  return name.substr(0, name.find('.'));
}

Status Run(CancelToken& ctx, std::span<const std::string> args) {
  if (args.empty()) return fail(newError("usage: camsweep ROOT"));
  auto cams = lsd(args[0]);
  if (!cams) return fail(cams.error());

  for (const std::string& cam : *cams) {
    auto files = lsf(cam);
    if (!files) return fail(files.error());
    if (files->empty()) continue;
    // The newest chunk, and everything whose path holds its stem, is left for a later pass.
    const std::string lastChunk = stemOf(baseName(files->back()));
    std::erase_if(*files, [&](const std::string& p) { return p.find(lastChunk) != p.npos; });
    if (files->empty()) continue;

    Instant lastMovementAt;
    std::string prevF = files->front();
    for (size_t i = 1; i < files->size(); ++i) {
      const std::string& f = (*files)[i];
      struct stat prev;
      if (::stat(prevF.c_str(), &prev) != 0) return fail(fileError("stat", prevF, errno));
      const Instant modified{.sec = prev.st_mtim.tv_sec, .nsec = prev.st_mtim.tv_nsec};

      auto moved = hasMovement(ctx, prevF, f);
      if (!moved) return fail(moved.error());
      if (*moved) lastMovementAt = modified;

      const bool inWindow = modified < plusSeconds(lastMovementAt, kWindowSeconds);
      if (!inWindow) {
        logLine({"deleting", prevF});
        return removePath(prevF);
      }
      auto relocated = moveChunk(prevF, "movement");
      if (!relocated) return relocated;
      prevF = f;
    }
  }
  return {};
}

}  // namespace camsweep
