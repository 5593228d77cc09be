/*
 * Turns a pass's failure for lack of space into a decision about pruning. decideRoom takes the
 * figures spaceOf reads, has roomAboveFloor say how much pruning could free, and either asks for a
 * round with the goal from freeShareFor or gives up on the chunk and reports it as damaged. What
 * has been tried is kept in the caller's SpaceWatch, so the same watch must be passed for each
 * failure of a camera.
 */
#include "loop/room.h"

#include <sys/statvfs.h>

#include <algorithm>

#include "base/path.h"

namespace camsweep {

std::optional<TreeSpace> spaceOf(const std::string& path) {
  struct statvfs v;
  // A file system that reports no blocks counts as unreadable, which keeps size above zero for the
  // division in freeShareFor.
  if (::statvfs(path.c_str(), &v) != 0 || v.f_blocks == 0) return std::nullopt;
  const auto unit = static_cast<long long>(v.f_frsize);
  return TreeSpace{.size = static_cast<long long>(v.f_blocks) * unit,
                   .free = static_cast<long long>(v.f_bavail) * unit,
                   .used = static_cast<long long>(v.f_blocks - v.f_bfree) * unit};
}

// The result is negative when even pruning would leave less than the floor; the warning in
// decideRoom shows that as 0.
long long roomAboveFloor(const TreeSpace& space, double floorPercent, long long prunable) {
  const auto floor = static_cast<long long>(static_cast<double>(space.size) * floorPercent / 100);
  return space.free + (prunable >= 0 ? prunable : space.used) - floor;
}

double freeShareFor(const TreeSpace& space, double floorPercent, long long bytes) {
  // With a floor of 10, 4 MiB on a 64 MiB tree is a share of 6.25, so the goal is 10 + 1 + 6.25 =
  // 17.25.
  const double share = 100.0 * static_cast<double>(bytes) / static_cast<double>(space.size);
  return std::min(100.0, floorPercent + 1 + std::max(0.0, share));
}

RoomDecision decideRoom(SpaceWatch& w, const PassFailure& f,
                        const std::optional<UnmovedChunk>& unmoved, const std::string& movementRoot,
                        const std::optional<TreeSpace>& space, const PruneSettings& s,
                        const PruneJob& job) {
  RoomDecision d;
  if (s.keepFree <= 0 || !lacksSpaceIn(f, movementRoot)) return d;
  // Nothing known of the chunk or of the tree: room for what a pass saves, as ever.
  if (!unmoved || unmoved->bytes < 0 || unmoved->chunk.empty() || !space) {
    d.prune = true;
    d.freeShare = s.keepFree + 1;
    return d;
  }
  // A different chunk starts afresh, with its own round of pruning and its own warning.
  if (w.chunk != unmoved->chunk) w = SpaceWatch{.chunk = unmoved->chunk};
  const long long room = roomAboveFloor(*space, s.keepFree, job.prunableBytes);
  // After the first round, only a job still active lets the same chunk ask again. Once gaveUp is
  // set it stays set until another chunk fails, even if room appears meanwhile.
  if (!w.gaveUp && unmoved->bytes <= room && (!w.pruned || job.active)) {
    w.pruned = true;
    d.prune = true;
    d.freeShare = freeShareFor(*space, s.keepFree, unmoved->bytes);
    return d;
  }
  if (!w.gaveUp) {
    w.gaveUp = true;
    d.warning =
        "camsweep-loop: not pruning for " + escapeControls(unmoved->chunk) + ": " +
        std::to_string(unmoved->bytes) + " bytes cannot fit above the floor of " +
        escapeControls(movementRoot) + " (" +
        (w.pruned ? "a round of pruning for it did not make the room"
                  : "at most " + std::to_string(std::max(0LL, room)) + " bytes can be made free") +
        ")\n";
  }
  // The file named is the chunk itself, not f.file, which may be the copy in the movement tree.
  d.keepAside = PassFailure{
      .kind = FailureKind::damaged, .step = f.step, .file = unmoved->chunk, .text = f.text};
  return d;
}

}  // namespace camsweep
