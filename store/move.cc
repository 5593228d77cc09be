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
#include "store/source.h"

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

// Where a move writes: the folder, the name in it, and the path that messages show.
struct Destination {
  const Folder& dir;
  const std::string& base;
  const std::string& dest;
};

// What stands at the destination's name: nothing, or a regular file to be replaced whole
// (`old` then holds its status). The same file as the chunk, a link, a folder or anything
// else fails, before anything is written.
Result<bool> checkDestination(const Destination& to, const std::string& chunk,
                              const struct stat& srcSt, struct stat& old) {
  const std::string& dest = to.dest;
  if (::fstatat(to.dir.fd.get(), to.base.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return fail(fileError("open", dest, errno));
  }
  if (old.st_dev == srcSt.st_dev && old.st_ino == srcSt.st_ino) {
    return fail(errorf("would overwrite original %s", escapeControls(chunk)));
  }
  if (S_ISLNK(old.st_mode)) return fail(fileError("open", dest, ELOOP));
  if (S_ISDIR(old.st_mode)) return fail(fileError("open", dest, EISDIR));
  if (!S_ISREG(old.st_mode)) {
    return fail(errorf("open %s: not a regular file", escapeControls(dest)));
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
  const std::string& dest = to.dest;
  tmp.fd = Fd(createTempFile(to.dir.fd.get(), to.base, O_RDWR | O_NOCTTY, tmp.name));
  if (!tmp.fd.valid()) return fail(fileError("open", dest, errno));
  tmp.dir = &to.dir;
  // Held while the copy is written, so that another move's clean-up leaves it alone.
  (void)::flock(tmp.fd.get(), LOCK_EX | LOCK_NB);  // a file system without locks: no clean-up
                                                   // race to guard against there either
  if (old != nullptr) {
    // The copy that is replaced keeps its owner (where we may give it) and its mode.
    if (::fchown(tmp.fd.get(), old->st_uid, old->st_gid) != 0 && errno != EPERM) {
      return fail(fileError("open", dest, errno));
    }
    if (::fchmod(tmp.fd.get(), old->st_mode & 07777) != 0) {
      return fail(fileError("open", dest, errno));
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

std::string pathInTree(std::string_view path, std::string_view target) {
  return replaceAll(path, "record", target);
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

namespace {

// The error of a move whose destination lies in the recording tree.
Error intoRecording(const std::string& chunk, const ChunkOrigin& from) {
  return errorf("would move %s into the recording tree %s", escapeControls(chunk),
                escapeControls(from.root));
}

// Where a move puts `chunk`: its path with every "record" replaced by `target`, refused where
// that is the chunk itself or lies, by its path, in the recording tree (saved footage there
// would be walked, and deleted, as recordings).
Result<std::string> destinationOf(const std::string& chunk, std::string_view target,
                                  const ChunkOrigin& from) {
  std::string dest = pathInTree(chunk, target);
  if (dest == chunk) return fail(errorf("would overwrite original %s", escapeControls(chunk)));
  if (!from.root.empty() && isWithin(dest, from.root)) return fail(intoRecording(chunk, from));
  return dest;
}

// Fails where the destination's folder lies in the recording tree, decided by the folders
// themselves, so that no link can hide it.
Status outsideRecording(const Folder& folder, const ChunkOrigin& from, const std::string& chunk,
                        const std::string& dest) {
  if (from.rootIno == 0) return {};
  auto within = folderWithin(folder.fd, from.rootDev, from.rootIno, dest);
  if (!within) return fail(within.error());
  if (*within) return fail(intoRecording(chunk, from));
  return {};
}

// The destination's folder made (each new one's entry flushed in its parent), and the move
// announced. A folder that cannot be made shows up when it is opened; its own failure goes into
// the report as a note.
struct Prepared {
  std::string dir, base;
  Status made;
};

Prepared prepare(const std::string& dest, const std::function<void(const std::string&)>& announce) {
  Prepared p{.dir = dirName(dest), .base = baseName(dest), .made = {}};
  p.made = makeDirs(p.dir);
  announce(dest);
  return p;
}

Error withMakeNote(const Prepared& p, Error e) {
  if (!p.made) e = withNote(std::move(e), p.made.error().text);
  return e;
}

}  // namespace

Status moveChunk(const std::string& chunk, std::string_view target, const ChunkOrigin& from) {
  return relocate(chunk, target, from, [&](const std::string& dest) {
    logLine({"moving", chunk, "to", dest});
  });
}

Status relocate(const std::string& chunk, std::string_view target, const ChunkOrigin& from,
                const std::function<void(const std::string&)>& announce) {
  auto destination = destinationOf(chunk, target, from);
  if (!destination) return fail(destination.error());
  const std::string& dest = *destination;

  const Prepared prepared = prepare(dest, announce);
  const std::string& dir = prepared.dir;
  const std::string& base = prepared.base;
  const Status& made = prepared.made;
  auto noted = [&](Error e) { return fail(withMakeNote(prepared, std::move(e))); };

  struct stat srcSt;
  auto src = openSource(chunk, from, srcSt);
  if (!src) return noted(src.error());
  auto folder = openFolderAt(AT_FDCWD, dir, dest);
  if (!folder) return noted(folder.error());
  struct stat old;
  const Destination to{.dir = *folder, .base = base, .dest = dest};
  auto replacing = checkDestination(to, chunk, srcSt, old);
  if (!replacing) return noted(replacing.error());
  if (auto outside = outsideRecording(*folder, from, chunk, dest); !outside) {
    return noted(outside.error());
  }

  // The copy is written under a temporary name and renamed into place once it is whole and on
  // stable storage: a stop or crash in the middle leaves no cut-off file under the final name.
  removeLeftovers(*folder, from.cleaned);
  Temporary tmp;
  if (auto made = createTemporary(to, *replacing ? &old : nullptr, tmp); !made) {
    return noted(made.error());
  }
  if (auto copied = copyAll(*src, chunk, tmp.fd, dest); !copied) return copied;
  if (::fdatasync(tmp.fd.get()) != 0) return fail(fileError("sync", dest, errno));
  if (!unchangedSince(*src, srcSt)) return fail(changedWhileCopied(chunk));
  if (!folderStillNamed(from)) return fail(folderNoLongerWalked(chunk));
  if (auto placed = putInPlace(
          Placing{.dirFd = folder->fd.get(), .tmpName = tmp.name, .base = base, .dest = dest},
          tmp.fd, *replacing ? &old : nullptr, from.keepBoth);
      !placed) {
    return fail(placed.error());
  }
  tmp.release();
  // The chunk is removed only once its copy, and the copy's entry, are on stable storage, so
  // that a power cut or a late write error cannot lose it.
  if (auto entry = syncFolder(folder->fd, folder->readable, tmp.fd, dir); !entry) return entry;
  if (int err = tmp.fd.close(); err != 0) return fail(fileError("close", dest, err));
  // A folder made for the copy whose entry could not be flushed keeps the chunk too.
  if (!made) return fail(made.error());
  // Written to since the check before the rename: the copy in place lacks it, the chunk stays.
  if (!unchangedSince(*src, srcSt)) return fail(changedWhileCopied(chunk));

  return removeJudged(from, chunk, 0);
}

Status relocateLink(const std::string& chunk, std::string_view target, const ChunkOrigin& from,
                    const std::function<void(const std::string&)>& announce) {
  auto destination = destinationOf(chunk, target, from);
  if (!destination) return fail(destination.error());
  const std::string& dest = *destination;
  auto leadsTo = readJudgedLink(from, chunk);
  if (!leadsTo) return fail(leadsTo.error());

  const Prepared prepared = prepare(dest, announce);
  const std::string& dir = prepared.dir;
  const std::string& base = prepared.base;
  const Status& made = prepared.made;
  auto noted = [&](Error e) { return fail(withMakeNote(prepared, std::move(e))); };
  auto folder = openFolderAt(AT_FDCWD, dir, dest);
  if (!folder) return noted(folder.error());
  if (auto outside = outsideRecording(*folder, from, chunk, dest); !outside) {
    return noted(outside.error());
  }
  if (!folderStillNamed(from)) return fail(folderNoLongerWalked(chunk));
  // The same link under a temporary name, then put in place only where nothing stands.
  std::string tmp;
  for (int attempt = 0;; ++attempt) {
    tmp = tempName(base);
    if (::symlinkat(leadsTo->c_str(), folder->fd.get(), tmp.c_str()) == 0) break;
    if (errno != EEXIST || attempt == 100) return noted(fileError("open", dest, errno));
  }
  if (auto placed = putLinkInPlace(
          Placing{.dirFd = folder->fd.get(), .tmpName = tmp, .base = base, .dest = dest},
          from.keepBoth);
      !placed) {
    (void)::unlinkat(folder->fd.get(), tmp.c_str(), 0);  // best effort: the link stays
    return placed;
  }
  // The link is removed only once its copy's entry is on stable storage.
  Fd onIt(::openat(folder->fd.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (auto entry = syncFolder(folder->fd, folder->readable, onIt, dir); !entry) return entry;
  if (!made) return fail(made.error());
  return removeJudged(from, chunk, AT_SYMLINK_NOFOLLOW);
}

}  // namespace camsweep
