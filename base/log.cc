#include "base/log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/clock.h"
#include "base/path.h"

namespace camsweep {

std::string formatStamp(long long epochSeconds) {
  // The zone is read from TZ or the system setting once; later lines reuse it.
  static const bool zoneRead = (tzset(), true);
  (void)zoneRead;
  time_t t = static_cast<time_t>(epochSeconds);
  struct tm tm {};
  char stamp[64];
  // A time beyond the calendar's range (it cannot come from the clock) is shown as seconds.
  int n =
      localtime_r(&t, &tm) == nullptr
          ? std::snprintf(stamp, sizeof stamp, "@%lld", epochSeconds)
          : std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return {stamp, n > 0 ? static_cast<size_t>(n) : 0};
}

std::string formatLogLine(long long epochSeconds, std::initializer_list<std::string_view> words) {
  std::string line = formatStamp(epochSeconds);
  for (std::string_view w : words) line.append(" ").append(escapeControls(w));
  line.push_back('\n');
  return line;
}

void logLine(std::initializer_list<std::string_view> words) {
  // Nothing useful can be done when standard error refuses the line.
  (void)writeAll(STDERR_FILENO, formatLogLine(realTime().tv_sec, words));
}

bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace camsweep
