#include "sweep/windows.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/clock.h"
#include "base/durable.h"
#include "base/instant.h"
#include "base/lock.h"
#include "base/log.h"
#include "base/path.h"
#include "sweep/windowsgone.h"
#include "sweep/windowsseams.h"

namespace camsweep {
namespace {

// The file is written anew once it holds this many lines more than twice its folders.
constexpr size_t kSlackLines = 64;
// How often a file replaced while it is opened is opened again before the pass gives up.
constexpr int kReopenings = 100;

Error readError(const std::string& file, int err) {
  return ofKind(fileError("read windows", file, err), ErrorKind::windowsUnread);
}

Error writeError(const std::string& file, int err) {
  return fileError("write windows", file, err);
}

// Reads `fd` from `offset` to its end.
Result<std::string> readFrom(int fd, off_t offset, const std::string& file) {
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, offset + static_cast<off_t>(text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(readError(file, errno));
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

// Takes in what the file open as `fd` holds beyond what was read of it; a file other than the
// one read before is read from its start, and held from now on.
Status takeIn(WindowsFile& f, const Fd& fd, const struct stat& st) {
  if (!f.fd.valid() || st.st_dev != f.dev || st.st_ino != f.ino || st.st_size < f.offset) {
    f.text = WindowsText{};
    f.fd = Fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!f.fd.valid()) return fail(readError(f.path, errno));
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.offset = 0;
  }
  auto more = readFrom(fd.get(), f.offset, f.path);
  if (!more) return fail(more.error());
  std::string_view text = *more;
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

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A file opened and locked; the lock is let go at the end, also where the open file is held
// on (WindowsFile::fd shares it).
struct Locked {
  Fd fd;
  struct stat st {};
  Locked() = default;
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  ~Locked() {
    if (fd.valid()) (void)::flock(fd.get(), LOCK_UN);  // closing would let it go as well
  }
};

// The status of the file open as `fd`, or the errno of a failure (the tests' seam may stand in).
std::function<int(int)>& statSeam() {
  static std::function<int(int)> seam;
  return seam;
}

int statOpened(int fd, struct stat& st) {
  if (const auto& seam = statSeam(); seam) {
    if (const int err = seam(fd); err != 0) return err;
  }
  return ::fstat(fd, &st) == 0 ? 0 : errno;
}

// On a file system that hosts share (NFS, GlusterFS), a file that another host renamed a new
// one over fails through a descriptor opened before: ESTALE, or ENOENT where its entry is gone.
// That is the file replaced meanwhile, not one that cannot be read: it is opened again by name.
bool replacedMeanwhile(int err) {
  return err == ESTALE || err == ENOENT;
}

// One try of openLocked: true once the file that the path names is open and locked (or is
// missing, the descriptor then invalid); false where it was replaced meanwhile and is to be
// opened again, `err` saying how that showed.
Result<bool> openOnce(CancelToken& ctx, const std::string& path, int flags, int op, Locked& l,
                      const std::function<Error(int)>& error, int& err) {
  if (l.fd.valid()) (void)::flock(l.fd.get(), LOCK_UN);  // the wrong file: let it go
  l.fd = Fd(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666));
  if (!l.fd.valid()) {
    err = errno;
    if (err == ENOENT && (flags & O_CREAT) == 0) return true;
    if (err == ESTALE) return false;
    return fail(error(err));
  }
  err = statOpened(l.fd.get(), l.st);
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
  // What it holds now that it is locked: others may have added to it meanwhile.
  err = statOpened(l.fd.get(), l.st);
  if (err != 0) {
    if (replacedMeanwhile(err)) return false;
    return fail(error(err));
  }
  struct stat named;
  if (::stat(path.c_str(), &named) == 0 && sameFile(named, l.st)) return true;
  err = EAGAIN;  // another file put in its place meanwhile
  return false;
}

// Opens the file with `flags` and takes the lock `op` on it, on the file that the path names
// once the lock is held (a writer may have put a new one in its place meanwhile). The
// descriptor is invalid where there is no file and `flags` does not create one.
Status openLocked(CancelToken& ctx, const std::string& path, int flags, int op, Locked& l,
                  const std::function<Error(int)>& error) {
  int err = 0;
  for (int attempt = 0; attempt <= kReopenings; ++attempt) {
    auto held = openOnce(ctx, path, flags, op, l, error, err);
    if (!held) return fail(held.error());
    if (*held) return {};
  }
  return fail(error(err));
}

// Cuts the file open as `fd` back to `size` bytes.
bool truncateTo(int fd, off_t size) {
  for (;;) {
    if (::ftruncate(fd, size) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Writes `text` at the end of the file open as `fd`, `size` bytes long, whole, and flushes it.
// A write that fails, or that a full file system cuts short, is taken off again: no part of a
// line stays behind to run into the next one.
Status appendFlushed(int fd, off_t size, std::string_view text, const std::string& file) {
  if (!writeAll(fd, text)) {
    const int err = errno;
    (void)truncateTo(fd, size);  // where even that fails, the next append takes the tail off
    return fail(writeError(file, err));
  }
  if (::fdatasync(fd) != 0) return fail(writeError(file, errno));
  return {};
}

// Writes the file anew with its windows and gone lines, but for the folders of `dropped`.
Status rewrite(WindowsFile& f, const std::vector<std::string>& dropped) {
  for (const std::string& key : dropped) {
    f.text.windows.erase(key);
    f.text.goneSince.erase(key);
  }
  auto written = replaceFile(f.path, formatWindows(f.text.windows, f.text.goneSince));
  if (!written) {
    int err = EIO;
    for (const Error* p = &written.error(); p != nullptr; p = p->cause.get()) {
      if (p->sysErrno != 0) err = p->sysErrno;
    }
    return fail(writeError(f.path, err));
  }
  // Read again from its start next time: it is another file now.
  f.fd.reset();
  f.offset = 0;
  return {};
}

}  // namespace

Result<WindowsFile> openWindows(CancelToken& ctx, const std::string& path,
                                const std::string& rootKey) {
  WindowsFile f;
  f.path = path;
  f.rootKey = rootKey;
  if (auto read = refreshWindows(ctx, f); !read) return fail(read.error());
  return f;
}

namespace {

// Opens and locks the file as openLocked does, and takes in what it holds beyond what was read
// of it; a file replaced meanwhile (replacedMeanwhile) while it was read is opened again by name
// and read from its start.
Status openAndTakeIn(CancelToken& ctx, WindowsFile& f, int flags, int op, Locked& l,
                     const std::function<Error(int)>& error) {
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

}  // namespace

Status refreshWindows(CancelToken& ctx, WindowsFile& f) {
  Locked l;
  auto error = [&](int err) { return readError(f.path, err); };
  if (auto read = openAndTakeIn(ctx, f, O_RDONLY, LOCK_SH, l, error); !read) return read;
  // A missing file holds no window.
  if (!l.fd.valid()) {
    f.text = WindowsText{};
    f.fd.reset();
    f.offset = 0;
  }
  return {};
}

std::optional<Instant> windowOf(const WindowsFile& f, std::string_view name) {
  auto it = f.text.windows.find(windowKey(f.rootKey, name));
  if (it == f.text.windows.end()) return std::nullopt;
  return it->second;
}

Status keepWindow(CancelToken& ctx, WindowsFile& f, std::string_view name, Instant t,
                  const std::function<bool(std::string_view name)>& gone) {
  Locked l;
  auto error = [&](int err) { return writeError(f.path, err); };
  // What other passes added comes first. A file that is not ours is not written into; the pass
  // reports it as unreadable.
  if (auto read =
          openAndTakeIn(ctx, f, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW, LOCK_EX, l, error);
      !read) {
    return fail(read.error());
  }
  const Fd& fd = l.fd;
  const struct stat& st = l.st;
  const std::string key = windowKey(f.rootKey, name);
  const bool added = f.text.windows.insert_or_assign(key, t).second;
  f.text.goneSince.erase(key);  // its line says that it is there
  ++f.text.lines;
  // A file of an earlier version, or one grown to many more lines than it holds (a camera's
  // lines repeated), is written anew with the window in it; so is one that holds many more
  // lines than it would written anew without the folders seen gone for long enough, found as a
  // camera new to the file is added (cameras that come and go). The folders are looked up only
  // then, so that a movement of a camera the file knows costs no look-up.
  bool due = f.text.version != kWindowsVersion ||
             f.text.lines > 2 * (f.text.windows.size() + f.text.goneSince.size()) + kSlackLines;
  Sighting seen;
  if (due || (added && f.text.lines > kSlackLines)) {
    seen = lookUp(f, key, boxNow(), gone);
    for (const std::string& k : seen.sighted) f.text.goneSince[k] = seen.at;
    for (const std::string& k : seen.back) f.text.goneSince.erase(k);
    // Written anew, the file would hold a window line of each folder and a gone line of each
    // seen gone, but for those dropped (each with both).
    const size_t kept = f.text.windows.size() + f.text.goneSince.size() - 2 * seen.dropped.size();
    f.text.lines += seen.sighted.size() + seen.back.size();
    due = due || f.text.lines > 2 * kept + kSlackLines;
  }
  if (due) return rewrite(f, seen.dropped);
  // A tail past the last whole line is what an earlier append left when a full file system or
  // a crash cut it short: it is taken off first, so that it never runs into the new line.
  off_t size = st.st_size;
  if (size > f.offset) {
    if (!truncateTo(fd.get(), f.offset)) return fail(writeError(f.path, errno));
    size = f.offset;
  }
  std::string text;
  if (size == 0) text.append(kWindowsVersionLine).append("\n");
  text += windowLine(key, t);
  for (const std::string& k : seen.sighted) text += goneLine(k, seen.at);
  for (const std::string& k : seen.back) text += windowLine(k, f.text.windows.at(k));
  if (auto appended = appendFlushed(fd.get(), size, text, f.path); !appended) return appended;
  if (size == 0) {
    // The file may be new: its entry in its folder is flushed too.
    Fd folder(::open(dirName(f.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid() || (::fsync(folder.get()) != 0 && errno != EINVAL && errno != ENOTSUP)) {
      return fail(writeError(f.path, errno));
    }
  }
  f.offset = size + static_cast<off_t>(text.size());
  return {};
}

std::string windowsRootKey(const std::string& root) {
  if (char* real = ::realpath(root.c_str(), nullptr); real != nullptr) {
    std::string key = real;
    std::free(real);
    return key;
  }
  if (!root.empty() && root[0] == '/') return cleanPath(root);
  char* cwd = ::getcwd(nullptr, 0);
  std::string key = joinPath(cwd != nullptr ? cwd : "/", root);
  std::free(cwd);
  return key;
}

void setWindowsStatGate(std::function<int(int fd)> gate) {
  statSeam() = std::move(gate);
}

}  // namespace camsweep
