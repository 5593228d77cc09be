#include "sweep/windowsopen.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/dir.h"
#include "base/fresh.h"
#include "base/lock.h"
#include "base/path.h"
#include "sweep/windowsseams.h"

namespace camsweep {
namespace {

// How often a file replaced while it is opened is opened again before the pass gives up: the
// first few times at once, then 20 ms apart (a FUSE client keeps the entry of a file that
// another host replaced for up to a second, and says ESTALE or ENOENT, or leads to the file
// replaced, meanwhile): up to 2 s in all.
constexpr int kReopenings = 100;
constexpr int kReopensAtOnce = 3;
constexpr int kReopenWaitMs = 20;

// The status of the file open as `fd`, or the errno of a failure (the tests' seam may stand in).
std::function<int(int)>& statSeam() {
  static std::function<int(int)> seam;
  return seam;
}

int seamFailure(int fd) {
  const auto& seam = statSeam();
  return seam ? seam(fd) : 0;
}

// On a file system that hosts share (NFS, GlusterFS), a file that another host renamed a new
// one over fails through a descriptor opened before: ESTALE, or ENOENT where its entry is gone.
// That is the file replaced meanwhile, not one that cannot be read: it is opened again by name.
bool replacedMeanwhile(int err) {
  return err == ESTALE || err == ENOENT;
}

// Failures that tell of the way to the file, not of the file: the server of a shared file
// system out of reach (a GlusterFS mount past its network.ping-timeout says ENOTCONN, NFS's
// soft mount ETIMEDOUT). The file may be whole: it is never taken for one that cannot be read
// (which camsweep-loop keeps aside, or goes on without for an hour); the pass fails as for one
// that cannot be written, and is tried again.
bool serverOutOfReach(int err) {
  switch (err) {
    case ENOTCONN:
    case ETIMEDOUT:
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENETUNREACH:
    case ENETDOWN:
      return true;
    default:
      return false;
  }
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the folder of `path` lists its name: read from the server, where a FUSE client's
// entry of the name may be stale.
bool listed(const std::string& path) {
  Fd folder(::open(dirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return false;
  DirReader r = readDir(std::move(folder));
  const std::string name = baseName(path);
  DirEntry e;
  for (;;) {
    auto next = nextEntry(r, e);
    if (!next || !*next) return false;
    if (e.name == name) return true;
  }
}

// Whether the name `path` is there as its server sees it, for a writer that holds the file it
// opened by that name: this host's entry of the name may still lead to a file that another host
// renamed a new one over (kept while a process of this host holds it open), and a line added to
// it, or a file renamed over the name from it, would be lost. O_CREAT | O_EXCL has the client
// look the name up at the server (EEXIST), after which the name's entry is fresh; where it makes
// the file, the name was missing: the file held is not the one named. Where the look-up cannot
// be made (another error), the entry is taken as it is.
bool namedAtServer(const std::string& path) {
  const Fd made(::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  return !made.valid();
}

// The name did not open (`err`: ENOENT or ESTALE). A writer opens it with O_CREAT | O_EXCL,
// which has this host ask the server for the name: the file is made here, empty, where it is
// missing (true, `l` holding it), or the name is there, its entry fresh (mostly at once, not
// always), to be opened again (false). A reader opens it again where its folder lists it
// (false), and takes it for missing where it does not (true, `l` invalid).
Result<bool> notOpened(const std::string& path, int flags, LockedWindows& l,
                       const std::function<Error(int)>& error, int& err) {
  if ((flags & O_CREAT) != 0) {
    l.fd = Fd(::open(path.c_str(), flags | O_EXCL | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666));
    if (l.fd.valid()) return true;
    err = errno;
    if (err != EEXIST && err != ESTALE) return fail(error(err));
    return false;
  }
  return err == ENOENT && !listed(path);
}

// One try of openLocked: true once the file that the path names is open and locked (or is
// missing, the descriptor then invalid); false where it was replaced meanwhile and is to be
// opened again, `err` saying how that showed.
Result<bool> openOnce(CancelToken& ctx, const std::string& path, int flags, int op,
                      LockedWindows& l, const std::function<Error(int)>& error, int& err) {
  if (l.fd.valid()) (void)::flock(l.fd.get(), LOCK_UN);  // the wrong file: let it go
  l.fd = Fd(::open(path.c_str(), (flags & ~O_CREAT) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!l.fd.valid()) {
    err = errno;
    if (!replacedMeanwhile(err)) return fail(error(err));
    auto made = notOpened(path, flags, l, error, err);
    if (!made || !*made || !l.fd.valid()) return made;
  }
  err = seamFailure(l.fd.get());
  if (err == 0) err = cachedStatus(l.fd.get(), l.st);
  if (err != 0) {
    if (replacedMeanwhile(err)) return false;
    return fail(error(err));
  }
  if (!S_ISREG(l.st.st_mode)) {
    Error e = error(EINVAL);
    e.text = std::string((flags & O_CREAT) != 0 ? "write windows " : "read windows ") +
             escapeControls(path) + ": not a regular file";
    return fail(std::move(e));
  }
  if (auto locked = waitLock(ctx, l.fd.get(), op, path); !locked) {
    if (!isErrno(locked.error(), ESTALE) && !isErrno(locked.error(), ENOENT)) {
      return fail(locked.error());
    }
    err = ESTALE;
    return false;
  }
  // What it holds now that it is locked, as its server holds it: others may have added to it
  // meanwhile, on this host or another, or put a new file in its place (no link left to it).
  err = seamFailure(l.fd.get());
  if (err == 0) err = freshStatus(l.fd.get(), l.st);
  if (err != 0) {
    if (replacedMeanwhile(err)) return false;
    return fail(error(err));
  }
  struct stat named;
  if (l.st.st_nlink > 0 && ((flags & O_CREAT) == 0 || namedAtServer(path)) &&
      ::stat(path.c_str(), &named) == 0 && sameFile(named, l.st)) {
    return true;
  }
  err = EAGAIN;  // another file put in its place meanwhile
  return false;
}

// Opens the file with `flags` and takes the lock `op` on it, on the file that the path names
// once the lock is held (a writer may have put a new one in its place meanwhile). The
// descriptor is invalid where there is no file and `flags` does not create one.
Status openLocked(CancelToken& ctx, const std::string& path, int flags, int op, LockedWindows& l,
                  const std::function<Error(int)>& error) {
  int err = 0;
  for (int attempt = 0; attempt <= kReopenings; ++attempt) {
    if (attempt > kReopensAtOnce && waitCancelled(ctx, kReopenWaitMs)) {
      return fail(errorf("lock %s: %w", escapeControls(path), canceledError()));
    }
    auto held = openOnce(ctx, path, flags, op, l, error, err);
    if (!held) return fail(held.error());
    if (*held) return {};
  }
  return fail(error(err));
}

// Takes in what the file open as `fd` holds beyond what was read of it, as its server holds
// it; a file other than the one read before is read from its start, and held from now on.
Status takeIn(WindowsFile& f, const Fd& fd, const struct stat& st) {
  if (!f.fd.valid() || st.st_dev != f.dev || st.st_ino != f.ino || st.st_size < f.offset) {
    f.text = WindowsText{};
    f.fd = Fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!f.fd.valid()) return fail(windowsReadError(f.path, errno));
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.offset = 0;
  }
  // Its lines hold no NUL byte (control bytes are escaped): a read that has one has, in its
  // place, what this host's kernel filled in for another host's newest lines.
  std::string more;
  if (const int err = readFresh(fd.get(), f.offset, st.st_size, more, SIZE_MAX, FreshBytes::text);
      err != 0) {
    return fail(windowsReadError(f.path, err));
  }
  std::string_view text = more;
  if (f.offset == 0) {
    if (text.empty()) return {};
    auto version = windowsVersion(text, f.path);
    if (!version) return fail(version.error());
    f.text.version = *version;
    const size_t header = text.find('\n') + 1;
    text.remove_prefix(header);
    f.offset = static_cast<off_t>(header);
  }
  const size_t taken = readWindowLines(text, 2 + f.text.lines, f.rootKey, f.text);
  f.offset += static_cast<off_t>(taken);
  return {};
}

}  // namespace

Error windowsReadError(const std::string& file, int err) {
  Error e = fileError("read windows", file, err);
  return serverOutOfReach(err) ? e : ofKind(std::move(e), ErrorKind::windowsUnread);
}

Error windowsWriteError(const std::string& file, int err) {
  return fileError("write windows", file, err);
}

LockedWindows::~LockedWindows() {
  if (fd.valid()) (void)::flock(fd.get(), LOCK_UN);  // closing would let it go as well
}

Status openAndTakeIn(CancelToken& ctx, WindowsFile& f, bool write, LockedWindows& l) {
  const int flags = write ? O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW : O_RDONLY;
  const int op = write ? LOCK_EX : LOCK_SH;
  auto error = [&](int err) {
    return write ? windowsWriteError(f.path, err) : windowsReadError(f.path, err);
  };
  for (int attempt = 0;; ++attempt) {
    if (auto opened = openLocked(ctx, f.path, flags, op, l, error); !opened) return opened;
    if (!l.fd.valid()) return {};
    auto read = takeIn(f, l.fd, l.st);
    const bool replaced = !read && (isErrno(read.error(), ESTALE) || isErrno(read.error(), ENOENT));
    if (!replaced || attempt == kReopenings) return read;
    f.fd.reset();
    f.offset = 0;
  }
}

void setWindowsStatGate(std::function<int(int fd)> gate) {
  statSeam() = std::move(gate);
}

}  // namespace camsweep
