// camsweep-loop's account of its work since it started, for the status line that
// `systemctl status` shows: moves and deletions, the chunks waiting, the movement tree's free
// space and the last failure.
#pragma once

#include <string>

namespace camsweep {

struct Progress {
  explicit Progress(std::string root);

  // A pass that ended without failure moved and deleted this many chunks.
  void count(int moves, int deletions);
  // A pass failed with `report`; its moves and deletions before the failure (`moves`,
  // `deletions`, the last of them the one that failed when the report says the pass failed
  // moving or deleting) count as done.
  void failed(const std::string& report, int moves, int deletions);

  // "412 moved, 13,020 deleted, 2 kept unreadable, 31 pruned since start; 24 waiting; movement tree
  // 61 % free; last failure 2026/12/20 12:03:05 write ...: no space left on device"; `waiting` as
  // last counted.
  std::string status() const;

  std::string root;
  std::string movementRoot;
  long long moved = 0;
  long long deleted = 0;
  long long keptUnreadable = 0;
  long long pruned = 0;
  long long waiting = -1;  // the chunks waiting, as last counted; -1: not yet
  std::string lastFailure;
};

// `n` with a comma between each group of three digits: 13,020.
std::string grouped(long long n);

}  // namespace camsweep
