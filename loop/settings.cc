#include "loop/settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <optional>
#include <string_view>

namespace camsweep {

const char kLoopUsage[] =
    "usage: camsweep-loop [--jobs=N] [--idle=SEC] [--retry=SEC] [--report-every=SEC] "
    "[--pass-timeout=SEC] [--rescan=SEC] [--set-aside-after=SEC] [--windows=FILE] "
    "[--keep-free=PERCENT] [--keep-recent=SEC] [--keep-days=N] [--largest-chunk=SIZE] "
    "[--lock-file=FILE] [--warn-busy=SEC] [--no-ahead] [--dry-run] ROOT\n";

const char kLoopHelp[] =
    "usage: camsweep-loop [OPTION]... ROOT\n"
    "Sweeps the recording tree ROOT pass after pass, as a service: each camera folder on its own,\n"
    "several at once.\n"
    "\n"
    "  --jobs=N              passes at once, each over a camera of its own (default: the CPUs\n"
    "                        this process may use)\n"
    "  --idle=SEC            pause for a camera whose pass did nothing though it had chunks\n"
    "                        to walk (1)\n"
    "  --retry=SEC           pause after a failing pass (5)\n"
    "  --report-every=SEC    at most one failure report per camera in this time (60)\n"
    "  --pass-timeout=SEC    a longer pass is interrupted, then killed 10 s later (600)\n"
    "  --rescan=SEC          look in every camera folder for changes not seen as they came (60)\n"
    "  --set-aside-after=SEC how long a damaged file must fail before it is kept aside; 0 never\n"
    "                        (120)\n"
    "  --windows=FILE        keep each camera's movement window in FILE between passes\n"
    "  --keep-free=PERCENT   prune the oldest saved chunks below this much free space, 0 to 50;\n"
    "                        0 off (0)\n"
    "  --keep-recent=SEC     never prune a chunk saved more recently (3600)\n"
    "  --keep-days=N         also prune what was saved more than N days ago; 0 off (0)\n"
    "  --largest-chunk=SIZE  a larger chunk, or one mostly holes, is a damaged upload (K, M,\n"
    "                        G, T: powers of 1024; 0: no bound on the size) (1G)\n"
    "  --lock-file=FILE      lock the cameras in FILE too, for hosts that share the tree\n"
    "  --warn-busy=SEC       warn of a camera that another has held this long; 0 never (300)\n"
    "  --no-ahead            one tool at a time in each pass, even with CPUs to spare\n"
    "  --dry-run             show what the passes would do with each chunk, change nothing\n"
    "  --help                show this and end\n"
    "  --version             show the version and end\n";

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

// A floor of free space, in percent: at most 50. A floor beyond what a file system gives its
// users (ext4 keeps 5 % for root) would prune everything old enough and still not be reached.
bool parsePercent(std::string_view text, double& out) {
  const auto v = nonNegative(text);
  if (!v || *v > 50) return false;
  out = *v;
  return true;
}

bool parseJobs(std::string_view text, int& out) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 1 || v > 1024) return false;
  out = v;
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

// A size in bytes, or in K, M, G or T (powers of 1024): at most 2^62, which any file system's
// sizes and a pass's own reading of the bound hold.
bool parseSize(std::string_view text, long long& out) {
  int shift = 0;
  if (!text.empty()) {
    const std::string_view units = "KMGT";
    if (const size_t u = units.find(text.back()); u != std::string_view::npos) {
      shift = 10 * static_cast<int>(u + 1);
      text.remove_suffix(1);
    }
  }
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < 0 ||
      v > (1LL << (62 - shift))) {
    return false;
  }
  out = v << shift;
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
    {"--rescan=", [](std::string_view v, Settings& s) { return parseSeconds(v, s.rescan); }},
    {"--set-aside-after=",
     [](std::string_view v, Settings& s) { return parseSeconds(v, s.setAsideAfter); }},
    {"--keep-recent=",
     [](std::string_view v, Settings& s) { return parseSeconds(v, s.prune.keepRecent); }},
    {"--keep-free=",
     [](std::string_view v, Settings& s) { return parsePercent(v, s.prune.keepFree); }},
    {"--keep-days=",
     [](std::string_view v, Settings& s) { return parseDays(v, s.prune.keepDays); }},
    {"--warn-busy=", [](std::string_view v, Settings& s) { return parseSeconds(v, s.warnBusy); }},
    {"--jobs=", [](std::string_view v, Settings& s) { return parseJobs(v, s.jobs); }},
    {"--largest-chunk=",
     [](std::string_view v, Settings& s) { return parseSize(v, s.largestChunk); }},
    {"--lock-file=",
     [](std::string_view v, Settings& s) {
       s.lockFile = v;
       return !v.empty();
     }},
    {"--windows=",
     [](std::string_view v, Settings& s) {
       s.windows = v;
       return !v.empty();
     }},
};

}  // namespace

Parsed parseArgs(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help") return Parsed::help;
    if (std::string_view(argv[i]) == "--version") return Parsed::version;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--dry-run") {
      s.dryRun = true;
      continue;
    }
    if (a == "--no-ahead") {
      s.ahead = false;
      continue;
    }
    const auto known = std::find_if(std::begin(kOptions), std::end(kOptions),
                                    [&](const Option& o) { return a.starts_with(o.flag); });
    if (known != std::end(kOptions)) {
      if (!known->read(a.substr(known->flag.size()), s)) return Parsed::bad;
      continue;
    }
    if (a.starts_with("-") || !s.root.empty()) return Parsed::bad;
    s.root = a;
  }
  return !s.root.empty() && s.passTimeout > 0 && s.rescan > 0 ? Parsed::run : Parsed::bad;
}

}  // namespace camsweep
