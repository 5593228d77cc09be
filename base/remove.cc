#include "base/remove.h"

#include <unistd.h>

#include <cerrno>

namespace camsweep {

Status removePath(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  // rmdir of a non-directory says ENOTDIR; any other rmdir failure is the real reason.
  if (errno != ENOTDIR) err = errno;
  return fail(fileError("remove", path, err));
}

}  // namespace camsweep
