#include "base/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>

#include "base/fresh.h"
#include "base/path.h"
#include "base/seams.h"

namespace camsweep {
namespace {

constexpr int kLockPollMs = 10;

// The file open as `fd` opened anew, read only, through /proc/self/fd: a description of its own,
// whose locks conflict with those of `fd`'s; invalid where that cannot be done.
Fd reopened(int fd) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return Fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
}

// What the tests run between opening the lock file and locking a byte of it; empty: nothing.
std::function<void(const std::string&)>& byteLockGate() {
  static std::function<void(const std::string&)> gate;
  return gate;
}

// The `len` bytes from `at`, for a lock of `type` (F_RDLCK, F_WRLCK, F_UNLCK).
struct flock rangeOf(short type, off_t at, off_t len) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = len;
  return fl;
}

// A write lock of `len` bytes from `at`, tried once: true when taken.
Result<bool> tryRange(int fd, off_t at, off_t len, const std::string& path) {
  struct flock fl = rangeOf(F_WRLCK, at, len);
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EACCES) return false;
    return fail(fileError("lock", path, err));
  }
}

void unlockRange(int fd, off_t at, off_t len) {
  struct flock fl = rangeOf(F_UNLCK, at, len);
  (void)::fcntl(fd, F_OFD_SETLK, &fl);  // the descriptor's end lets it go in any case
}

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

// Whether `path` still names the file open as `fd`.
Status stillNamed(int fd, const std::string& path) {
  struct stat named, held;
  if (::fstat(fd, &held) != 0) return fail(fileError("lock", path, errno));
  const bool gone = ::lstat(path.c_str(), &named) != 0;
  if (gone && errno != ENOENT) return fail(fileError("lock", path, errno));
  if (!gone && named.st_dev == held.st_dev && named.st_ino == held.st_ino) return {};
  Error e =
      errorf("lock %s: the lock file was %s", escapeControls(path), gone ? "removed" : "replaced");
  e.sysErrno = ESTALE;
  e.path = path;
  return fail(std::move(e));
}

Status writeAt(int fd, off_t at, const unsigned char* buf, size_t n, const std::string& path) {
  for (size_t done = 0; done < n;) {
    const ssize_t w = ::pwrite(fd, buf + done, n - done, at + static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail(fileError("lock", path, errno));
    done += static_cast<size_t>(w);
  }
  return {};
}

Status randomBytes(unsigned char* buf, size_t n, const std::string& path) {
  for (size_t done = 0; done < n;) {
    const ssize_t r = ::getrandom(buf + done, n - done, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(fileError("lock", path, errno));
    done += static_cast<size_t>(r);
  }
  return {};
}

constexpr size_t kMagicBytes = sizeof kLockFileMagic - 1;
static_assert(kMagicBytes + SipKey{}.size() == kLockHeaderBytes);

// A header that was never finished: nothing, a part of the magic, or bytes never written (a
// host that died between making the file's room and filling it). Nobody can have used its key:
// its writer held the header's lock until it was on stable storage.
bool unfinished(const unsigned char* h, size_t n) {
  if (n < kMagicBytes) return std::memcmp(h, kLockFileMagic, n) == 0;
  return std::all_of(h, h + n, [](unsigned char b) { return b == 0; });
}

// The header's bytes as the file's server holds them: another host may have written them a
// moment ago, which this host's caches would not show for a second on a FUSE client
// (base/fresh.h), and this host would then write a key of its own over them; so would it over
// NUL bytes handed out in their place, which a finished header never is.
Status readAt(int fd, unsigned char* h, size_t& n, const std::string& path) {
  struct stat st;
  std::string text;
  int err = freshStatus(fd, st);
  if (err == 0) err = readFresh(fd, 0, st.st_size, text, kLockHeaderBytes, FreshBytes::notAllNul);
  if (err != 0) return fail(fileError("lock", path, err));
  n = text.size();
  std::memcpy(h, text.data(), n);
  return {};
}

// The header, read (or written) while its bytes are locked.
Status readHeader(int fd, const std::string& file, SipKey& key) {
  unsigned char h[kLockHeaderBytes];
  size_t n = 0;
  if (auto read = readAt(fd, h, n, file); !read) return read;
  if (n < sizeof h && !unfinished(h, n)) {
    return fail(errorf("lock %s: not a lock file (it holds other data)", escapeControls(file)));
  }
  if (unfinished(h, n)) {
    std::memcpy(h, kLockFileMagic, kMagicBytes);
    if (auto made = randomBytes(h + kMagicBytes, key.size(), file); !made) return made;
    if (auto written = writeAt(fd, 0, h, sizeof h, file); !written) return written;
    if (::fdatasync(fd) != 0) return fail(fileError("lock", file, errno));
    // Read back: what is there now is what every host reads.
    if (auto read = readAt(fd, h, n, file); !read) return read;
  }
  if (n < sizeof h || std::memcmp(h, kLockFileMagic, kMagicBytes) != 0) {
    return fail(errorf("lock %s: not a lock file (it holds other data)", escapeControls(file)));
  }
  std::memcpy(key.data(), h + kMagicBytes, key.size());
  return {};
}

}  // namespace

void setByteLockGate(std::function<void(const std::string& file)> gate) {
  byteLockGate() = std::move(gate);
}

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

Result<LockFile> openLockFile(CancelToken& ctx, const std::string& file) {
  LockFile lf;
  lf.fd = Fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                    0660));
  if (!lf.fd.valid()) return fail(fileError("lock", file, errno));
  struct stat st;
  if (::fstat(lf.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(errorf("lock %s: not a regular file", escapeControls(file)));
  }
  lf.mode = st.st_mode & 07777;
  lf.path = file;
  const int fd = lf.fd.get();
  if (auto held = waitFor(ctx, file, [&] { return tryRange(fd, 0, kLockHeaderBytes, file); });
      !held) {
    return fail(held.error());
  }
  const Status read = readHeader(fd, file, lf.key);
  unlockRange(fd, 0, kLockHeaderBytes);
  if (!read) return fail(read.error());
  lf.probe = reopened(fd);
  return lf;
}

Result<bool> tryByteLock(int fd, off_t at, const std::string& path) {
  if (byteLockGate()) byteLockGate()(path);
  auto taken = tryRange(fd, at, 1, path);
  if (!taken || !*taken) return taken;
  if (auto same = stillNamed(fd, path); !same) {
    unlockByte(fd, at);
    return fail(same.error());
  }
  return true;
}

void unlockByte(int fd, off_t at) {
  unlockRange(fd, at, 1);
}

namespace {

// Whether the byte at `at` is free for a read lock through `probe`, an open file description of
// the file's own (opened anew through /proc/self/fd): false where something holds it (`fd`'s
// own lock among them); nullopt where that cannot be asked.
std::optional<bool> byteFree(int fd, off_t at, int probe) {
  Fd opened;
  if (probe < 0) {
    opened = reopened(fd);
    if (!opened.valid()) return std::nullopt;
    probe = opened.get();
  }
  struct flock fl = rangeOf(F_RDLCK, at, 1);
  for (;;) {
    if (::fcntl(probe, F_OFD_SETLK, &fl) == 0) {
      unlockRange(probe, at, 1);
      return true;
    }
    if (errno == EAGAIN || errno == EACCES) return false;
    if (errno != EINTR) return std::nullopt;
  }
}

}  // namespace

bool byteStillOurs(int fd, off_t at, int probe) {
  if (fd < 0) return false;
  // Free: no lock of it is held, not even the one taken through `fd` (lost).
  if (byteFree(fd, at, probe) == true) return false;
  // Held: by `fd`'s own description only where no other holds it.
  struct flock fl = rangeOf(F_WRLCK, at, 1);
  for (;;) {
    if (::fcntl(fd, F_OFD_GETLK, &fl) == 0) return fl.l_type == F_UNLCK;
    if (errno != EINTR) return false;
  }
}

Status waitByteLock(CancelToken& ctx, int fd, off_t at, const std::string& path) {
  return waitFor(ctx, path, [&] { return tryByteLock(fd, at, path); });
}

Status waitLock(CancelToken& ctx, int fd, int op, const std::string& path) {
  return waitFor(ctx, path, [&] { return tryLock(fd, op, path); });
}

}  // namespace camsweep
