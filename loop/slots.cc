#include "loop/slots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "base/fd.h"
#include "base/path.h"
#include "sweep/registration.h"
#include "sweep/windows.h"

namespace camsweep {

std::string makeSlots(const Output& say, const std::string& dir, const std::string& root,
                      long count) {
  std::string path = joinPath(
      dir, registrationPrefix(windowsRootKey(root)) + std::to_string(::getpid()) + ".slots");
  int err = 0;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) err = errno;
  if (err == 0) {
    // Made anew: a file of an earlier loop of this process ID holds no lock of a running pass.
    (void)::unlink(path.c_str());
    const Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() || ::ftruncate(fd.get(), count) != 0) err = errno;
  }
  if (err == 0) return path;
  say.write("camsweep-loop: cannot make " + escapeControls(path) + " (" + sysError(err).text +
                "): the passes do not share their comparison workers' CPUs\n",
            Priority::warning);
  (void)::unlink(path.c_str());
  return "";
}

void removeSlots(const std::string& path) {
  if (!path.empty()) (void)::unlink(path.c_str());  // one left behind holds no lock
}

}  // namespace camsweep
