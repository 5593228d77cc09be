/*
 * Turns a PATH:N value into an open file and hands out byte locks on it, one byte to a slot.
 * parseSlots judges the text alone, openSlots the file itself, and takeSlot tries the bytes from 0
 * upwards. The lock handed back carries the descriptor number that EngineSlots owns, so it is of
 * use only while that stays open.
 */
#include "sweep/engine_slots.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include "base/path.h"

namespace camsweep {

Result<SlotsFile> parseSlots(const std::string& value) {
  if (value.empty()) return SlotsFile{};
  // The last colon splits, so the path may hold others: "/run/a:b:4" gives "/run/a:b" and 4.
  const size_t colon = value.rfind(':');
  SlotsFile f;
  bool ok = colon != std::string::npos && colon > 0 && value[0] == '/';
  if (ok) {
    f.path = value.substr(0, colon);
    const char* first = value.data() + colon + 1;
    const char* last = value.data() + value.size();
    auto [end, ec] = std::from_chars(first, last, f.count);
    ok = ec == std::errc() && end == last && f.count >= 1 && f.count <= kMostSlots;
  }
  if (!ok) {
    return fail(newError(std::string(kSlotsVariable) +
                         ": not an absolute path, a colon and a number from 1 to 1024: \"" +
                         escapeControls(value) + "\""));
  }
  return f;
}

EngineSlots openSlots(const SlotsFile& f) {
  EngineSlots s;
  if (f.path.empty()) return s;
  Fd fd(::open(f.path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return s;
  s.fd = std::move(fd);
  s.path = f.path;
  s.count = f.count;
  return s;
}

ByteLock takeSlot(const EngineSlots& s, const std::vector<off_t>& ours) {
  ByteLock lock;
  if (!s.fd.valid()) return lock;
  for (off_t at = 0; at < s.count; ++at) {
    // With `ours` {0, 1} and a count of 3, byte 2 alone is tried.
    if (std::find(ours.begin(), ours.end(), at) != ours.end()) continue;
    // A failure to lock (the file replaced or removed: the loop has ended) is no slot.
    auto taken = tryByteLock(s.fd.get(), at, s.path);
    if (!taken || !*taken) continue;
    lock.fd = s.fd.get();
    lock.at = at;
    break;
  }
  return lock;
}

}  // namespace camsweep
