#include "loop/settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <optional>
#include <string_view>

namespace camsweep {

const char kLoopUsage[] =
    "usage: camsweep-loop [--idle=SEC] [--retry=SEC] [--report-every=SEC] "
    "[--pass-timeout=SEC] [--set-aside-after=SEC] [--windows=FILE] "
    "[--keep-free=PERCENT] [--keep-recent=SEC] [--keep-days=N] ROOT\n";

namespace {

// Durations are finite and at most 30 days: a longer one is a mistake, and one beyond the
// clock's range would break the waits.
constexpr double kMaxSeconds = 30.0 * 24 * 3600;

// The whole of `text` as a finite number, not negative.
std::optional<double> nonNegative(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(v) || v < 0) return std::nullopt;
  return v;
}

bool parseSeconds(std::string_view text, double& out) {
  const auto v = nonNegative(text);
  if (!v || *v > kMaxSeconds) return false;
  out = *v;
  return true;
}

// A share of the file system, in percent: below 100, so that one more point can be reached.
bool parsePercent(std::string_view text, double& out) {
  const auto v = nonNegative(text);
  if (!v || *v >= 100) return false;
  out = *v;
  return true;
}

// A whole number of days, at most a hundred years.
bool parseDays(std::string_view text, long& out) {
  long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0 || v > 36500) return false;
  out = v;
  return true;
}

// The options: a flag and how its value is read into the settings.
struct Option {
  std::string_view flag;
  bool (*read)(std::string_view value, Settings& s);
};
constexpr Option kOptions[] = {
    {"--idle=", [](std::string_view v, Settings& s) { return parseSeconds(v, s.idle); }},
    {"--retry=", [](std::string_view v, Settings& s) { return parseSeconds(v, s.retry); }},
    {"--report-every=",
     [](std::string_view v, Settings& s) { return parseSeconds(v, s.reportEvery); }},
    {"--pass-timeout=",
     [](std::string_view v, Settings& s) { return parseSeconds(v, s.passTimeout); }},
    {"--set-aside-after=",
     [](std::string_view v, Settings& s) { return parseSeconds(v, s.setAsideAfter); }},
    {"--keep-recent=",
     [](std::string_view v, Settings& s) { return parseSeconds(v, s.prune.keepRecent); }},
    {"--keep-free=",
     [](std::string_view v, Settings& s) { return parsePercent(v, s.prune.keepFree); }},
    {"--keep-days=",
     [](std::string_view v, Settings& s) { return parseDays(v, s.prune.keepDays); }},
    {"--windows=",
     [](std::string_view v, Settings& s) {
       s.windows = v;
       return !v.empty();
     }},
};

}  // namespace

bool parseArgs(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const auto known = std::find_if(std::begin(kOptions), std::end(kOptions),
                                    [&](const Option& o) { return a.starts_with(o.flag); });
    if (known != std::end(kOptions)) {
      if (!known->read(a.substr(known->flag.size()), s)) return false;
      continue;
    }
    if (a.starts_with("-") || !s.root.empty()) return false;
    s.root = a;
  }
  return !s.root.empty() && s.passTimeout > 0;
}

}  // namespace camsweep
