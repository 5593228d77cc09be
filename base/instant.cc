/*
 * Turns instants into text and back, with one spelling for each value. Parsing checks the form by
 * hand before converting, since number conversion alone would let leading zeros through.
 */
#include "base/instant.h"

#include <charconv>
#include <cstdio>

namespace camsweep {
namespace {

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

}  // namespace

Instant instantOf(const struct timespec& ts) {
  return Instant{.sec = ts.tv_sec, .nsec = ts.tv_nsec};
}

// Nanoseconds count forward from the second, before 1970 too: sec -10 and nsec 500000000 give
// "-10.500000000", which is 9.5 seconds before the epoch.
std::string instantText(Instant t) {
  char nsec[16];
  std::snprintf(nsec, sizeof nsec, "%09ld", t.nsec);
  return std::to_string(t.sec) + "." + nsec;
}

std::optional<Instant> parseInstant(std::string_view s) {
  // A second dot lands in `nsec` and fails the checks there.
  const size_t dot = s.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view sec = s.substr(0, dot);
  const std::string_view nsec = s.substr(dot + 1);
  const std::string_view digits = sec.starts_with('-') ? sec.substr(1) : sec;
  // One way to write each number: "0" alone, never "-0" nor "007".
  if (!allDigits(digits) || (digits[0] == '0' && digits != sec) ||
      (digits.size() > 1 && digits[0] == '0')) {
    return std::nullopt;
  }
  if (nsec.size() != 9 || !allDigits(nsec)) return std::nullopt;
  Instant t;
  // The sign is parsed along with the digits, so the lowest long long fits; one past either end
  // gives an error.
  auto [endSec, ecSec] = std::from_chars(sec.data(), sec.data() + sec.size(), t.sec);
  if (ecSec != std::errc() || endSec != sec.data() + sec.size()) return std::nullopt;
  auto [endNs, ecNs] = std::from_chars(nsec.data(), nsec.data() + nsec.size(), t.nsec);
  if (ecNs != std::errc() || endNs != nsec.data() + nsec.size()) return std::nullopt;
  return t;
}

}  // namespace camsweep
