#include "base/lock.h"

#include <sys/file.h>

#include <cerrno>

#include "base/path.h"

namespace camsweep {
namespace {

constexpr int kLockPollMs = 10;

}  // namespace

Result<bool> tryLock(int fd, int op, const std::string& path) {
  for (;;) {
    if (::flock(fd, op | LOCK_NB) == 0) return true;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS) return true;
    if (err == EWOULDBLOCK) return false;
    return fail(fileError("lock", path, err));
  }
}

Status waitLock(CancelToken& ctx, int fd, int op, const std::string& path) {
  for (;;) {
    auto taken = tryLock(fd, op, path);
    if (!taken) return fail(taken.error());
    if (*taken) return {};
    // No descriptor tells when a lock is released: look again every few milliseconds, while
    // the interrupt is watched without delay.
    if (waitCancelled(ctx, kLockPollMs)) {
      return fail(errorf("lock %s: %w", escapeControls(path), canceledError()));
    }
  }
}

}  // namespace camsweep
