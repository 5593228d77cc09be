#include "base/fresh.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>

#include "base/seams.h"

namespace camsweep {
namespace {

// O_DIRECT reads: whole blocks from a block's start into a buffer aligned to one, which every
// file system that has O_DIRECT takes.
constexpr size_t kBlock = 4096;
constexpr size_t kChunk = 16 * kBlock;
// Reads that come short of the server's size are made again this often, this far apart.
constexpr int kReadsAgain = 250;
constexpr long kReadAgainNs = 20'000'000;

// The size that the tests have this host's caches hold (setCachedView); empty: the file's own.
std::function<off_t(int, bool)>& cachedView() {
  static std::function<off_t(int, bool)> view;
  return view;
}

// Where the tests have O_DIRECT reads of this host hand out NUL bytes in place of the file's
// (setFilledView); empty: nowhere.
std::function<off_t(int)>& filledView() {
  static std::function<off_t(int)> view;
  return view;
}

// The size that status reads and plain reads (or, `direct`, O_DIRECT reads) of `fd` are to stop
// at: the test's view, or -1 (none).
off_t viewedSize(int fd, bool direct = false) {
  const auto& view = cachedView();
  return view ? view(fd, direct) : -1;
}

struct FreeBuffer {
  void operator()(char* p) const { std::free(p); }
};

// Reads `fd` from `from` until a read returns nothing (or, with a test's view, up to its size).
int readPlain(int fd, off_t from, std::string& out, size_t most) {
  const off_t limit = viewedSize(fd);
  char buf[kChunk];
  for (;;) {
    const off_t at = from + static_cast<off_t>(out.size());
    size_t want = sizeof buf;
    if (limit >= 0) {
      if (at >= limit) return 0;
      want = std::min<size_t>(want, static_cast<size_t>(limit - at));
    }
    const ssize_t n = ::pread(fd, buf, want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() >= most) {
      out.resize(most);
      return 0;
    }
  }
}

// Reads `fd`, whose open file has O_DIRECT, from `from` to its end: from the block `from` lies
// in, whole blocks, until a read comes short.
int readDirect(int fd, off_t from, std::string& out, size_t most) {
  void* raw = nullptr;
  if (::posix_memalign(&raw, kBlock, kChunk) != 0) return ENOMEM;
  const std::unique_ptr<char, FreeBuffer> buf(static_cast<char*>(raw));
  const off_t limit = viewedSize(fd, true);
  const off_t filled = filledView() ? filledView()(fd) : -1;
  off_t at = from - from % static_cast<off_t>(kBlock);
  size_t skip = static_cast<size_t>(from - at);
  for (;;) {
    ssize_t n = ::pread(fd, buf.get(), kChunk, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (limit >= 0) n = std::max<ssize_t>(0, std::min<ssize_t>(n, limit - at));
    if (filled >= 0 && at + n > filled) {
      const off_t first = std::max(filled, at) - at;
      std::fill(buf.get() + first, buf.get() + n, '\0');
    }
    const auto got = static_cast<size_t>(n);
    if (got > skip) out.append(buf.get() + skip, got - skip);
    skip = got >= skip ? 0 : skip - got;
    at += n;
    if (out.size() >= most) {
      out.resize(most);
      return 0;
    }
    if (got < kChunk) return 0;
  }
}

}  // namespace

int freshStatus(int fd, struct stat& st) {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    if (errno == EINVAL || errno == EROFS || errno == ENOTSUP || errno == EBADF) break;
    return errno;
  }
  struct statx sx {};
  for (;;) {
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx) == 0) break;
    if (errno == EINTR) continue;
    if (errno == ENOSYS) return ::fstat(fd, &st) == 0 ? 0 : errno;
    return errno;
  }
  st = {};
  st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.st_ino = sx.stx_ino;
  st.st_mode = sx.stx_mode;
  st.st_nlink = sx.stx_nlink;
  st.st_uid = sx.stx_uid;
  st.st_gid = sx.stx_gid;
  st.st_size = static_cast<off_t>(sx.stx_size);
  st.st_mtim = {.tv_sec = sx.stx_mtime.tv_sec, .tv_nsec = sx.stx_mtime.tv_nsec};
  return 0;
}

int cachedStatus(int fd, struct stat& st) {
  if (::fstat(fd, &st) != 0) return errno;
  if (const off_t size = viewedSize(fd); size >= 0) st.st_size = size;
  return 0;
}

int readFresh(int fd, off_t from, off_t size, std::string& out, size_t most, FreshBytes bytes) {
  out.clear();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return errno;
  if ((flags & O_DIRECT) == 0 && ::fcntl(fd, F_SETFL, flags | O_DIRECT) != 0) {
    // No O_DIRECT here (EINVAL): a file system that keeps no cache between hosts.
    return errno == EINVAL ? readPlain(fd, from, out, most) : errno;
  }
  const size_t due = size > from ? std::min(static_cast<size_t>(size - from), most) : 0;
  int err = 0;
  for (int again = 0;; ++again) {
    out.clear();
    err = readDirect(fd, from, out, most);
    const bool filled = (bytes == FreshBytes::text && out.find('\0') != std::string::npos) ||
                        (bytes == FreshBytes::notAllNul && !out.empty() &&
                         out.find_first_not_of('\0') == std::string::npos);
    if (err != 0 || (out.size() >= due && !filled)) break;
    if (again == kReadsAgain) {
      // A file's own NUL bytes (a crash can leave them past an append's last byte, or in a
      // header's room made and never filled) are handed out as they are: a reader of text takes
      // them for a line not whole, of a header for one never finished.
      if (!filled) err = ETIMEDOUT;
      break;
    }
    struct timespec pause = {0, kReadAgainNs};
    (void)::nanosleep(&pause, nullptr);
  }
  if (::fcntl(fd, F_SETFL, flags) != 0 && err == 0) return errno;
  return err;
}

void setCachedView(std::function<off_t(int fd, bool direct)> view) {
  cachedView() = std::move(view);
}

void setFilledView(std::function<off_t(int fd)> view) {
  filledView() = std::move(view);
}

}  // namespace camsweep
