#include "loop/settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string_view>

#include "base/path.h"
#include "sweep/windows.h"

namespace camsweep {

const char kLoopUsage[] =
    "usage: camsweep-loop [--jobs=N] [--idle=SEC] [--retry=SEC] [--report-every=SEC] "
    "[--pass-timeout=SEC] [--rescan=SEC] [--set-aside-after=SEC] [--windows=FILE] "
    "[--keep-free=PERCENT] [--keep-recent=SEC] [--keep-days=N] [--largest-chunk=SIZE] "
    "[--lock-file=FILE] [--warn-busy=SEC] [--no-ahead] [--engine=MODE] [--dry-run] ROOT\n";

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
    "                        (CAMSWEEP_WINDOWS, else $STATE_DIRECTORY/windows, else none)\n"
    "  --keep-free=PERCENT   prune the oldest saved chunks below this much free space, 0 to 50;\n"
    "                        0 off (5)\n"
    "  --keep-recent=SEC     never prune a chunk saved more recently (3600)\n"
    "  --keep-days=N         also prune what was saved more than N days ago; 0 off (0)\n"
    "  --largest-chunk=SIZE  a larger chunk, or one mostly holes, is a damaged upload (K, M,\n"
    "                        G, T: powers of 1024; 0: no bound on the size) (1G)\n"
    "  --lock-file=FILE      lock the cameras in FILE too, for hosts that share the tree\n"
    "  --warn-busy=SEC       warn of a camera that another has held this long; 0 never (300)\n"
    "  --no-ahead            one tool at a time in each pass, even with CPUs to spare\n"
    "  --engine=MODE         workers: the pairs go to the comparison workers, the tools judging\n"
    "                        what they cannot; tools: identify and compare alone (workers)\n"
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

// A duration that must be above 0: a pass timeout, the rescan's interval.
bool parsePositiveSeconds(std::string_view text, double& out) {
  double v = 0;
  if (!parseSeconds(text, v) || v <= 0) return false;
  out = v;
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

// All of `text` as a whole number from `lo` to `hi`.
template <class T>
bool parseWhole(std::string_view text, T lo, T hi, T& out) {
  T v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi) return false;
  out = v;
  return true;
}

bool parseJobs(std::string_view text, int& out) {
  return parseWhole(text, 1, 1024, out);
}

// A whole number of days, at most a hundred years.
bool parseDays(std::string_view text, long& out) {
  return parseWhole(text, 0L, 36500L, out);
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

// A file's path: not empty.
bool parseEngine(std::string_view text, bool& out) {
  if (text != "workers" && text != "tools") return false;
  out = text == "workers";
  return true;
}

bool parseFile(std::string_view text, std::string& out) {
  if (text.empty()) return false;
  out = text;
  return true;
}

// What a valid value is, for the error that names a bad one.
constexpr std::string_view kSeconds = "0 to 2592000 seconds (30 days)";
constexpr std::string_view kPositiveSeconds = "above 0, at most 2592000 seconds (30 days)";

// The options: a flag, the word for its value, what a valid value is, and how it is read into
// the settings.
struct Option {
  std::string_view flag;
  std::string_view value;
  std::string_view range;
  bool (*read)(std::string_view value, Settings& s);
};
constexpr Option kOptions[] = {
    {"--idle=", "SEC", kSeconds,
     [](std::string_view v, Settings& s) { return parseSeconds(v, s.idle); }},
    {"--retry=", "SEC", kSeconds,
     [](std::string_view v, Settings& s) { return parseSeconds(v, s.retry); }},
    {"--report-every=", "SEC", kSeconds,
     [](std::string_view v, Settings& s) { return parseSeconds(v, s.reportEvery); }},
    {"--pass-timeout=", "SEC", kPositiveSeconds,
     [](std::string_view v, Settings& s) { return parsePositiveSeconds(v, s.passTimeout); }},
    {"--rescan=", "SEC", kPositiveSeconds,
     [](std::string_view v, Settings& s) { return parsePositiveSeconds(v, s.rescan); }},
    {"--set-aside-after=", "SEC", kSeconds,
     [](std::string_view v, Settings& s) { return parseSeconds(v, s.setAsideAfter); }},
    {"--keep-recent=", "SEC", kSeconds,
     [](std::string_view v, Settings& s) { return parseSeconds(v, s.prune.keepRecent); }},
    {"--keep-free=", "PERCENT", "0 to 50 (percent)",
     [](std::string_view v, Settings& s) { return parsePercent(v, s.prune.keepFree); }},
    {"--keep-days=", "N", "0 to 36500 (whole days)",
     [](std::string_view v, Settings& s) { return parseDays(v, s.prune.keepDays); }},
    {"--warn-busy=", "SEC", kSeconds,
     [](std::string_view v, Settings& s) { return parseSeconds(v, s.warnBusy); }},
    {"--jobs=", "N", "1 to 1024",
     [](std::string_view v, Settings& s) { return parseJobs(v, s.jobs); }},
    {"--largest-chunk=", "SIZE", "0 to 2^62 bytes, or with K, M, G or T (powers of 1024)",
     [](std::string_view v, Settings& s) { return parseSize(v, s.largestChunk); }},
    {"--lock-file=", "FILE", "the path of a file",
     [](std::string_view v, Settings& s) { return parseFile(v, s.lockFile); }},
    {"--windows=", "FILE", "the path of a file",
     [](std::string_view v, Settings& s) { return parseFile(v, s.windows); }},
    {"--engine=", "MODE", "workers or tools",
     [](std::string_view v, Settings& s) { return parseEngine(v, s.engine); }},
};

Error usageProblem(std::string_view what, std::string_view problem) {
  return newError(escapeControls(what) + ": " + std::string(problem));
}

// One argument that is not --help or --version.
Status readArg(std::string_view a, Settings& s) {
  if (a == "--dry-run") {
    s.dryRun = true;
    return {};
  }
  if (a == "--no-ahead") {
    s.ahead = false;
    return {};
  }
  for (const Option& o : kOptions) {
    if (a.starts_with(o.flag)) {
      if (o.read(a.substr(o.flag.size()), s)) return {};
      return std::unexpected(usageProblem(a, "must be " + std::string(o.range)));
    }
    if (a == o.flag.substr(0, o.flag.size() - 1)) {
      return std::unexpected(
          usageProblem(a, "needs a value: " + std::string(o.flag) + std::string(o.value)));
    }
  }
  if (a.starts_with("-")) return std::unexpected(usageProblem(a, "no such option"));
  if (!s.root.empty()) {
    return std::unexpected(
        usageProblem(a, "a second ROOT, after " + escapeControls(s.root) + ": one tree per loop"));
  }
  s.root = a;
  return {};
}

// The windows file when no --windows is given: the loop's own CAMSWEEP_WINDOWS (set but empty:
// none), else "windows" in the first of the service's state folders, which systemd makes for
// the service's user and keeps across restarts and upgrades; else none.
Status defaultWindows(const LoopEnvironment& env, Settings& s) {
  if (!s.windows.empty()) return {};
  if (env.windows != nullptr) {
    s.windows = env.windows;
    return {};
  }
  if (env.stateDirectory == nullptr) return {};
  std::string_view dir = env.stateDirectory;
  dir = dir.substr(0, dir.find(':'));
  if (!dir.starts_with('/')) {
    return std::unexpected(
        usageProblem(std::string("STATE_DIRECTORY=") + env.stateDirectory, "not an absolute path"));
  }
  while (dir.size() > 1 && dir.ends_with('/')) dir.remove_suffix(1);
  s.windows = std::string(dir) + (dir.ends_with('/') ? "" : "/") + "windows";
  return {};
}

}  // namespace

LoopEnvironment loopEnvironment() {
  return LoopEnvironment{.windows = std::getenv(kWindowsVariable),
                         .stateDirectory = std::getenv("STATE_DIRECTORY")};
}

Result<Parsed> parseArgs(int argc, char** argv, const LoopEnvironment& env, Settings& s) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help") return Parsed::help;
    if (std::string_view(argv[i]) == "--version") return Parsed::version;
  }
  for (int i = 1; i < argc; ++i) {
    if (Status read = readArg(argv[i], s); !read) return std::unexpected(read.error());
  }
  if (s.root.empty()) return std::unexpected(newError("no ROOT given"));
  if (Status windows = defaultWindows(env, s); !windows) return std::unexpected(windows.error());
  return Parsed::run;
}

std::string usageError(const Error& e) {
  return "camsweep-loop: " + e.text + "\n" + kLoopUsage;
}

}  // namespace camsweep
