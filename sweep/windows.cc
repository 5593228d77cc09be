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
#include "sweep/windowsopen.h"
#include "sweep/windowsseams.h"

namespace camsweep {
namespace {

// The file is written anew once it holds this many lines more than twice its folders.
constexpr size_t kSlackLines = 64;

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
    return fail(windowsWriteError(file, err));
  }
  if (::fdatasync(fd) != 0) return fail(windowsWriteError(file, errno));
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
    return fail(windowsWriteError(f.path, err));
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

Status refreshWindows(CancelToken& ctx, WindowsFile& f) {
  LockedWindows l;
  if (auto read = openAndTakeIn(ctx, f, false, l); !read) return read;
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
  LockedWindows l;
  // What other passes added comes first. A file that is not ours is not written into; the pass
  // reports it as unreadable.
  if (auto read = openAndTakeIn(ctx, f, true, l); !read) return fail(read.error());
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
    if (!truncateTo(fd.get(), f.offset)) return fail(windowsWriteError(f.path, errno));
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
      return fail(windowsWriteError(f.path, errno));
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

}  // namespace camsweep
