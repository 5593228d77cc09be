#include "sweep/list.h"
#include "sweep/seams.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>

#include "base/dir.h"
#include "base/durable.h"
#include "base/fd.h"
#include "base/path.h"
#include "sweep/sweep.h"

namespace camsweep {
namespace {

// Large enough that a folder of a hundred thousand chunks takes a few dozen calls.
constexpr size_t kDirBuffer = 1 << 20;

// What joining `d` with a plain entry name gives, up to the name: cleaning cannot change a
// name that is neither "." nor ".." and has no slash, so the cleaned prefix serves them all.
std::string joinPrefix(const std::string& d) {
  std::string clean = cleanPath(d);
  if (clean == ".") return "";
  if (clean == "/") return clean;
  return clean + "/";
}

}  // namespace

Result<Fd> openFolder(int atFd, const std::string& name, const std::string& d, bool noFollow) {
  // Not O_DIRECTORY: a path that is not a directory fails at the reading, as "readdirent".
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (noFollow ? O_NOFOLLOW : 0);
  Fd fd(::openat(atFd, name.c_str(), flags));
  if (!fd.valid()) return fail(fileError("open", d, errno));
  return fd;
}

Result<std::vector<std::string>> ls(const std::string& d, bool dirs) {
  auto fd = openFolder(AT_FDCWD, d, d, false);
  if (!fd) return fail(fd.error());
  return lsAt(*fd, d, dirs);
}

Result<std::vector<std::string>> lsAt(const Fd& fd, const std::string& d, bool dirs) {
  const std::string prefix = joinPrefix(d);
  // From the first entry, also for a folder read before through the same descriptor; what is
  // not a folder cannot be set back, and fails at the reading as it would.
  (void)::lseek(fd.get(), 0, SEEK_SET);
  DirReader reader = readDir(fd.get(), kDirBuffer);
  std::vector<std::string> out;
  DirEntry e;
  for (;;) {
    auto more = nextEntry(reader, e);
    if (!more) return fail(fileError("readdirent", d, more.error().sysErrno));
    if (!*more) break;
    auto folder = isFolderEntry(fd.get(), e);
    if (!folder) {
      if (isErrno(folder.error(), ENOENT)) continue;
      return fail(fileError("lstat", d + "/" + std::string(e.name), folder.error().sysErrno));
    }
    if (*folder != dirs) continue;
    out.push_back(prefix);
    out.back().append(e.name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string stemOf(const std::string& name) {
  return name.substr(0, name.find('.'));
}

std::vector<std::string> chunksToWalk(std::vector<std::string> files) {
  const std::string lastChunk = stemOf(baseName(files.back()));
  // A file named as a move's temporary is left where it is too: saved under that name, it would
  // be taken for a temporary that a killed move left, and removed by the next move into its
  // folder.
  std::erase_if(files, [&](const std::string& f) {
    return f.find(lastChunk) != std::string::npos || isTempName(baseName(f));
  });
  return files;
}

}  // namespace camsweep
