// Pruning the movement tree: when the free space of its file system falls below a floor,
// camsweep-loop deletes the oldest saved chunks (oldest modification time first: a saved copy's
// time is the time it was saved) until the floor plus one point is free; with a number of days,
// also the chunks saved longer ago than that. Free space is the lesser of the blocks' and the
// inodes' free share. Only regular files in the tree's camera folders, on the file system whose
// space is measured: never a camera folder that is a mount of its own (a bind mount of a
// recording folder among them) or that is the recording tree or lies in it; never one saved
// within the last keep-recent seconds, nor a move's temporary; no link is followed. Every
// deletion is logged before it is made:
// "pruning PATH (saved YYYY/MM/DD HH:MM:SS): N % free, floor F %".
//
// A walk that leaves the floor out of reach is not made again until the oldest chunk it had to
// leave for being recent is old enough to be pruned (a minute at least, an hour at most).
//
// The tree can hold millions of chunks: a walk keeps only the oldest `capacity` it has seen (a
// heap), walks again when those are gone and more are needed, and is done in slices of a given
// length, so that passes go on in between.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/dir.h"
#include "base/fd.h"
#include "sweep/record.h"

namespace camsweep {

// The free share, in percent, of the file system that holds `path`, as its unprivileged users
// may use it: the lesser of its blocks' and (where it counts them) its inodes' share; -1 when
// it cannot be read.
double freePercentOf(const std::string& path);

struct PruneSettings {
  double keepFree = 0;       // the floor, percent; 0: no floor
  double keepRecent = 3600;  // seconds: a chunk saved more recently is never pruned
  long keepDays = 0;         // chunks saved longer ago are pruned; 0: never for their age
  size_t capacity = 16384;   // the oldest chunks kept in mind during one walk
  // The free share of a path's file system; the tests give their own.
  double (*freeOf)(const std::string&) = freePercentOf;
};

// One saved chunk found by the walk: when it was saved, and where.
struct SavedChunk {
  struct timespec saved {};
  std::string camera;
  std::string name;
};

struct PruneJob {
  bool active = false;
  // What the job is to reach: this much free (percent; < 0: no such goal), and no chunk saved
  // before `olderThan` (epoch seconds; 0: no such goal).
  double freeAtLeast = -1;
  time_t olderThan = 0;
  // The walk under way: the tree's folder and the camera folder being read.
  bool walked = false;
  DirReader tree;
  DirReader camera;
  std::string cameraName;
  struct timespec recentFrom {};  // chunks saved at or after this are left
  // While walking, a heap with the newest on top; after it, oldest first.
  std::vector<SavedChunk> found;
  bool more = false;  // a chunk was left out of `found` for lack of room
  size_t next = 0;    // the next of `found` to prune
  // The camera folder of the last deletion, held for the next.
  std::string openName;
  Fd openFd;
  // The tree's file system and mount, which the chunks pruned must be on.
  dev_t treeDev = 0;
  unsigned long long treeMount = 0;  // 0: the kernel does not tell mounts apart
  // The recording tree's root, which no camera folder pruned may be or lie in.
  dev_t recordDev = 0;
  ino_t recordIno = 0;
  // The oldest chunk the walk left for being recent (0: none), and when a walk that could not
  // reach the free goal may be made again (monotonic seconds).
  time_t recentOldest = 0;
  double notBefore = -1e18;
  // The bytes on disk of the saved chunks old enough to prune: summed by the walk under way,
  // and as the last walk found them less what was pruned since (-1: no walk has ended yet).
  long long walkBytes = 0;
  long long prunableBytes = -1;
  long long pruned = 0;     // chunks pruned since the loop started
  long long walks = 0;      // walks of the tree ended since the loop started
  double warnedAt = -1e18;  // the last warning (monotonic seconds)
};

// A line the job writes: a pruning line (info) or a warning.
using PruneSay = std::function<void(const std::string& line, bool warning)>;

// Asks the job for `percent` free at least (starting it, or raising its goal); nothing while
// a walk that could not reach it may not be made again yet.
void wantFree(PruneJob& job, double percent);
// Asks the job to prune the chunks saved before `cutoff` (epoch seconds).
void wantOlderThan(PruneJob& job, time_t cutoff);

// Works on the job for about `budget` seconds (one file past it at most): walks the movement
// tree `movementRoot`, then prunes. When it ends without reaching its free goal, one warning,
// at most once an hour, says so with the free space of the movement tree's and the recording
// tree's (`root`) file systems.
void stepPrune(PruneJob& job, const PruneSettings& s, const std::string& movementRoot,
               const std::string& root, double budget, const PruneSay& say);

// Whether a failure told of by a pass's record is a lack of space (or quota) for a file in the
// movement tree `movementRoot`.
bool lacksSpaceIn(const PassFailure& failure, const std::string& movementRoot);

// The pruning line for the chunk at `path`, saved at `saved`, written at `now` (epoch seconds)
// with `freePercent` free and a floor of `floor`.
std::string pruningLine(long long now, const std::string& path, time_t saved, double freePercent,
                        double floor);

}  // namespace camsweep
