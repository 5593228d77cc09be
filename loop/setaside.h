// Damaged chunks kept aside: when passes keep failing at the same file for the same reason,
// and their record says that reason is the file's content (identify could not read it, printed
// no size, or compare's count did not parse) or a link that leads out of the recording tree,
// camsweep-loop moves the file into the movement tree, so that the sweep gets past it. A
// failure of the box (a tool missing or not starting, an interrupt, permissions, I/O, no
// space, memory) is never one of content.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <string>

namespace camsweep {

// The file a failing pass blames, and the reason: the failure report's first line.
struct Unreadable {
  std::string path;
  std::string reason;
};

// The same failure on the same file, followed from its first pass on.
struct SetAsideWatch {
  std::string path;
  std::string reason;
  double since = 0;
  off_t size = -1;
  struct timespec mtime {};
};

// Takes in the failure of a pass at `now` (monotonic seconds): true once the same failure on
// the same file has lasted `after` seconds and the file's size and modification time have not
// changed in that time (an upload still under way is left alone).
bool dueForSetAside(SetAsideWatch& w, const Unreadable& u, double now, double after);

// Whether `path` is the newest chunk of its camera folder (the last in byte order), which is
// never kept aside.
bool isNewestChunk(const std::string& path);

}  // namespace camsweep
