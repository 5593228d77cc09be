#include "sweep/windows.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "base/clock.h"
#include "base/durable.h"
#include "base/lock.h"
#include "base/log.h"
#include "base/path.h"

namespace camsweep {
namespace {

constexpr std::string_view kVersionLine = "camsweep windows 2";
// The file is written anew once it holds this many more lines than it has folders.
constexpr size_t kSlackLines = 64;

// "SECONDS.NANOSECONDS", nine digits after the point.
bool parseInstant(std::string_view s, Instant& t) {
  size_t dot = s.find('.');
  if (dot == std::string_view::npos || s.size() - dot - 1 != 9 || dot == 0) return false;
  std::string_view sec = s.substr(0, dot), nsec = s.substr(dot + 1);
  if (sec == "-" || (sec.size() > 1 && sec[0] == '0') || sec.substr(0, 2) == "-0") return false;
  for (char c : nsec) {
    if (c < '0' || c > '9') return false;
  }
  auto [endSec, ecSec] = std::from_chars(sec.data(), sec.data() + sec.size(), t.sec);
  if (ecSec != std::errc() || endSec != sec.data() + sec.size()) return false;
  auto [endNs, ecNs] = std::from_chars(nsec.data(), nsec.data() + nsec.size(), t.nsec);
  return ecNs == std::errc() && endNs == nsec.data() + nsec.size();
}

bool isCameraName(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos &&
         n.find('\0') == std::string_view::npos;
}

// A camera folder's path as version 2 writes it: rooted, cleaned, and a folder's name at its end.
bool isCameraPath(const std::string& p) {
  return p.size() > 1 && p[0] == '/' && p.find('\0') == std::string::npos && cleanPath(p) == p &&
         isCameraName(baseName(p));
}

std::string folderKey(const std::string& rootKey, std::string_view name) {
  return joinPath(rootKey, name);
}

Error readError(const std::string& file, int err) {
  return fileError("read windows", file, err);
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

// Opens the file with `flags` and takes the lock `op` on it, on the file that the path names
// once the lock is held (a writer may have put a new one in its place meanwhile). The
// descriptor is invalid where there is no file and `flags` does not create one.
Status openLocked(CancelToken& ctx, const std::string& path, int flags, int op, Locked& l,
                  const std::function<Error(int)>& error) {
  for (int attempt = 0;; ++attempt) {
    if (l.fd.valid()) (void)::flock(l.fd.get(), LOCK_UN);  // the wrong file: let it go
    l.fd = Fd(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666));
    if (!l.fd.valid()) {
      if (errno == ENOENT && (flags & O_CREAT) == 0) return {};
      return fail(error(errno));
    }
    if (::fstat(l.fd.get(), &l.st) != 0) return fail(error(errno));
    if (!S_ISREG(l.st.st_mode)) {
      Error e = error(EINVAL);
      const std::string op = (flags & O_CREAT) != 0 ? "write windows " : "read windows ";
      e.text = op + escapeControls(path) + ": not a regular file";
      return fail(std::move(e));
    }
    if (auto locked = waitLock(ctx, l.fd.get(), op, path); !locked) return fail(locked.error());
    // What it holds now that it is locked: others may have added to it meanwhile.
    if (::fstat(l.fd.get(), &l.st) != 0) return fail(error(errno));
    struct stat named;
    if (::stat(path.c_str(), &named) == 0 && sameFile(named, l.st)) return {};
    if (attempt == 100) return fail(error(EAGAIN));
  }
}

// Writes `text` at the end of the file open as `fd`, whole, and flushes it.
Status appendFlushed(int fd, std::string_view text, const std::string& file) {
  if (!writeAll(fd, text)) return fail(writeError(file, errno));
  if (::fdatasync(fd) != 0) return fail(writeError(file, errno));
  return {};
}

// Writes the file anew with its windows, but for the folders of the root that are gone.
Status rewrite(WindowsFile& f, const std::function<bool(std::string_view)>& gone) {
  const std::string prefix = f.rootKey == "/" ? "/" : f.rootKey + "/";
  std::erase_if(f.text.windows, [&](const auto& w) {
    return w.first.starts_with(prefix) && w.first.find('/', prefix.size()) == std::string::npos &&
           gone(std::string_view(w.first).substr(prefix.size()));
  });
  auto written = replaceFile(f.path, formatWindows(f.text.windows));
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

Result<int> windowsVersion(std::string_view text, std::string_view file) {
  auto bad = [&](std::string_view what) {
    return fail(
        newError("read windows " + escapeControls(file) + ": line 1: " + std::string(what)));
  };
  if (text.empty()) return bad("empty");
  const size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return bad("no newline at its end");
  const std::string_view line = text.substr(0, nl);
  if (line == "camsweep windows 1") return 1;
  if (line == kVersionLine) return 2;
  return bad("not \"" + std::string(kVersionLine) + "\"");
}

size_t readWindowLines(std::string_view text, size_t firstLine, const std::string& rootKey,
                       WindowsText& into) {
  size_t taken = 0;
  size_t lineNo = firstLine;
  auto skip = [&](std::string_view why) {
    if (into.skipped++ == 0) {
      into.firstSkipped = lineNo;
      into.whySkipped = std::string(why);
    }
  };
  for (;; ++lineNo) {
    const size_t nl = text.find('\n', taken);
    if (nl == std::string_view::npos) return taken;
    const std::string_view line = text.substr(taken, nl - taken);
    taken = nl + 1;
    ++into.lines;
    const size_t space = line.find(' ');
    Instant t;
    const bool v1 = into.version == 1;
    if (space == std::string_view::npos || !parseInstant(line.substr(0, space), t)) {
      skip(v1 ? "not a time and a camera folder's name" : "not a time and a camera folder's path");
      continue;
    }
    auto key = unescapeControls(line.substr(space + 1));
    if (v1) {
      if (!key || !isCameraName(*key)) {
        skip("not a camera folder's name");
        continue;
      }
      into.windows[folderKey(rootKey, *key)] = t;
      continue;
    }
    if (!key || !isCameraPath(*key)) {
      skip("not a camera folder's path");
      continue;
    }
    into.windows[*key] = t;
  }
}

std::string windowLine(const std::string& path, Instant t) {
  char nsec[16];
  std::snprintf(nsec, sizeof nsec, "%09ld", t.nsec);
  std::string out = std::to_string(t.sec);
  out.append(".").append(nsec).append(" ").append(escapeControls(path)).append("\n");
  return out;
}

std::string formatWindows(const std::map<std::string, Instant>& w) {
  std::string out(kVersionLine);
  out += '\n';
  for (const auto& [path, t] : w) out += windowLine(path, t);
  return out;
}

Result<WindowsFile> openWindows(CancelToken& ctx, const std::string& path,
                                const std::string& rootKey) {
  WindowsFile f;
  f.path = path;
  f.rootKey = rootKey;
  if (auto read = refreshWindows(ctx, f); !read) return fail(read.error());
  return f;
}

Status refreshWindows(CancelToken& ctx, WindowsFile& f) {
  Locked l;
  auto error = [&](int err) { return readError(f.path, err); };
  if (auto opened = openLocked(ctx, f.path, O_RDONLY, LOCK_SH, l, error); !opened) {
    return fail(opened.error());
  }
  // A missing file holds no window.
  if (!l.fd.valid()) {
    f.text = WindowsText{};
    f.fd.reset();
    f.offset = 0;
    return {};
  }
  return takeIn(f, l.fd, l.st);
}

std::optional<Instant> windowOf(const WindowsFile& f, std::string_view name) {
  auto it = f.text.windows.find(folderKey(f.rootKey, name));
  if (it == f.text.windows.end()) return std::nullopt;
  return it->second;
}

Status keepWindow(CancelToken& ctx, WindowsFile& f, std::string_view name, Instant t,
                  const std::function<bool(std::string_view name)>& gone) {
  Locked l;
  auto error = [&](int err) { return writeError(f.path, err); };
  auto opened =
      openLocked(ctx, f.path, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW, LOCK_EX, l, error);
  if (!opened) return fail(opened.error());
  const Fd& fd = l.fd;
  const struct stat& st = l.st;
  // What other passes added comes first.
  if (auto read = takeIn(f, fd, st); !read) {
    // A file that is not ours is not written into; the pass reports it as unreadable.
    return fail(read.error());
  }
  const std::string key = folderKey(f.rootKey, name);
  f.text.windows[key] = t;
  ++f.text.lines;
  // A file of the earlier version, or one grown to many more lines than folders, is written
  // anew with the window in it.
  if (f.text.version == 1 || f.text.lines > 2 * f.text.windows.size() + kSlackLines) {
    return rewrite(f, gone);
  }
  std::string text;
  if (st.st_size == 0) {
    text.append(kVersionLine).append("\n");
  } else {
    // A line cut short by a crash is ended first, so that the new one stands on its own.
    char last = '\n';
    if (::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') text.push_back('\n');
  }
  text += windowLine(key, t);
  if (auto appended = appendFlushed(fd.get(), text, f.path); !appended) return appended;
  if (st.st_size == 0) {
    // The file may be new: its entry in its folder is flushed too.
    Fd folder(::open(dirName(f.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid() || (::fsync(folder.get()) != 0 && errno != EINVAL && errno != ENOTSUP)) {
      return fail(writeError(f.path, errno));
    }
  }
  f.offset = st.st_size + static_cast<off_t>(text.size());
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

Instant nowInstant() {
  const struct timespec ts = realTime();
  return Instant{.sec = ts.tv_sec, .nsec = ts.tv_nsec};
}

}  // namespace camsweep
