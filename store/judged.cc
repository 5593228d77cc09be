// The chunk the sweep judged: opened through the folder it holds, checked by identity before
// its copy and its removal, and the findings that a chunk, or its camera folder, is no longer
// the one judged.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/dir.h"
#include "base/path.h"
#include "base/remove.h"
#include "store/move.h"
#include "store/source.h"

namespace camsweep {

bool isNotJudged(const Error& e) {
  return isErrno(e, ESTALE);
}

Error notTheFileTested(std::string_view op, const std::string& chunk) {
  Error e = fileError(op, chunk, ESTALE);
  e.text = std::string(op) + " " + escapeControls(chunk) + ": not the file tested";
  return e;
}

Error folderNoLongerWalked(const std::string& chunk) {
  Error e = fileError("move", chunk, ESTALE);
  e.text = "move " + escapeControls(chunk) + ": the camera folder is no longer the one walked";
  return e;
}

Error leadsOutError(const std::string& path) {
  Error e = errorf("read %s: a link that leads out of the recording tree", escapeControls(path));
  e.kind = ErrorKind::leadsOut;
  e.path = path;
  return e;
}

Error changedWhileCopied(const std::string& chunk) {
  Error e = fileError("move", chunk, ESTALE);
  e.text = "move " + escapeControls(chunk) + ": written to while it was copied";
  return e;
}

namespace {

// The chunk opened through the folder the sweep holds: a regular file as it stands there; a
// link followed from there, or, when confined, resolved beneath the root.
Fd openThroughFolder(const ChunkOrigin& from, const std::string& name) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  Fd src(::openat(from.dirFd, name.c_str(), flags | O_NOFOLLOW));
  if (src.valid() || errno != ELOOP || from.noFollow) return src;
  if (from.beneathFd >= 0) return openBeneath(from, name, flags);
  return Fd(::openat(from.dirFd, name.c_str(), flags));
}

}  // namespace

// The chunk opened through the recording tree's root, never through a link that leads out of
// it; where the kernel cannot resolve beneath a folder (before Linux 5.6, or a filter that
// refuses openat2), not through any link.
Fd openBeneath(const ChunkOrigin& from, const std::string& name, int flags) {
  struct open_how how {};
  how.flags = static_cast<unsigned long long>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const std::string rel(from.beneathPath);
  Fd fd(static_cast<int>(::syscall(SYS_openat2, from.beneathFd, rel.c_str(), &how, sizeof how)));
  if (fd.valid() || (errno != ENOSYS && errno != EPERM && errno != E2BIG)) {
    if (!fd.valid() && errno == EXDEV) errno = ELOOP;
    return fd;
  }
  return Fd(::openat(from.dirFd, name.c_str(), flags | O_NOFOLLOW));
}

// Whether the file `st` is the one the sweep judged (when it says).
bool isJudged(const ChunkOrigin& from, const struct stat& st) {
  return from.ino == 0 || (st.st_dev == from.dev && st.st_ino == from.ino);
}

// The source as opened for the copy: a regular file, never a device or pipe.
Result<Fd> openSource(const std::string& chunk, const ChunkOrigin& from, struct stat& srcSt) {
  const std::string name = from.name.empty() ? chunk : std::string(from.name);
  auto notRegular = [&](const struct stat& st) -> Status {
    if (S_ISDIR(st.st_mode)) return fail(fileError("read", chunk, EISDIR));
    if (!S_ISREG(st.st_mode)) {
      return fail(errorf("read %s: not a regular file", escapeControls(chunk)));
    }
    return {};
  };
  const bool confined = from.beneathFd >= 0 || from.noFollow;
  // Its kind is read before it is opened, so that no device is ever opened, and again once it
  // is.
  if (::fstatat(from.dirFd, name.c_str(), &srcSt, from.noFollow ? AT_SYMLINK_NOFOLLOW : 0) != 0) {
    return fail(fileError("open", chunk, errno));
  }
  if (from.noFollow && S_ISLNK(srcSt.st_mode)) {
    return fail(errorf("read %s: a link", escapeControls(chunk)));
  }
  if (auto kind = notRegular(srcSt); !kind) return fail(kind.error());
  Fd src = openThroughFolder(from, name);
  if (!src.valid()) {
    if (confined && errno == ELOOP) {
      if (from.noFollow) return fail(errorf("read %s: a link", escapeControls(chunk)));
      return fail(leadsOutError(chunk));
    }
    return fail(fileError("open", chunk, errno));
  }
  if (::fstat(src.get(), &srcSt) != 0) return fail(fileError("read", chunk, errno));
  if (auto kind = notRegular(srcSt); !kind) return fail(kind.error());
  if (!isJudged(from, srcSt)) return fail(notTheFileTested("read", chunk));
  return src;
}

// Whether the chunk open as `src` has the length, modification and change times it had when it
// was opened (`opened`): nothing was written to it meanwhile (the change time, which no one can
// set, moves also where its modification time is set back), so that the copy holds all of it.
bool unchangedSince(const Fd& src, const struct stat& opened) {
  struct stat now;
  auto same = [](const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  return ::fstat(src.get(), &now) == 0 && now.st_size == opened.st_size &&
         same(now.st_mtim, opened.st_mtim) && same(now.st_ctim, opened.st_ctim);
}

// Whether the chunk's folder still has its name in its parent, when the sweep asks for that.
bool folderStillNamed(const ChunkOrigin& from) {
  return from.camParentFd < 0 ||
         stillNamed(from.camParentFd, std::string(from.camName), from.dirFd);
}

// Removes the chunk once its copy is in place, unless another file was put at its name
// meanwhile (`flags` 0: its status following a link, as the sweep judged it; or
// AT_SYMLINK_NOFOLLOW for a link moved as itself): that one is not the one copied, and stays.
Status removeJudged(const ChunkOrigin& from, const std::string& chunk, int flags) {
  const std::string name = from.name.empty() ? chunk : std::string(from.name);
  struct stat now;
  if (from.ino != 0 &&
      (::fstatat(from.dirFd, name.c_str(), &now, flags) != 0 || !isJudged(from, now))) {
    return fail(notTheFileTested("remove", chunk));
  }
  return removeAt(from.dirFd, name, chunk);
}

// What the link `chunk` says, read from the link itself, which must be the one judged before
// and after. Errors: "read CHUNK: not a link", "read CHUNK: not the file tested".
Result<std::string> readJudgedLink(const ChunkOrigin& from, const std::string& chunk) {
  const std::string name = from.name.empty() ? chunk : std::string(from.name);
  auto judged = [&] {
    struct stat st;
    return from.ino == 0 || (::fstatat(from.dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                             isJudged(from, st));
  };
  if (!judged()) return fail(notTheFileTested("read", chunk));
  std::string leadsTo(4096, '\0');
  const ssize_t n = ::readlinkat(from.dirFd, name.c_str(), leadsTo.data(), leadsTo.size());
  if (n < 0) {
    if (errno == EINVAL) return fail(errorf("read %s: not a link", escapeControls(chunk)));
    return fail(fileError("read", chunk, errno));
  }
  leadsTo.resize(static_cast<size_t>(n));
  if (!judged()) return fail(notTheFileTested("read", chunk));
  return leadsTo;
}

}  // namespace camsweep
