#include "base/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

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

Result<Fd> openLockFile(const std::string& file) {
  Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
               0666));
  if (!fd.valid()) return fail(fileError("lock", file, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(errorf("lock %s: not a regular file", escapeControls(file)));
  }
  return fd;
}

Result<bool> tryByteLock(int fd, off_t at, const std::string& path) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EACCES) return false;
    return fail(fileError("lock", path, err));
  }
}

void unlockByte(int fd, off_t at) {
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  (void)::fcntl(fd, F_OFD_SETLK, &fl);  // the descriptor's end lets it go in any case
}

namespace {

template <class Try>
Status waitFor(CancelToken& ctx, const std::string& path, Try attempt) {
  for (;;) {
    auto taken = attempt();
    if (!taken) return fail(taken.error());
    if (*taken) return {};
    // No descriptor tells when a lock is released: look again every few milliseconds, while
    // the interrupt is watched without delay.
    if (waitCancelled(ctx, kLockPollMs)) {
      return fail(errorf("lock %s: %w", escapeControls(path), canceledError()));
    }
  }
}

}  // namespace

Status waitByteLock(CancelToken& ctx, int fd, off_t at, const std::string& path) {
  return waitFor(ctx, path, [&] { return tryByteLock(fd, at, path); });
}

Status waitLock(CancelToken& ctx, int fd, int op, const std::string& path) {
  return waitFor(ctx, path, [&] { return tryLock(fd, op, path); });
}

}  // namespace camsweep
