#include "loop/keep.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "base/clock.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/path.h"
#include "store/move.h"

namespace camsweep {

bool keepBadWindowsAside(const PassOutcome& pass, const std::string& file, const Output& say) {
  if (file.empty()) return false;
  const std::string head = "panic: read windows " + escapeControls(file) + ": line ";
  if (!pass.report.starts_with(head)) return false;
  const std::string reason =
      pass.report.substr(head.size() - 5, pass.report.find('\n') - head.size() + 5);
  const std::string bad = file + ".bad";
  std::string line;
  if (::rename(file.c_str(), bad.c_str()) != 0) {
    line = "camsweep-loop: the movement windows in " + escapeControls(file) + " cannot be read (" +
           reason + ") nor kept aside: rename: " + reasonText(errno) + "\n";
    say.write(line, Priority::warning);
    return false;
  }
  line = "camsweep-loop: the movement windows in " + escapeControls(file) + " cannot be read (" +
         reason + "); kept aside as " + escapeControls(bad) + ", windows start afresh\n";
  say.write(line, Priority::warning);
  return true;
}

bool keepAside(const Unreadable& u, const std::string& root, const Output& say) {
  // The root's lock, as a pass holds it: a pass run by hand beside the service is not raced.
  Fd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat rootSt;
  if (!rootFd.valid() || ::fstat(rootFd.get(), &rootSt) != 0) return false;
  if (::flock(rootFd.get(), LOCK_EX | LOCK_NB) != 0 && errno != ENOLCK && errno != EOPNOTSUPP) {
    return false;  // a pass holds it: the next failure tries again
  }
  auto kept = relocate(u.path, "movement",
                       ChunkOrigin{.dirFd = AT_FDCWD,
                                   .name = {},
                                   .root = root,
                                   .rootDev = rootSt.st_dev,
                                   .rootIno = rootSt.st_ino},
                       [&](const std::string& gName) {
                         std::string line = formatLogLine(
                             realTime().tv_sec, {"keeping", "unreadable", u.path, "as", gName});
                         line.pop_back();
                         // The reason is the report's line, escaped already.
                         say.write(line + ": " + u.reason + "\n", Priority::info);
                       });
  if (!kept) {
    say.write("camsweep-loop: cannot keep " + escapeControls(u.path) +
                  " aside: " + kept.error().text + "\n",
              Priority::warning);
  }
  return kept.has_value();
}

}  // namespace camsweep
