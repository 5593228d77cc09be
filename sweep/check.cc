// What a pass checks of a pair before its tools run, and what it judged of the two.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/instant.h"
#include "base/path.h"
#include "store/move.h"
#include "sweep/damaged.h"
#include "sweep/sweep.h"

namespace camsweep {
namespace {

// A pipe would block the tools for good and a device feed them without end: a chunk or
// successor (its status following links) that is neither a regular file nor a folder fails
// before they run. Folders are left to the tools to judge.
Status toolsCanRead(const struct stat& st, const std::string& path) {
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return {};
  return fail(errorf("read %s: not a regular file", escapeControls(path)));
}

// In a confined pass: fails when the entry `name` of the camera folder is a link that leads out
// of the recording tree (or a link at all, where the kernel cannot tell where links lead).
Status staysWithin(int rootFd, int camFd, const std::string& camName, const std::string& name,
                   const std::string& path) {
  struct stat st;
  if (::fstatat(camFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
    return {};
  }
  struct open_how how {};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const std::string rel = camName + "/" + name;
  Fd reached(static_cast<int>(::syscall(SYS_openat2, rootFd, rel.c_str(), &how, sizeof how)));
  // A dangling link is the status read's to report.
  if (reached.valid() || errno == ENOENT) return {};
  return fail(leadsOutError(path));
}

}  // namespace

FileState fileStateOf(const struct stat& st) {
  return FileState{.modified = instantOf(st.st_mtim),
                   .dev = st.st_dev,
                   .ino = st.st_ino,
                   .size = st.st_size,
                   .changed = instantOf(st.st_ctim)};
}

bool sameFile(const struct stat& now, const FileState& judged) {
  const FileState n = fileStateOf(now);
  return n.dev == judged.dev && n.ino == judged.ino && n.size == judged.size &&
         n.modified == judged.modified && n.changed == judged.changed;
}

Result<JudgedPair> checkPair(int rootFd, int camFd, const std::string& camName,
                             const std::string& path, const std::string& successor, bool confined,
                             off_t largest) {
  const std::string name = baseName(path);
  struct stat prev;
  if (::fstatat(camFd, name.c_str(), &prev, 0) != 0) return fail(fileError("stat", path, errno));
  if (auto kind = toolsCanRead(prev, path); !kind) return fail(kind.error());
  if (auto whole = judgedWhole(prev, largest, path); !whole) return fail(whole.error());
  if (confined) {
    if (auto within = staysWithin(rootFd, camFd, camName, name, path); !within) {
      return fail(within.error());
    }
  }
  // The successor's kind where its status can be read; a vanished one is the tools' to report.
  JudgedPair judged{.chunk = fileStateOf(prev), .successor = std::nullopt};
  struct stat next;
  if (::fstatat(camFd, baseName(successor).c_str(), &next, 0) == 0) {
    if (auto kind = toolsCanRead(next, successor); !kind) return fail(kind.error());
    if (auto whole = judgedWhole(next, largest, successor); !whole) return fail(whole.error());
    if (confined) {
      auto within = staysWithin(rootFd, camFd, camName, baseName(successor), successor);
      if (!within) return fail(within.error());
    }
    judged.successor = fileStateOf(next);
  }
  return judged;
}

}  // namespace camsweep
