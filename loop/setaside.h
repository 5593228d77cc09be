// Damaged chunks kept aside: when passes keep failing at the same file for the same reason,
// and that reason is the file's content (identify could not read it, printed no size, or
// compare's count did not parse), camsweep-loop moves the file into the movement tree, so
// that the sweep gets past it. A failure of the box (a tool missing or not starting, an
// interrupt, permissions, I/O, no space, the lock, memory) is never one of content.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <optional>
#include <string>
#include <string_view>

namespace camsweep {

// The file a failure report blames for its content, and the reason: the report's first line.
struct Unreadable {
  std::string path;
  std::string reason;
};

// The file that `report` (camsweep's failure report) blames, when its failure is one of
// content: the chunk when identify fails or the size does not parse; the successor when
// compare's words name it; otherwise the chunk. Nothing for any other failure.
std::optional<Unreadable> blamedFile(const std::string& report);

// The text after `label` (as "camera:    ") on its line of the failure report `report`, or "".
std::string reportField(const std::string& report, std::string_view label);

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
