// camsweep-loop's account of its work since it started, for the status line that
// `systemctl status` shows: moves and deletions since the start (whose time it names), the
// chunks in the camera folders as the passes last listed them, the movement tree's free space
// and the last failure.
#pragma once

#include <string>
#include <string_view>

namespace camsweep {

struct Progress {
  Progress(std::string root, long long startedAt);

  // A pass moved and deleted this many chunks.
  void count(long long moves, long long deletions);
  // A pass failed with the error `text` (the report's first line after "panic: ").
  void failed(std::string_view text);

  // "412 moved, 13,020 deleted, 2 kept unreadable, 31 pruned since 2026/12/20 03:00:00; 24
  // waiting; movement tree 61 % free; last failure 2026/12/20 12:03:05 write ...: no space
  // left on device"; `waiting` as last counted.
  std::string status() const;

  std::string root;
  std::string movementRoot;
  long long startedAt = 0;  // when the loop started (epoch seconds): the counts are since then
  long long moved = 0;
  long long deleted = 0;
  long long keptUnreadable = 0;
  long long pruned = 0;
  long long waiting = -1;  // the chunks in the camera folders, as last listed; -1: not yet
  std::string lastFailure;
};

// `n` with a comma between each group of three digits: 13,020.
std::string grouped(long long n);

}  // namespace camsweep
