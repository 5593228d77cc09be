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

// Makes the destination's entry in `dir` durable: an fsync of the folder, or, for a folder
// that can be written but not read (mode 0333), a sync of the whole file system it is on.
Status syncEntry(const Fd& dst, const std::string& dir) {
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.valid()) {
    if (errno != EACCES) return fail(fileError("open", dir, errno));
    if (::syncfs(dst.get()) != 0) return fail(fileError("sync", dir, errno));
    return {};
  }
  if (::fsync(dirFd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return fail(fileError("sync", dir, errno));
  }
  return {};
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

Status moveChunk(const std::string& prevF, std::string_view target, const ChunkOrigin& from) {
  std::string gName = replaceAll(prevF, "record", target);
  if (gName == prevF) return fail(errorf("would overwrite original %s", prevF));
  // Saved footage inside the recording tree would be walked, and deleted, as recordings.
  if (!from.root.empty() && isWithin(gName, from.root)) {
    return fail(errorf("would move %s into the recording tree %s", prevF, from.root));
  }

  std::string dir = dirName(gName);
  // A directory that cannot be made shows up when the destination is opened.
  (void)makeDirs(dir);
  logLine({"moving", prevF, "to", gName});

  // The source must be a regular file: a pipe would block the open or the copy for good, and
  // a device such as /dev/zero would be copied without end. Its kind is read before it is
  // opened, so that no device is ever opened, and again once it is.
  const std::string name = from.name.empty() ? prevF : std::string(from.name);
  auto notRegular = [&](const struct stat& st) -> Status {
    if (S_ISDIR(st.st_mode)) return fail(fileError("read", prevF, EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(errorf("read %s: not a regular file", prevF));
    return {};
  };
  struct stat srcSt;
  if (::fstatat(from.dirFd, name.c_str(), &srcSt, 0) != 0) {
    return fail(fileError("open", prevF, errno));
  }
  if (auto kind = notRegular(srcSt); !kind) return kind;
  Fd src(::openat(from.dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!src.valid()) return fail(fileError("open", prevF, errno));
  if (::fstat(src.get(), &srcSt) != 0) return fail(fileError("read", prevF, errno));
  if (auto kind = notRegular(srcSt); !kind) return kind;

  // Opened without truncating, and without following a link at its last element, so that it
  // can be compared with the chunk before anything is written.
  Fd dst(::open(gName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                0666));
  if (!dst.valid()) return fail(fileError("open", gName, errno));
  struct stat dstSt;
  if (::fstat(dst.get(), &dstSt) != 0) return fail(fileError("open", gName, errno));
  if (dstSt.st_dev == srcSt.st_dev && dstSt.st_ino == srcSt.st_ino) {
    return fail(errorf("would overwrite original %s", prevF));
  }
  if (!S_ISREG(dstSt.st_mode)) return fail(errorf("open %s: not a regular file", gName));
  if (dstSt.st_size != 0 && ::ftruncate(dst.get(), 0) != 0) {
    return fail(fileError("open", gName, errno));
  }

  auto copied = copyAll(src, prevF, dst, gName);
  if (!copied) return copied;

  // The chunk is removed only once its copy is on stable storage, so that a power cut or a
  // late write error cannot lose it.
  if (::fdatasync(dst.get()) != 0) return fail(fileError("sync", gName, errno));
  auto entry = syncEntry(dst, dir);
  if (!entry) return entry;
  if (int err = dst.close(); err != 0) return fail(fileError("close", gName, err));

  return removeAt(from.dirFd, name, prevF);
}

}  // namespace camsweep
