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
  // A pass over the camera folder `camera` (its name in the root; "" for the whole tree) failed
  // at `file` ("" when it blames none) for `why`: the error's text (the report's first line
  // after "panic: "), or the words of a damaged upload.
  void failed(const std::string& camera, const std::string& file, std::string_view why);
  // A pass over `camera` ended well: its last failure, if it is the last one, is mended now.
  void passed(const std::string& camera);

  // "412 moved, 13,020 deleted, 2 kept unreadable, 31 pruned since 2026/12/20 03:00:00; 24
  // waiting; movement tree 61 % free; last failure 2026/12/20 12:03:05 door, c0500.jpg: empty
  // file, mended 2026/12/20 12:05:07"; `waiting` as last counted.
  std::string status() const;

  std::string root;
  std::string movementRoot;
  long long startedAt = 0;  // when the loop started (epoch seconds): the counts are since then
  long long moved = 0;
  long long deleted = 0;
  long long keptUnreadable = 0;
  long long pruned = 0;
  long long waiting = -1;         // the chunks in the camera folders, as last listed; -1: not yet
  std::string lastFailure;        // when, where and why, as the status line says it
  std::string lastFailureCamera;  // the camera folder it was of
  long long mendedAt = -1;        // when a pass over that camera next ended well; -1: not yet
};

// `n` with a comma between each group of three digits: 13,020.
std::string grouped(long long n);

}  // namespace camsweep
