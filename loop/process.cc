#include "loop/process.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/clock.h"
#include "base/path.h"
#include "base/run.h"
#include "loop/output.h"
#include "sweep/engine_ahead.h"

namespace camsweep {

std::string camsweepPath() {
  std::string self(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  if (n <= 0) return "/usr/bin/camsweep";
  self.resize(static_cast<size_t>(n));
  return joinPath(dirName(self), "camsweep");
}

std::string enginePath() {
  if (const char* own = std::getenv(kEngineVariable); own != nullptr) return own;
  std::string self(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  const std::string beside = CAMSWEEP_ENGINE_FROM_BIN;
  if (n <= 0 || beside.empty()) return "";
  self.resize(static_cast<size_t>(n));
  std::string path = joinPath(dirName(self), beside);
  return ::access(path.c_str(), X_OK) == 0 ? path : "";
}

namespace {

// Whether `path` can be written here: false for a folder that is missing, or that shows up
// read-only because it appeared after the service's sandbox was made.
bool writable(const std::string& path) {
  return ::access(path.c_str(), W_OK) == 0 || errno != EROFS;
}

}  // namespace

Result<Fd> setUpProcess() {
  // An ignored SIGCHLD, inherited across exec, would make the kernel reap the passes itself.
  if (::signal(SIGCHLD, SIG_DFL) == SIG_ERR) return fail(errorf("signal: %w", sysError(errno)));
  const sigset_t stop = signalSet({SIGTERM, SIGINT, SIGHUP});
  if (sigprocmask(SIG_BLOCK, &stop, nullptr) != 0) {
    return fail(errorf("sigprocmask: %w", sysError(errno)));
  }
  Fd signalFd(::signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!signalFd.valid()) return fail(errorf("signalfd: %w", sysError(errno)));
  return signalFd;
}

bool treeAppeared(Loop& l) {
  if (l.missing.empty() || now() - l.missingAt < kListEvery) return false;
  l.missingAt = now();
  for (auto it = l.missing.begin(); it != l.missing.end();) {
    if (::access(it->c_str(), F_OK) != 0) {
      ++it;
      continue;
    }
    if (!writable(*it)) {
      l.say.write("camsweep-loop: " + escapeControls(*it) +
                      " has appeared, read-only in this sandbox; ending to be started again\n",
                  Priority::warning);
      return true;
    }
    it = l.missing.erase(it);
  }
  return false;
}

}  // namespace camsweep
