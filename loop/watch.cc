#include "loop/watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/path.h"

namespace camsweep {
namespace {

// An entry made, removed or renamed; in a camera folder also a chunk written in place.
constexpr uint32_t kRootEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM |
                                 IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kCameraEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM |
                                   IN_CLOSE_WRITE | IN_ONLYDIR | IN_DONT_FOLLOW;

// Forgets the watch `wd`, which the kernel has let go (or is asked to).
void forget(TreeWatch& w, int wd) {
  auto it = w.cameraOf.find(wd);
  if (it == w.cameraOf.end()) return;
  auto named = w.watchOf.find(it->second);
  if (named != w.watchOf.end() && named->second == wd) w.watchOf.erase(named);
  w.cameraOf.erase(it);
}

// One event: its watch, what happened, and the entry's name ("" for the folder itself).
void takeEvent(TreeWatch& w, int wd, uint32_t mask, const std::string& name, TreeChanges& out) {
  if ((mask & IN_Q_OVERFLOW) != 0) {
    out.lost = true;
    return;
  }
  if (wd == w.rootWd) {
    if ((mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
      // The root went, or was renamed: its name now leads elsewhere, or nowhere. Watched again
      // by its name at the next listing.
      (void)::inotify_rm_watch(w.fd.get(), w.rootWd);  // gone already: nothing to let go
      w.rootWd = -1;
      out.lost = true;
      return;
    }
    out.root = true;
    if (!name.empty()) out.named.insert(name);
    return;
  }
  auto it = w.cameraOf.find(wd);
  if (it == w.cameraOf.end()) return;
  out.changed.insert(it->second);
  if ((mask & IN_IGNORED) != 0) forget(w, wd);
}

}  // namespace

TreeWatch openTreeWatch(const std::string& root) {
  TreeWatch w;
  w.root = root;
  w.fd = Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  (void)watchRoot(w);
  return w;
}

bool watchRoot(TreeWatch& w) {
  if (!w.fd.valid()) return false;
  if (w.rootWd < 0) w.rootWd = ::inotify_add_watch(w.fd.get(), w.root.c_str(), kRootEvents);
  return w.rootWd >= 0;
}

bool watchCamera(TreeWatch& w, const std::string& name) {
  if (!w.fd.valid()) return false;
  const int wd = ::inotify_add_watch(w.fd.get(), joinPath(w.root, name).c_str(), kCameraEvents);
  auto had = w.watchOf.find(name);
  if (had != w.watchOf.end() && had->second != wd) {
    // The name led to another folder: its watch goes, unless that folder is a camera of
    // another name now.
    const int old = had->second;
    auto of = w.cameraOf.find(old);
    if (of != w.cameraOf.end() && of->second == name) {
      (void)::inotify_rm_watch(w.fd.get(), old);  // a folder gone has no watch left to let go
      w.cameraOf.erase(of);
    }
    w.watchOf.erase(had);
  }
  if (wd < 0) return false;
  // One folder, one watch: a camera whose watch this was has been renamed.
  auto other = w.cameraOf.find(wd);
  if (other != w.cameraOf.end() && other->second != name) w.watchOf.erase(other->second);
  w.cameraOf[wd] = name;
  w.watchOf[name] = wd;
  return true;
}

bool watchesCamera(const TreeWatch& w, const std::string& name) {
  return w.watchOf.contains(name);
}

void unwatchCamera(TreeWatch& w, const std::string& name) {
  auto it = w.watchOf.find(name);
  if (it == w.watchOf.end()) return;
  const int wd = it->second;
  w.watchOf.erase(it);
  auto of = w.cameraOf.find(wd);
  if (of != w.cameraOf.end() && of->second == name) {
    (void)::inotify_rm_watch(w.fd.get(), wd);  // a folder gone has no watch left to let go
    w.cameraOf.erase(of);
  }
}

TreeChanges readChanges(TreeWatch& w) {
  TreeChanges out;
  if (!w.fd.valid()) return out;
  alignas(struct inotify_event) char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(w.fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EAGAIN: all taken in
    constexpr size_t kHead = sizeof(struct inotify_event);
    for (size_t at = 0; at + kHead <= static_cast<size_t>(n);) {
      struct inotify_event e;
      std::memcpy(&e, buf + at, kHead);
      // The name follows the fixed part, padded with NULs to its length.
      const size_t len = std::min<size_t>(e.len, static_cast<size_t>(n) - at - kHead);
      const std::string name(buf + at + kHead, ::strnlen(buf + at + kHead, len));
      takeEvent(w, e.wd, e.mask, name, out);
      at += kHead + e.len;
    }
  }
  return out;
}

}  // namespace camsweep
