#include "loop/register.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/dir.h"
#include "base/log.h"
#include "base/path.h"
#include "sweep/windows.h"

namespace camsweep {
namespace {

// `p` as an absolute path: a pass by hand runs from another folder than the loop.
std::string absolute(const std::string& p) {
  if (p.empty() || p[0] == '/') return p.empty() ? p : cleanPath(p);
  char* cwd = ::getcwd(nullptr, 0);
  std::string abs = joinPath(cwd != nullptr ? cwd : "/", p);
  std::free(cwd);
  return abs;
}

// Removes the registrations beginning with `prefix` in the folder open as `dirFd` whose loop has
// ended (their lock free), but `own`. One that a pass holds for its look is left for the next
// start; one that cannot be removed is harmless, its lock being free.
void removeStale(int dirFd, const std::string& prefix, const std::string& own) {
  DirReader r = readDir(dirFd);
  for (DirEntry e; nextEntry(r, e).value_or(false);) {
    const std::string name(e.name);
    const std::string_view pid =
        std::string_view(name).substr(prefix.size() <= name.size() ? prefix.size() : name.size());
    if (!name.starts_with(prefix) || name == own || pid.empty() ||
        pid.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      (void)::unlinkat(dirFd, name.c_str(), 0);  // see above
    }
  }
}

// The folder `dir`, made where it is missing: mode 0755 whatever the umask, so that a pass by
// any user can read the registrations.
Result<Fd> openFolder(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0755) == 0) {
    if (::chmod(dir.c_str(), 0755) != 0) return fail(fileError("chmod", dir, errno));
  } else if (errno != EEXIST) {
    return fail(fileError("mkdir", dir, errno));
  }
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail(fileError("open", dir, errno));
  return fd;
}

}  // namespace

Result<LoopRegistration> writeRegistration(const std::string& dir, ServiceFiles files) {
  files.windows = absolute(files.windows);
  files.lockFile = absolute(files.lockFile);
  auto folder = openFolder(dir);
  if (!folder) return fail(folder.error());
  const std::string prefix = registrationPrefix(files.root);
  const std::string name = prefix + std::to_string(::getpid());
  removeStale(folder->get(), prefix, name);
  const std::string tmp = name + ".new";
  LoopRegistration r{
      .fd = Fd(::openat(folder->get(), tmp.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644)),
      .path = joinPath(dir, name)};
  const std::string tmpPath = joinPath(dir, tmp);
  if (!r.fd.valid()) return fail(fileError("open", tmpPath, errno));
  // Readable by every user whatever the umask; locked before it has its name, so that it is
  // never seen as left by a loop that ended.
  if (::fchmod(r.fd.get(), 0644) != 0) return fail(fileError("chmod", tmpPath, errno));
  if (::flock(r.fd.get(), LOCK_EX | LOCK_NB) != 0) return fail(fileError("lock", tmpPath, errno));
  if (!writeAll(r.fd.get(), registrationText(files))) {
    return fail(fileError("write", tmpPath, errno));
  }
  if (::renameat(folder->get(), tmp.c_str(), folder->get(), name.c_str()) != 0) {
    return fail(fileError("rename", r.path, errno));
  }
  return r;
}

LoopRegistration registerLoop(const Output& say, const std::string& root,
                              const std::string& windows, const std::string& lockFile) {
  const std::string dir = runtimeFolder();
  auto r = writeRegistration(
      dir, ServiceFiles{.root = windowsRootKey(root), .windows = windows, .lockFile = lockFile});
  if (r) return std::move(*r);
  say.write("camsweep-loop: cannot register in " + escapeControls(dir) + " (" + r.error().text +
                "): a pass by hand over " + escapeControls(root) +
                " beside this loop does not learn its windows and lock files\n",
            Priority::warning);
  return {};
}

void withdrawRegistration(LoopRegistration& r) {
  if (!r.fd.valid()) return;
  // A file left behind is harmless: its lock is let go as the descriptor is closed.
  (void)::unlink(r.path.c_str());
  r.fd.reset();
}

}  // namespace camsweep
