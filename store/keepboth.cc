#include "store/keepboth.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/path.h"

namespace camsweep {
namespace {

constexpr size_t kCompareBuffer = size_t{64} * 1024;
// The longest name of a folder's entry.
constexpr size_t kNameMax = 255;
// Earlier copies of one name before the search for a free one gives up.
constexpr int kMostEarlier = 100000;

// Reads up to `n` bytes at `at`; fewer only at the end. Error: "read PATH: REASON".
Result<size_t> readAt(const Fd& f, const std::string& path, char* buf, size_t n, off_t at) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(f.get(), buf + got, n - got, at + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(fileError("read", path, errno));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// Whether the copy at the destination holds other bytes than the new copy open as `copy`; `old`
// gets its status. One that cannot be read is taken to differ.
Result<bool> differsFrom(const Placing& to, const Fd& copy, struct stat& old) {
  Fd saved(::openat(to.dirFd, to.base.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!saved.valid()) {
    if (errno == EACCES || errno == EPERM) return true;
    return fail(fileError("open", to.dest, errno));
  }
  if (::fstat(saved.get(), &old) != 0) return fail(fileError("open", to.dest, errno));
  if (!S_ISREG(old.st_mode)) {
    return fail(errorf("open %s: not a regular file", escapeControls(to.dest)));
  }
  auto same = sameContent(copy, to.dest, saved, to.dest);
  if (!same) return fail(same.error());
  return !*same;
}

}  // namespace

Result<bool> sameContent(const Fd& a, const std::string& aPath, const Fd& b,
                         const std::string& bPath) {
  struct stat as, bs;
  if (::fstat(a.get(), &as) != 0) return fail(fileError("read", aPath, errno));
  if (::fstat(b.get(), &bs) != 0) return fail(fileError("read", bPath, errno));
  if (as.st_size != bs.st_size) return false;
  std::unique_ptr<char[]> abuf(new char[kCompareBuffer]);
  std::unique_ptr<char[]> bbuf(new char[kCompareBuffer]);
  for (off_t at = 0;;) {
    auto ag = readAt(a, aPath, abuf.get(), kCompareBuffer, at);
    if (!ag) return fail(ag.error());
    auto bg = readAt(b, bPath, bbuf.get(), kCompareBuffer, at);
    if (!bg) return fail(bg.error());
    if (*ag != *bg || std::memcmp(abuf.get(), bbuf.get(), *ag) != 0) return false;
    if (*ag < kCompareBuffer) return true;
    at += static_cast<off_t>(*ag);
  }
}

std::string earlierName(const std::string& base, int n) {
  const std::string tag = ".earlier-" + std::to_string(n);
  const size_t found = base.rfind('.');
  const size_t dot = found == std::string::npos || found == 0 ? base.size() : found;
  std::string stem = base.substr(0, dot);
  std::string ext = base.substr(dot);
  // Within the longest name a folder takes: the name before the extension gives way first,
  // then the extension's end, so that a chunk of the longest name can have its earlier copy too.
  if (stem.size() + tag.size() + ext.size() > kNameMax) {
    const size_t over = stem.size() + tag.size() + ext.size() - kNameMax;
    const size_t fromStem = std::min(over, stem.size());
    stem.resize(stem.size() - fromStem);
    ext.resize(ext.size() - (over - fromStem));
  }
  return stem + tag + ext;
}

Status putEarlierAside(int dirFd, const std::string& base, const struct stat& old,
                       const std::string& dest, bool& stillThere) {
  stillThere = true;
  bool linkOnly = false;
  for (int n = 1; n <= kMostEarlier; ++n) {
    const std::string aside = earlierName(base, n);
    struct stat st;
    if (::fstatat(dirFd, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // Put aside already, by a move that a crash cut short after its link.
      if (st.st_dev == old.st_dev && st.st_ino == old.st_ino) return {};
      continue;
    }
    if (errno != ENOENT) return fail(fileError("rename", dest, errno));
    if (!linkOnly) {
      if (::renameat2(dirFd, base.c_str(), dirFd, aside.c_str(), RENAME_NOREPLACE) == 0) {
        stillThere = false;
        return {};
      }
      if (errno == EEXIST) continue;
      if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        return fail(fileError("rename", dest, errno));
      }
      // A file system that cannot rename without replacing: a second name, which never
      // replaces either, and the new copy then takes the first name's place.
      linkOnly = true;
    }
    if (::linkat(dirFd, base.c_str(), dirFd, aside.c_str(), 0) == 0) return {};
    if (errno != EEXIST) return fail(fileError("rename", dest, errno));
  }
  return fail(fileError("rename", dest, EEXIST));
}

Status putInPlace(const Placing& to, const Fd& copy, const struct stat* old, bool keepBoth) {
  const int dir = to.dirFd;
  bool free = false;
  if (old != nullptr && keepBoth) {
    struct stat saved = *old;
    auto differs = differsFrom(to, copy, saved);
    if (!differs) return fail(differs.error());
    if (*differs) {
      bool stillThere = true;
      if (auto aside = putEarlierAside(dir, to.base, saved, to.dest, stillThere); !aside) {
        return aside;
      }
      free = !stillThere;
    }
  }
  if (free) {
    // The name was freed for this copy: taken only where nothing stands again.
    if (::renameat2(dir, to.tmpName.c_str(), dir, to.base.c_str(), RENAME_NOREPLACE) == 0) {
      return {};
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
      return fail(fileError("rename", to.dest, errno));
    }
  }
  if (::renameat(dir, to.tmpName.c_str(), dir, to.base.c_str()) != 0) {
    return fail(fileError("rename", to.dest, errno));
  }
  return {};
}

Status putLinkInPlace(const Placing& to, bool keepBoth) {
  const int dir = to.dirFd;
  if (::renameat2(dir, to.tmpName.c_str(), dir, to.base.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  struct stat old;
  if (err == EEXIST && keepBoth &&
      ::fstatat(dir, to.base.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
      (S_ISREG(old.st_mode) || S_ISLNK(old.st_mode))) {
    bool stillThere = true;
    if (auto aside = putEarlierAside(dir, to.base, old, to.dest, stillThere); !aside) return aside;
    // Where the file system could only give the earlier one a second name, the link takes the
    // first one's place; else only where nothing stands again.
    const int placed =
        stillThere ? ::renameat(dir, to.tmpName.c_str(), dir, to.base.c_str())
                   : ::renameat2(dir, to.tmpName.c_str(), dir, to.base.c_str(), RENAME_NOREPLACE);
    if (placed == 0) return {};
    err = errno;
  }
  return fail(fileError(err == EEXIST ? "open" : "rename", to.dest, err));
}

}  // namespace camsweep
