#include "store/move.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/log.h"
#include "base/path.h"
#include "base/remove.h"

namespace camsweep {
namespace {

constexpr size_t kCopyBuffer = 256 * 1024;
constexpr size_t kKernelChunk = 64 * 1024 * 1024;

// The read/write loop, for where the kernel will not copy between the two files.
Status copyByBuffer(const Fd& src, const std::string& srcPath, const Fd& dst,
                    const std::string& dstPath) {
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  for (;;) {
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

}  // namespace

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (;;) {
    size_t i = s.find(from);
    if (i == std::string_view::npos) break;
    out.append(s.substr(0, i)).append(to);
    s.remove_prefix(i + from.size());
  }
  out.append(s);
  return out;
}

Status makeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(fileError("mkdir", dir, ENOTDIR));
  }
  std::string parent = dirName(dir);
  if (parent != dir && parent != "." && parent != "/") {
    auto made = makeDirs(parent);
    if (!made) return made;
  }
  if (::mkdir(dir.c_str(), 0777) != 0) {
    int err = errno;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(fileError("mkdir", dir, err));
  }
  return {};
}

Status copyAll(const Fd& src, const std::string& srcPath, const Fd& dst,
               const std::string& dstPath) {
  struct stat st;
  bool kernel = ::fstat(src.get(), &st) == 0 && S_ISREG(st.st_mode);
  bool first = true;
  while (kernel) {
    ssize_t n = ::copy_file_range(src.get(), nullptr, dst.get(), nullptr, kKernelChunk, 0);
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
  return copyByBuffer(src, srcPath, dst, dstPath);
}

Status moveChunk(const std::string& prevF, std::string_view target) {
  std::string gName = replaceAll(prevF, "record", target);
  if (gName == prevF) return fail(errorf("would overwrite original %s", prevF));

  std::string dir = dirName(gName);
  // A directory that cannot be made shows up when the destination is opened.
  (void)makeDirs(dir);
  logLine({"moving", prevF, "to", gName});

  Fd src(::open(prevF.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src.valid()) return fail(fileError("open", prevF, errno));
  Fd dst(::open(gName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!dst.valid()) return fail(fileError("open", gName, errno));

  auto copied = copyAll(src, prevF, dst, gName);
  if (!copied) return copied;

  // The chunk is removed only once its copy is on stable storage, so that a power cut or a
  // late write error cannot lose it.
  if (::fdatasync(dst.get()) != 0) return fail(fileError("sync", gName, errno));
  if (int err = dst.close(); err != 0) return fail(fileError("close", gName, err));
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.valid()) return fail(fileError("open", dir, errno));
  if (::fsync(dirFd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return fail(fileError("sync", dir, errno));
  }
  dirFd.reset();

  return removePath(prevF);
}

}  // namespace camsweep
