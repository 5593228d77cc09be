#include "store/move.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "base/dir.h"
#include "base/durable.h"
#include "base/log.h"
#include "base/path.h"
#include "base/remove.h"
#include "store/keepboth.h"

namespace camsweep {
namespace {

// Makes the entries of the folder open as `dir` durable: an fsync of the folder, or, for a
// folder that can be written but not read (mode 0333, opened as a path only), a sync of the
// whole file system through `onIt`, a file on it. Error: "sync DIRPATH: REASON".
Status syncFolder(const Fd& dir, bool readable, const Fd& onIt, const std::string& dirPath) {
  if (!readable) {
    if (::syncfs(onIt.get()) != 0) return fail(fileError("sync", dirPath, errno));
    return {};
  }
  if (::fsync(dir.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return fail(fileError("sync", dirPath, errno));
  }
  return {};
}

// A folder opened to work in: for listing and flushing where it can be read, else as a path
// that only serves the *at calls.
struct Folder {
  Fd fd;
  bool readable = false;
};

Result<Folder> openFolderAt(int atFd, const std::string& name, const std::string& shown) {
  Folder f;
  f.fd = Fd(::openat(atFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  f.readable = f.fd.valid();
  if (!f.fd.valid() && errno == EACCES) {
    f.fd = Fd(::openat(atFd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (!f.fd.valid()) return fail(fileError("open", shown, errno));
  return f;
}

// Flushes the folder that holds the entry `dir`, so that a folder just made survives a crash.
Status syncParentOf(const std::string& dir) {
  const std::string parent = dirName(dir);
  auto folder = openFolderAt(AT_FDCWD, parent, parent);
  if (!folder) return fail(folder.error());
  if (folder->readable) return syncFolder(folder->fd, true, folder->fd, parent);
  Fd onIt(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!onIt.valid() || ::syncfs(onIt.get()) != 0) return fail(fileError("sync", parent, errno));
  return {};
}

// Removes the temporaries that a move killed before its rename left in the folder: regular
// files named as tempName makes them, that no running move holds locked. Once per folder in
// `cleaned` (a pass's); a folder that cannot be listed is left as it is.
void removeLeftovers(const Folder& dir, std::set<std::pair<dev_t, ino_t>>* cleaned) {
  if (!dir.readable) return;
  struct stat st;
  if (::fstat(dir.fd.get(), &st) != 0) return;
  if (cleaned != nullptr && !cleaned->insert({st.st_dev, st.st_ino}).second) return;
  Fd list(::openat(dir.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!list.valid()) return;
  std::vector<std::string> found;
  DirReader reader = readDir(std::move(list));
  DirEntry e;
  for (;;) {
    auto more = nextEntry(reader, e);
    if (!more || !*more) break;
    if ((e.type == DT_REG || e.type == DT_UNKNOWN) && isTempName(e.name))
      found.emplace_back(e.name);
  }
  for (const std::string& name : found) {
    Fd f(::openat(dir.fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!f.valid() || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0) continue;
    (void)::unlinkat(dir.fd.get(), name.c_str(), 0);  // gone already, or not ours to remove
  }
}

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

// The chunk opened through the folder the sweep holds: a regular file as it stands there; a
// link followed from there, or, when confined, resolved beneath the root.
Fd openThroughFolder(const ChunkOrigin& from, const std::string& name) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  Fd src(::openat(from.dirFd, name.c_str(), flags | O_NOFOLLOW));
  if (src.valid() || errno != ELOOP || from.noFollow) return src;
  if (from.beneathFd >= 0) return openBeneath(from, name, flags);
  return Fd(::openat(from.dirFd, name.c_str(), flags));
}

// Whether the file `st` is the one the sweep judged (when it says).
bool isJudged(const ChunkOrigin& from, const struct stat& st) {
  return from.ino == 0 || (st.st_dev == from.dev && st.st_ino == from.ino);
}

// The source as opened for the copy: a regular file, never a device or pipe.
Result<Fd> openSource(const std::string& prevF, const ChunkOrigin& from, struct stat& srcSt) {
  const std::string name = from.name.empty() ? prevF : std::string(from.name);
  auto notRegular = [&](const struct stat& st) -> Status {
    if (S_ISDIR(st.st_mode)) return fail(fileError("read", prevF, EISDIR));
    if (!S_ISREG(st.st_mode)) {
      return fail(errorf("read %s: not a regular file", escapeControls(prevF)));
    }
    return {};
  };
  const bool confined = from.beneathFd >= 0 || from.noFollow;
  // Its kind is read before it is opened, so that no device is ever opened, and again once it
  // is.
  if (::fstatat(from.dirFd, name.c_str(), &srcSt, from.noFollow ? AT_SYMLINK_NOFOLLOW : 0) != 0) {
    return fail(fileError("open", prevF, errno));
  }
  if (from.noFollow && S_ISLNK(srcSt.st_mode)) {
    return fail(errorf("read %s: a link", escapeControls(prevF)));
  }
  if (auto kind = notRegular(srcSt); !kind) return fail(kind.error());
  Fd src = openThroughFolder(from, name);
  if (!src.valid()) {
    if (confined && errno == ELOOP) {
      return fail(errorf(from.noFollow ? "read %s: a link"
                                       : "read %s: a link that leads out of the recording tree",
                         escapeControls(prevF)));
    }
    return fail(fileError("open", prevF, errno));
  }
  if (::fstat(src.get(), &srcSt) != 0) return fail(fileError("read", prevF, errno));
  if (auto kind = notRegular(srcSt); !kind) return fail(kind.error());
  if (!isJudged(from, srcSt)) return fail(notTheFileTested("read", prevF));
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
Status removeJudged(const ChunkOrigin& from, const std::string& prevF, int flags) {
  const std::string name = from.name.empty() ? prevF : std::string(from.name);
  struct stat now;
  if (from.ino != 0 &&
      (::fstatat(from.dirFd, name.c_str(), &now, flags) != 0 || !isJudged(from, now))) {
    return fail(notTheFileTested("remove", prevF));
  }
  return removeAt(from.dirFd, name, prevF);
}

// What the link `prevF` says, read from the link itself, which must be the one judged before
// and after. Errors: "read PREVF: not a link", "read PREVF: not the file tested".
Result<std::string> readJudgedLink(const ChunkOrigin& from, const std::string& prevF) {
  const std::string name = from.name.empty() ? prevF : std::string(from.name);
  auto judged = [&] {
    struct stat st;
    return from.ino == 0 || (::fstatat(from.dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                             isJudged(from, st));
  };
  if (!judged()) return fail(notTheFileTested("read", prevF));
  std::string leadsTo(4096, '\0');
  const ssize_t n = ::readlinkat(from.dirFd, name.c_str(), leadsTo.data(), leadsTo.size());
  if (n < 0) {
    if (errno == EINVAL) return fail(errorf("read %s: not a link", escapeControls(prevF)));
    return fail(fileError("read", prevF, errno));
  }
  leadsTo.resize(static_cast<size_t>(n));
  if (!judged()) return fail(notTheFileTested("read", prevF));
  return leadsTo;
}

// Where a move writes: the folder, the name in it, and the path that messages show.
struct Destination {
  const Folder& dir;
  const std::string& base;
  const std::string& gName;
};

// What stands at the destination's name: nothing, or a regular file to be replaced whole
// (`old` then holds its status). The same file as the chunk, a link, a folder or anything
// else fails, before anything is written.
Result<bool> checkDestination(const Destination& to, const std::string& prevF,
                              const struct stat& srcSt, struct stat& old) {
  const std::string& gName = to.gName;
  if (::fstatat(to.dir.fd.get(), to.base.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return fail(fileError("open", gName, errno));
  }
  if (old.st_dev == srcSt.st_dev && old.st_ino == srcSt.st_ino) {
    return fail(errorf("would overwrite original %s", escapeControls(prevF)));
  }
  if (S_ISLNK(old.st_mode)) return fail(fileError("open", gName, ELOOP));
  if (S_ISDIR(old.st_mode)) return fail(fileError("open", gName, EISDIR));
  if (!S_ISREG(old.st_mode)) {
    return fail(errorf("open %s: not a regular file", escapeControls(gName)));
  }
  return true;
}

// A temporary file in `dir`, removed again unless release() is called once it has been
// renamed into place.
struct Temporary {
  const Folder* dir = nullptr;
  std::string name;
  Fd fd;
  Temporary() = default;
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary() {
    if (dir != nullptr) (void)::unlinkat(dir->fd.get(), name.c_str(), 0);  // best effort
  }
  void release() { dir = nullptr; }
};

Status createTemporary(const Destination& to, const struct stat* old, Temporary& tmp) {
  const std::string& gName = to.gName;
  tmp.fd = Fd(createTempFile(to.dir.fd.get(), to.base, O_RDWR | O_NOCTTY, tmp.name));
  if (!tmp.fd.valid()) return fail(fileError("open", gName, errno));
  tmp.dir = &to.dir;
  // Held while the copy is written, so that another move's clean-up leaves it alone.
  (void)::flock(tmp.fd.get(), LOCK_EX | LOCK_NB);  // a file system without locks: no clean-up
                                                   // race to guard against there either
  if (old != nullptr) {
    // The copy that is replaced keeps its owner (where we may give it) and its mode.
    if (::fchown(tmp.fd.get(), old->st_uid, old->st_gid) != 0 && errno != EPERM) {
      return fail(fileError("open", gName, errno));
    }
    if (::fchmod(tmp.fd.get(), old->st_mode & 07777) != 0) {
      return fail(fileError("open", gName, errno));
    }
  }
  return {};
}

}  // namespace

Result<bool> folderWithin(const Fd& dir, dev_t dev, ino_t ino, const std::string& shown) {
  Fd cur(::openat(dir.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur.valid()) return fail(fileError("open", shown, errno));
  struct stat st;
  if (::fstat(cur.get(), &st) != 0) return fail(fileError("open", shown, errno));
  for (;;) {
    if (st.st_dev == dev && st.st_ino == ino) return true;
    Fd up(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat upSt;
    if (!up.valid() || ::fstat(up.get(), &upSt) != 0) return fail(fileError("open", shown, errno));
    // The top of the file-system tree is its own parent.
    if (upSt.st_dev == st.st_dev && upSt.st_ino == st.st_ino) return false;
    cur = std::move(up);
    st = upSt;
  }
}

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
  // The new folder's entry in its parent must outlive a crash before anything is moved in.
  return syncParentOf(dir);
}

Status moveChunk(const std::string& prevF, std::string_view target, const ChunkOrigin& from) {
  return relocate(prevF, target, from, [&](const std::string& gName) {
    logLine({"moving", prevF, "to", gName});
  });
}

Status relocate(const std::string& prevF, std::string_view target, const ChunkOrigin& from,
                const std::function<void(const std::string&)>& announce,
                const std::function<bool()>& keepGoing) {
  std::string gName = replaceAll(prevF, "record", target);
  if (gName == prevF) return fail(errorf("would overwrite original %s", escapeControls(prevF)));
  auto intoRecording = [&] {
    return fail(errorf("would move %s into the recording tree %s", escapeControls(prevF),
                       escapeControls(from.root)));
  };
  // Saved footage inside the recording tree would be walked, and deleted, as recordings.
  if (!from.root.empty() && isWithin(gName, from.root)) return intoRecording();

  const std::string dir = dirName(gName);
  const std::string base = baseName(gName);
  // A folder that cannot be made shows up when it is opened; its own failure goes into the
  // report as a note.
  const Status made = makeDirs(dir);
  auto noted = [&](Error e) {
    if (!made) e = withNote(std::move(e), made.error().text);
    return fail(std::move(e));
  };
  announce(gName);

  struct stat srcSt;
  auto src = openSource(prevF, from, srcSt);
  if (!src) return noted(src.error());
  auto folder = openFolderAt(AT_FDCWD, dir, gName);
  if (!folder) return noted(folder.error());
  struct stat old;
  const Destination to{.dir = *folder, .base = base, .gName = gName};
  auto replacing = checkDestination(to, prevF, srcSt, old);
  if (!replacing) return noted(replacing.error());
  if (from.rootIno != 0) {
    auto within = folderWithin(folder->fd, from.rootDev, from.rootIno, gName);
    if (!within) return noted(within.error());
    if (*within) return intoRecording();
  }

  // The copy is written under a temporary name and renamed into place once it is whole and on
  // stable storage: a stop or crash in the middle leaves no cut-off file under the final name.
  removeLeftovers(*folder, from.cleaned);
  Temporary tmp;
  if (auto made = createTemporary(to, *replacing ? &old : nullptr, tmp); !made) {
    return noted(made.error());
  }
  if (auto copied = copyAllAsked(*src, prevF, tmp.fd, gName, keepGoing); !copied) return copied;
  if (::fdatasync(tmp.fd.get()) != 0) return fail(fileError("sync", gName, errno));
  if (!unchangedSince(*src, srcSt)) return fail(changedWhileCopied(prevF));
  if (!folderStillNamed(from)) return fail(folderNoLongerWalked(prevF));
  if (auto placed = putInPlace(
          Placing{.dirFd = folder->fd.get(), .tmpName = tmp.name, .base = base, .gName = gName},
          tmp.fd, *replacing ? &old : nullptr, from.keepBoth);
      !placed) {
    return fail(placed.error());
  }
  tmp.release();
  // The chunk is removed only once its copy, and the copy's entry, are on stable storage, so
  // that a power cut or a late write error cannot lose it.
  if (auto entry = syncFolder(folder->fd, folder->readable, tmp.fd, dir); !entry) return entry;
  if (int err = tmp.fd.close(); err != 0) return fail(fileError("close", gName, err));
  // A folder made for the copy whose entry could not be flushed keeps the chunk too.
  if (!made) return fail(made.error());
  // Written to since the check before the rename: the copy in place lacks it, the chunk stays.
  if (!unchangedSince(*src, srcSt)) return fail(changedWhileCopied(prevF));

  return removeJudged(from, prevF, 0);
}

Status relocateLink(const std::string& prevF, std::string_view target, const ChunkOrigin& from,
                    const std::function<void(const std::string&)>& announce) {
  std::string gName = replaceAll(prevF, "record", target);
  if (gName == prevF) return fail(errorf("would overwrite original %s", escapeControls(prevF)));
  auto intoRecording = [&] {
    return fail(errorf("would move %s into the recording tree %s", escapeControls(prevF),
                       escapeControls(from.root)));
  };
  if (!from.root.empty() && isWithin(gName, from.root)) return intoRecording();
  auto leadsTo = readJudgedLink(from, prevF);
  if (!leadsTo) return fail(leadsTo.error());

  const std::string dir = dirName(gName);
  const std::string base = baseName(gName);
  const Status made = makeDirs(dir);
  auto noted = [&](Error e) {
    if (!made) e = withNote(std::move(e), made.error().text);
    return fail(std::move(e));
  };
  announce(gName);
  auto folder = openFolderAt(AT_FDCWD, dir, gName);
  if (!folder) return noted(folder.error());
  if (from.rootIno != 0) {
    auto within = folderWithin(folder->fd, from.rootDev, from.rootIno, gName);
    if (!within) return noted(within.error());
    if (*within) return intoRecording();
  }
  if (!folderStillNamed(from)) return fail(folderNoLongerWalked(prevF));
  // The same link under a temporary name, then put in place only where nothing stands.
  std::string tmp;
  for (int attempt = 0;; ++attempt) {
    tmp = tempName(base);
    if (::symlinkat(leadsTo->c_str(), folder->fd.get(), tmp.c_str()) == 0) break;
    if (errno != EEXIST || attempt == 100) return noted(fileError("open", gName, errno));
  }
  if (auto placed = putLinkInPlace(
          Placing{.dirFd = folder->fd.get(), .tmpName = tmp, .base = base, .gName = gName},
          from.keepBoth);
      !placed) {
    (void)::unlinkat(folder->fd.get(), tmp.c_str(), 0);  // best effort: the link stays
    return placed;
  }
  // The link is removed only once its copy's entry is on stable storage.
  Fd onIt(::openat(folder->fd.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (auto entry = syncFolder(folder->fd, folder->readable, onIt, dir); !entry) return entry;
  if (!made) return fail(made.error());
  return removeJudged(from, prevF, AT_SYMLINK_NOFOLLOW);
}

}  // namespace camsweep
