#include "base/remove.h"
#include "base/seams.h"

#include <unistd.h>

#include <cerrno>

namespace camsweep {

Status removePath(const std::string& path) {
  return removeAt(AT_FDCWD, path, path);
}

Status removeAt(int dirFd, const std::string& name, const std::string& path) {
  if (::unlinkat(dirFd, name.c_str(), 0) == 0) return {};
  int err = errno;
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0) return {};
  // rmdir of a non-directory says ENOTDIR; any other rmdir failure is the real reason.
  if (errno != ENOTDIR) err = errno;
  return fail(fileError("remove", path, err));
}

}  // namespace camsweep
