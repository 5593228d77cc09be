/*
 * Decides whether a file that keeps failing may be moved away, but moves nothing itself. One check
 * times an unchanged failure through a watch the caller keeps between passes; the other reads the
 * folder afresh for a newer chunk. In doubt, both answer so that the file stays.
 */
#include "loop/setaside.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/dir.h"
#include "base/path.h"
#include "sweep/sweep.h"

namespace camsweep {

bool dueForSetAside(SetAsideWatch& w, const Unreadable& u, double now, double after) {
  // The entry itself: a link is judged by the link, never by where it leads.
  struct stat st;
  if (::lstat(u.path.c_str(), &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))) {
    // Forgetting the wait makes a file that vanishes and returns start over.
    w = SetAsideWatch{};
    return false;
  }
  const bool same = w.path == u.path && w.reason == u.reason && w.size == st.st_size &&
                    w.mtime.tv_sec == st.st_mtim.tv_sec && w.mtime.tv_nsec == st.st_mtim.tv_nsec;
  if (!same) {
    // With `after` 120, a change first seen at 130 makes the file due from 250.
    w = SetAsideWatch{
        .path = u.path, .reason = u.reason, .since = now, .size = st.st_size, .mtime = st.st_mtim};
    return false;
  }
  return now - w.since >= after;
}

bool isNewestChunk(const std::string& path) {
  const std::string dir = dirName(path), name = baseName(path);
  DirReader d = readDir(Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!isOpen(d)) return true;  // cannot tell: leave it
  DirEntry e;
  // A read error ends the walk like the folder's end, giving true.
  while (nextEntry(d, e).value_or(false)) {
    auto folder = isFolderEntry(d.fd, e);
    if (!folder && !isErrno(folder.error(), ENOENT)) return true;  // cannot tell: leave it
    if (!folder || *folder) continue;
    if (newerChunk(e.name, name)) return false;
  }
  return true;
}

}  // namespace camsweep
