// Movement windows that outlive a pass: for each camera folder, the modification time of the
// chunk most recently found to show movement, kept in a small file of camsweep's own between
// passes when CAMSWEEP_WINDOWS names one.
//
// The file, written whole and replaced atomically:
//
//   camsweep windows 1
//   SECONDS.NANOSECONDS NAME
//   ...
//
// one camera folder a line, NAME being its name in the root with control bytes escaped as log
// lines escape them, SECONDS a decimal number of seconds since the epoch (a minus sign before
// 1970) and NANOSECONDS nine digits.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace camsweep {

// A wall-clock instant with nanosecond resolution; comparisons are strict.
struct Instant {
  long long sec = 0;
  long nsec = 0;
  friend bool operator<(const Instant& a, const Instant& b) {
    return a.sec != b.sec ? a.sec < b.sec : a.nsec < b.nsec;
  }
  friend bool operator==(const Instant& a, const Instant& b) = default;
};

// The start of each camera's window, by the camera folder's name.
using Windows = std::map<std::string, Instant>;

// The environment variable that names the file; unset or empty: windows start from the epoch
// at every pass.
inline constexpr const char* kWindowsVariable = "CAMSWEEP_WINDOWS";

// Reads `text`, the file's content. Errors, all "read windows FILE: line N: WHAT", FILE being
// `file` escaped: no version line, another version, a line that is not a time and a name, a
// name given twice or that no camera folder can have, and a time later than `now`.
Result<Windows> parseWindows(std::string_view text, std::string_view file, Instant now);

// The file's content for `w`.
std::string formatWindows(const Windows& w);

// Reads the file; one that does not exist holds no window. Errors: those of parseWindows, and
// "read windows FILE: REASON" when it cannot be read.
Result<Windows> readWindows(const std::string& file, Instant now);

// Writes the file anew, durably: a temporary beside it, flushed, renamed over it, its folder
// flushed. Error: "write windows FILE: REASON".
Status writeWindows(const std::string& file, const Windows& w);

// The present, from the wall clock.
Instant nowInstant();

}  // namespace camsweep
