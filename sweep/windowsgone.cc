#include "sweep/windowsgone.h"

#include <limits>

#include "base/clock.h"
#include "sweep/windowsseams.h"

namespace camsweep {
namespace {

// How long a folder of the root must have been seen gone, by the box's clock, before its window
// is left out of the file written anew: an hour, far beyond a rename away and back.
constexpr long long kGoneSeconds = 3600;

// The box's clock, or the test's (setWindowsClock).
std::function<Instant()>& clockSeam() {
  static std::function<Instant()> clock;
  return clock;
}

// Whether a folder first seen gone at `since` has been seen gone for kGoneSeconds at `now`. A
// clock set back makes the time shorter, never longer.
bool goneLongEnough(Instant since, Instant now) {
  if (now.sec < std::numeric_limits<long long>::min() + kGoneSeconds) return false;
  const Instant due{.sec = now.sec - kGoneSeconds, .nsec = now.nsec};
  return !(due < since);
}

}  // namespace

Instant boxNow() {
  const auto& clock = clockSeam();
  return clock ? clock() : instantOf(realTime());
}

Sighting lookUp(const WindowsFile& f, const std::string& kept, Instant now,
                const std::function<bool(std::string_view)>& gone) {
  const std::string prefix = f.rootKey == "/" ? "/" : f.rootKey + "/";
  Sighting s;
  s.at = now;
  for (const auto& [key, t] : f.text.windows) {
    if (key == kept || !key.starts_with(prefix) ||
        key.find('/', prefix.size()) != std::string::npos) {
      continue;
    }
    const auto since = f.text.goneSince.find(key);
    const bool seen = since != f.text.goneSince.end();
    if (!gone(std::string_view(key).substr(prefix.size()))) {
      if (seen) s.back.push_back(key);
    } else if (!seen || now < since->second) {
      s.sighted.push_back(key);
    } else if (goneLongEnough(since->second, now)) {
      s.dropped.push_back(key);
    }
  }
  return s;
}

void setWindowsClock(std::function<Instant()> clock) {
  clockSeam() = std::move(clock);
}

}  // namespace camsweep
