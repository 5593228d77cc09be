// The pass's opt-ins, read from the environment.
#include <sys/stat.h>

#include <fcntl.h>
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/path.h"
#include "sweep/damaged.h"
#include "sweep/engine_ahead.h"
#include "sweep/record.h"
#include "sweep/registration.h"
#include "sweep/sweep.h"
#include "sweep/windows.h"

namespace camsweep {
namespace {

// An unset variable and one set to nothing both give "" here. Where the difference matters, as for
// kWindowsVariable in passOptions, getenv is asked directly.
std::string variable(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// CAMSWEEP_CAMERAS: names separated by "/", none empty, "." or "..".
Result<std::vector<std::string>> cameraNames(const std::string& cams) {
  std::vector<std::string> names;
  for (size_t start = 0;;) {
    const size_t slash = cams.find('/', start);
    // For "a/b" this takes one character from 0, then everything from 2 on, since npos as the
    // count means the rest. A trailing slash, as in "a/", leaves an empty last name, which is
    // refused below.
    std::string n = cams.substr(start, slash == std::string::npos ? slash : slash - start);
    if (n.empty() || n == "." || n == "..") {
      return fail(
          newError("CAMSWEEP_CAMERAS: not a camera folder's name: \"" + escapeControls(n) + "\""));
    }
    names.push_back(std::move(n));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // unique drops only neighbours that are equal, so the names are sorted first: "b/a/b" becomes a,
  // b. The order they were written in is lost.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// CAMSWEEP_RECORD_FD: a descriptor above the standard ones, open on a pipe, socket or file.
Result<int> recordDescriptor(const std::string& r) {
  int fd = -1;
  // from_chars stops at the first character it cannot use, so "5x" is caught by comparing `end`,
  // and "" or a number too large by `ec`. The status is asked for only once the whole text is a
  // number of 3 or more.
  auto [end, ec] = std::from_chars(r.data(), r.data() + r.size(), fd);
  struct stat st;
  const bool open = ec == std::errc() && end == r.data() + r.size() && fd >= 3 &&
                    ::fstat(fd, &st) == 0 &&
                    (S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode) || S_ISSOCK(st.st_mode));
  if (!open) {
    return fail(newError(std::string(kRecordVariable) + ": not an open descriptor: \"" +
                         escapeControls(r) + "\""));
  }
  // The tools the pass runs are not given it.
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    return fail(errorf("%s: %w", kRecordVariable, sysError(errno)));
  }
  return fd;
}

// CAMSWEEP_ENGINE: the worker program by its absolute path; empty: none.
Result<std::string> engineProgram(const std::string& e) {
  // Emptiness is tested first because it is a valid value here. Only the leading slash is looked
  // at, not whether the program exists or can be run.
  if (!e.empty() && e[0] != '/') {
    return fail(newError(std::string(kEngineVariable) + ": not an absolute path: \"" +
                         escapeControls(e) + "\""));
  }
  return e;
}

}  // namespace

// The variables are read one after another and the first that does not parse ends the call, so one
// error is reported even where several values are wrong. The lookup of the tree's service comes
// last, because it fills in what the variables left open.
Result<PassOptions> passOptions(const std::string& root) {
  PassOptions o;
  o.windows = variable(kWindowsVariable);
  if (const std::string cams = variable("CAMSWEEP_CAMERAS"); !cams.empty()) {
    auto names = cameraNames(cams);
    if (!names) return fail(names.error());
    o.cameras = std::move(*names);
  }
  // Each name is paired with a pointer to its field in `o`, so both follow the same rule: "1"
  // turns the option on, "" and "0" leave it off, and anything else is refused.
  for (auto [name, on] : {std::pair{"CAMSWEEP_CONFINED", &o.confined},
                          std::pair{"CAMSWEEP_KEEP_BOTH", &o.keepBoth}}) {
    const std::string v = variable(name);
    if (!v.empty() && v != "0" && v != "1") {
      return fail(newError(std::string(name) + ": not 0 or 1: \"" + escapeControls(v) + "\""));
    }
    *on = v == "1";
  }
  if (const std::string r = variable(kRecordVariable); !r.empty()) {
    auto fd = recordDescriptor(r);
    if (!fd) return fail(fd.error());
    o.recordFd = *fd;
  }
  // Read before the service is looked up, which may supply a lock file only where this one is
  // empty.
  o.lockFile = variable("CAMSWEEP_LOCK_FILE");
  auto largest = largestOf(variable(kLargestVariable));
  if (!largest) return fail(largest.error());
  o.largest = *largest;
  if (const std::string a = variable("CAMSWEEP_AHEAD"); !a.empty()) {
    // Parsed straight into the field, so an unset variable keeps the default of PassOptions. "64"
    // is taken, while "65", "-1" and "8x" end the call, and `o` is then not returned.
    auto [end, ec] = std::from_chars(a.data(), a.data() + a.size(), o.ahead);
    if (ec != std::errc() || end != a.data() + a.size() || o.ahead < 0 || o.ahead > 64) {
      return fail(
          newError("CAMSWEEP_AHEAD: not a number from 0 to 64: \"" + escapeControls(a) + "\""));
    }
  }
  auto engine = engineProgram(variable(kEngineVariable));
  if (!engine) return fail(engine.error());
  o.engine = std::move(*engine);
  auto slots = parseSlots(variable(kSlotsVariable));
  if (!slots) return fail(slots.error());
  o.slots = std::move(*slots);
  // A pass by hand beside a camsweep-loop of the same tree keeps to that loop's windows and lock
  // files, or does not run (sweep/registration.h); CAMSWEEP_WINDOWS set, even empty, decides.
  if (std::getenv(kWindowsVariable) == nullptr) {
    // A lookup that fails is an error, but one that finds no service leaves `o` as the variables
    // made it.
    auto service = findService(runtimeFolder(), windowsRootKey(root));
    if (!service) return fail(service.error());
    if (const std::optional<ServiceFiles>& found = *service; found.has_value()) {
      o.windows = found->windows;
      // A lock file named by its variable wins over the service's. The windows need no such test,
      // as their variable is known to be unset here.
      if (o.lockFile.empty()) o.lockFile = found->lockFile;
    }
  }
  return o;
}

}  // namespace camsweep
