/*
 * Replaces a file's content so that a reader of its path finds either the old content or the new,
 * not a part. replaceFile writes a temporary file beside the target, syncs it, renames it over the
 * target and then syncs the folder. The temporary name has a fixed shape, which tempName builds
 * and isTempName recognises.
 */
#include "base/durable.h"

#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>

#include "base/clock.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/path.h"

namespace camsweep {
namespace {

constexpr std::string_view kTempMark = ".camsweep-";
constexpr size_t kTempRandom = 6;
constexpr size_t kNameMax = 255;

}  // namespace

std::string tempName(std::string_view name) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[kTempRandom];
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // No entropy yet (early boot): the clock and the process, which O_EXCL makes enough.
    const struct timespec ts = realTime();
    uint64_t v = static_cast<uint64_t>(ts.tv_nsec) * 0x9e3779b97f4a7c15ULL ^
                 static_cast<uint64_t>(::getpid());
    // Each step drops the lowest eight bits first, so the six bytes are bits 8 to 55 of v.
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(v >>= 8);
  }
  // 255 - 1 - 10 - 6 leaves 238 bytes for the name: one of 250 bytes loses its last 12, and the
  // result is exactly 255 long.
  const size_t keep = kNameMax - 1 - kTempMark.size() - kTempRandom;
  std::string out = ".";
  out.append(name.substr(0, keep)).append(kTempMark);
  for (unsigned char b : bytes) out += kChars[b % (sizeof kChars - 1)];
  return out;
}

bool isTempName(std::string_view n) {
  // The shortest match has 17 bytes, the dot, mark and letters around an empty name; this also
  // keeps the subtraction below from wrapping.
  if (n.size() < 1 + kTempMark.size() + kTempRandom || n[0] != '.') return false;
  std::string_view tail = n.substr(n.size() - kTempRandom - kTempMark.size());
  if (tail.substr(0, kTempMark.size()) != kTempMark) return false;
  for (char c : tail.substr(kTempMark.size())) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

int createTempFile(int dirFd, std::string_view name, int flags, std::string& tmp) {
  // A name taken already is tried again with other letters, a bounded number of times.
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = tempName(name);
    int fd = ::openat(dirFd, tmp.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  // Here errno is still EEXIST from the last attempt, which the caller reports.
  return -1;
}

Status replaceFile(const std::string& path, std::string_view content) {
  const std::string dir = dirName(path);
  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return fail(fileError("open", path, errno));
  std::string tmp;
  Fd out(createTempFile(folder.get(), baseName(path), O_WRONLY, tmp));
  if (!out.valid()) return fail(fileError("open", path, errno));
  // The error number comes in by value, taken before unlinkat can change errno.
  auto failed = [&](std::string_view op, int err) {
    (void)::unlinkat(folder.get(), tmp.c_str(), 0);  // best effort: the old file stands
    return fail(fileError(op, path, err));
  };
  if (!writeAll(out.get(), content)) return failed("write", errno);
  // The data must reach the disk before the rename, or a crash could leave the path naming an
  // incomplete file.
  if (::fdatasync(out.get()) != 0) return failed("sync", errno);
  if (int err = out.close(); err != 0) return failed("write", err);
  if (::renameat(folder.get(), tmp.c_str(), folder.get(), baseName(path).c_str()) != 0) {
    return failed("rename", errno);
  }
  // Makes the rename itself last through a crash. EINVAL and ENOTSUP come from file systems that
  // cannot sync a folder and are let pass; after other errors the new content is already in place.
  if (::fsync(folder.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return fail(fileError("sync", dir, errno));
  }
  return {};
}

}  // namespace camsweep
