// An instant of the real clock to the nanosecond, and its text, SECONDS.NANOSECONDS, as the
// windows file and the record of a pass write and read it.
#pragma once

#include <time.h>

#include <optional>
#include <string>
#include <string_view>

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

// The instant a timespec holds (a file's times, the real clock's reading).
Instant instantOf(const struct timespec& ts);

// "SECONDS.NANOSECONDS": the seconds in decimal, a minus sign before 1970 and no leading zeros,
// then exactly nine digits.
std::string instantText(Instant t);

// The instant of a text instantText writes; nothing for any other text (a sign other than one
// minus before the seconds, a leading zero, seconds past a long long, or other than nine digits
// of nanoseconds).
std::optional<Instant> parseInstant(std::string_view s);

}  // namespace camsweep
