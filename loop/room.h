// Room in the movement tree for a chunk whose move failed for lack of space. Pruning frees room
// for footage that fits, never for one copy that cannot: a chunk larger than all that pruning
// could make free above the floor (what is free, plus the saved chunks older than
// --keep-recent, less the floor) gets no pruning, nor does one that a round of pruning made for
// it did not let through. The loop says so once, at warning, and the chunk then goes the way
// of a damaged upload: kept aside once it has failed for --set-aside-after (a keep-aside that
// cannot fit either fails, and prunes nothing).
#pragma once

#include <optional>
#include <string>

#include "loop/prune.h"
#include "sweep/record.h"

namespace camsweep {

// A file system's size and what its users may still write there, in bytes.
struct TreeSpace {
  long long size = 0;
  long long free = 0;
  long long used = 0;  // in use, the share kept for root aside
};

// The space of the file system that holds `path`; none when it cannot be read.
std::optional<TreeSpace> spaceOf(const std::string& path);

// The most that pruning can make free above a floor of `floorPercent` in `space`: its free
// bytes, plus the `prunable` bytes of saved chunks old enough to prune (as pruning's last walk
// found them; < 0 before any walk: every byte in use), less the floor.
long long roomAboveFloor(const TreeSpace& space, double floorPercent, long long prunable);

// The free share to ask pruning for so that `bytes` can be written with the floor still free
// after them: at least the floor plus one point, as for any pass out of space.
double freeShareFor(const TreeSpace& space, double floorPercent, long long bytes);

// The chunk a camera's passes failed to move for lack of space, followed over its failures.
struct SpaceWatch {
  std::string chunk;
  bool pruned = false;  // a round of pruning was asked for it
  bool gaveUp = false;  // no more pruning for it
};

// What a pass that failed asks of pruning.
struct RoomDecision {
  bool prune = false;
  double freeShare = 0;  // the goal to ask pruning for, when it prunes
  // The failure to follow towards keeping the chunk aside instead of the pass's own: the
  // chunk, as a damaged upload; none when the pass's own is followed.
  std::optional<PassFailure> keepAside;
  std::string warning;  // "" or the one warning line, with its newline
};

// Decides for the pass of camera whose failure is `f` and whose record tells of the chunk it
// was moving, `unmoved`: with a floor (s.keepFree > 0) and a lack of space in `movementRoot`
// (of the file system's `space`, none when it cannot be read),
// pruning as before when the chunk's size is unknown, for it when it can fit (once), and else
// no pruning, the warning once, and the chunk followed as a damaged upload. A round is over
// once `job` has ended: a failure while it goes on asks for it again.
RoomDecision decideRoom(SpaceWatch& w, const PassFailure& f,
                        const std::optional<UnmovedChunk>& unmoved, const std::string& movementRoot,
                        const std::optional<TreeSpace>& space, const PruneSettings& s,
                        const PruneJob& job);

}  // namespace camsweep
