// The copy of a chunk's bytes: in the kernel where it can, through a bounded buffer where it
// cannot, and, for a file with holes, only its data, the holes left as holes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/path.h"
#include "store/move.h"
#include "store/seams.h"

namespace camsweep {
namespace {

// The tests' gate (store/seams.h); empty in the product.
std::function<bool()>& copyGate() {
  static std::function<bool()> gate;
  return gate;
}

constexpr size_t kCopyBuffer = size_t{256} * 1024;
constexpr size_t kKernelChunk = size_t{64} * 1024 * 1024;
constexpr size_t kAskedChunk = size_t{4} * 1024 * 1024;

Error stopped(const std::string& srcPath) {
  return errorf("copy %s: stopped", escapeControls(srcPath));
}

// The read/write loop, for where the kernel will not copy between the two files.
Status copyByBuffer(const Fd& src, const std::string& srcPath, const Fd& dst,
                    const std::string& dstPath, const std::function<bool()>& keepGoing) {
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  for (;;) {
    if (keepGoing && !keepGoing()) return fail(stopped(srcPath));
    ssize_t got = ::read(src.get(), buf.get(), kCopyBuffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(fileError("read", srcPath, errno));
    }
    if (got == 0) return {};
    size_t off = 0;
    while (off < static_cast<size_t>(got)) {
      ssize_t put = ::write(dst.get(), buf.get() + off, static_cast<size_t>(got) - off);
      if (put < 0) {
        if (errno == EINTR) continue;
        return fail(fileError("write", dstPath, errno));
      }
      off += static_cast<size_t>(put);
    }
  }
}

// Writes `n` bytes of `buf` at `at`. Error: "write DSTPATH: REASON".
Status writeAllAt(const Fd& dst, const std::string& dstPath, const char* buf, size_t n, off_t at) {
  for (size_t off = 0; off < n;) {
    ssize_t put = ::pwrite(dst.get(), buf + off, n - off, at + static_cast<off_t>(off));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return fail(fileError("write", dstPath, errno));
    off += static_cast<size_t>(put);
  }
  return {};
}

// The bytes from `from` to `to` of the source through a bounded buffer, written at the same
// place less `base` in the destination.
Status copyRangeByBuffer(const Fd& src, const std::string& srcPath, const Fd& dst,
                         const std::string& dstPath, off_t from, off_t to, off_t base,
                         const std::function<bool()>& keepGoing) {
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  while (from < to) {
    if (keepGoing && !keepGoing()) return fail(stopped(srcPath));
    const size_t want = static_cast<size_t>(std::min<off_t>(to - from, kCopyBuffer));
    ssize_t got = ::pread(src.get(), buf.get(), want, from);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(fileError("read", srcPath, errno));
    if (got == 0) return {};  // cut short meanwhile: the length set at the end says the rest
    auto put = writeAllAt(dst, dstPath, buf.get(), static_cast<size_t>(got), from - base);
    if (!put) return put;
    from += got;
  }
  return {};
}

// The same in the kernel where it will copy between the two files, the buffer taking over
// where it refuses or fails, to name the side that really fails.
Status copyExtent(const Fd& src, const std::string& srcPath, const Fd& dst,
                  const std::string& dstPath, off_t from, off_t to, off_t base,
                  const std::function<bool()>& keepGoing) {
  const off_t piece = static_cast<off_t>(keepGoing ? kAskedChunk : kKernelChunk);
  while (from < to) {
    if (keepGoing && !keepGoing()) return fail(stopped(srcPath));
    off_t in = from, out = from - base;
    ssize_t n = ::copy_file_range(src.get(), &in, dst.get(), &out,
                                  static_cast<size_t>(std::min(to - from, piece)), 0);
    if (n > 0) {
      from += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return copyRangeByBuffer(src, srcPath, dst, dstPath, from, to, base, keepGoing);
  }
  return {};
}

// A file with holes: its data extents (SEEK_DATA, SEEK_HOLE) copied from its current offset,
// the destination then cut to the source's length, so that the holes stay holes and a file of
// a few blocks and a huge length takes a few blocks in the movement tree too. False when the
// file system cannot tell where the data lies, before anything is written.
Result<bool> copySparse(const Fd& src, const std::string& srcPath, const Fd& dst,
                        const std::string& dstPath, const struct stat& st,
                        const std::function<bool()>& keepGoing) {
  const off_t base = ::lseek(src.get(), 0, SEEK_CUR);
  if (base < 0) return false;
  off_t at = base;
  while (at < st.st_size) {
    const off_t data = ::lseek(src.get(), at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // holes to the end
    if (data < 0) {
      if (at == base) return false;
      return fail(fileError("read", srcPath, errno));
    }
    off_t hole = ::lseek(src.get(), data, SEEK_HOLE);
    if (hole < 0) return fail(fileError("read", srcPath, errno));
    hole = std::min(hole, st.st_size);
    auto copied = copyExtent(src, srcPath, dst, dstPath, data, hole, base, keepGoing);
    if (!copied) return fail(copied.error());
    at = hole;
  }
  const off_t length = std::max<off_t>(st.st_size - base, 0);
  if (::ftruncate(dst.get(), length) != 0) return fail(fileError("write", dstPath, errno));
  if (::lseek(dst.get(), length, SEEK_SET) < 0) return fail(fileError("write", dstPath, errno));
  return true;
}

}  // namespace

void setCopyGate(std::function<bool()> keepGoing) {
  copyGate() = std::move(keepGoing);
}

Status copyAll(const Fd& src, const std::string& srcPath, const Fd& dst,
               const std::string& dstPath) {
  const std::function<bool()>& keepGoing = copyGate();
  struct stat st;
  bool kernel = ::fstat(src.get(), &st) == 0 && S_ISREG(st.st_mode);
  // Fewer blocks than its length asks: a file with holes, copied as one.
  if (kernel && st.st_blocks * 512 < st.st_size) {
    auto sparse = copySparse(src, srcPath, dst, dstPath, st, keepGoing);
    if (!sparse) return fail(sparse.error());
    if (*sparse) return {};
  }
  bool first = true;
  // Asked between pieces: small enough that the gate is asked often.
  const size_t piece = keepGoing ? kAskedChunk : kKernelChunk;
  while (kernel) {
    if (keepGoing && !keepGoing()) return fail(stopped(srcPath));
    ssize_t n = ::copy_file_range(src.get(), nullptr, dst.get(), nullptr, piece, 0);
    if (n > 0) {
      first = false;
      continue;
    }
    if (n == 0) {
      // A file system may report an empty copy for a file that is not empty (pseudo files):
      // let the read loop make sure the end has been reached.
      if (first && st.st_size > 0) break;
      return {};
    }
    if (errno == EINTR) continue;
    // Refused (EXDEV, EINVAL, ENOSYS, EOPNOTSUPP...) or failed: the read/write loop goes on
    // from where the kernel stopped and names the side that really fails.
    break;
  }
  return copyByBuffer(src, srcPath, dst, dstPath, keepGoing);
}

}  // namespace camsweep
