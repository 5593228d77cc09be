#include "loop/schedule.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "base/path.h"
#include "sweep/list.h"

namespace camsweep {
namespace {

// Whether the camera folder `name` has gone from the root (or is no folder now).
bool gone(const Loop& l, const std::string& name) {
  struct stat st;
  if (::fstatat(AT_FDCWD, joinPath(l.s.root, name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT || errno == ENOTDIR;
  }
  return !S_ISDIR(st.st_mode);
}

// What a look at a camera folder found: fewer than two chunks to walk makes it quiet (nothing
// of it can fail, and nothing is waiting for a pass); more, or a folder that cannot be read,
// gives it passes again. A folder gone gets no pass: the root is listed again, and forgets it.
void applyCount(Loop& l, const std::string& name, CameraState& c,
                const std::optional<CameraCount>& n) {
  const bool was = c.quiet;
  const bool vanished = !n && gone(l, name);
  if (vanished) l.rootChanged = true;
  c.quiet = vanished || (n && n->walkable >= 0 && n->walkable < 2);
  if (n) c.waiting = n->waiting;
  if (c.quiet) {
    c.judged = true;
    c.lastFailed = false;
    c.busySince = -1;
    c.timedOut = false;
    c.timedOutAt.clear();
    c.unreadable = SetAsideWatch{};
  } else if (was) {
    c.readyAt = 0;
  }
}

// The root listed: new camera folders are watched (before they are looked at, so that no
// change after the look goes unseen) and looked at; gone ones forgotten.
void listRoot(Loop& l, double t) {
  l.listedAt = t;
  l.rootChanged = false;
  (void)watchRoot(l.watch);  // not watched: listed every second instead
  auto fd = openFolder(AT_FDCWD, l.s.root, l.s.root, false);
  auto listed = fd ? lsAt(*fd, l.s.root, true) : Result<std::vector<std::string>>(fail(fd.error()));
  l.rootListed = listed.has_value();
  for (auto& [name, c] : l.cameras) c.listed = false;
  if (listed) {
    for (const std::string& cam : *listed) {
      auto [it, added] = l.cameras.try_emplace(baseName(cam));
      it->second.listed = true;
      if (added) {
        it->second.rewatch = true;
        l.toLook.insert(it->first);
      }
    }
  } else {
    l.cameras[""].listed = true;
  }
  for (auto it = l.cameras.begin(); it != l.cameras.end();) {
    if (it->second.listed || it->second.running) {
      ++it;
      continue;
    }
    unwatchCamera(l.watch, it->first);
    l.toLook.erase(it->first);
    it = l.cameras.erase(it);
  }
}

// The camera folders with a change, looked at; a running one waits for its pass to end.
void lookAtChanged(Loop& l) {
  if (l.toLook.empty()) return;
  Fd root(::open(l.s.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (auto it = l.toLook.begin(); it != l.toLook.end();) {
    auto cam = l.cameras.find(*it);
    if (cam != l.cameras.end() && cam->second.running) {
      ++it;
      continue;
    }
    if (cam != l.cameras.end() && !cam->first.empty()) {
      CameraState& c = cam->second;
      if (c.rewatch) {
        c.rewatch = false;
        (void)watchCamera(l.watch, cam->first);  // not watched: the rescan looks at it
      }
      applyCount(l, cam->first, c,
                 root.valid() ? countCamera(root.get(), l.s.root, cam->first) : std::nullopt);
    }
    it = l.toLook.erase(it);
  }
}

// How many of the passes under way are of cameras whose last pass timed out.
int hangingRunning(const Loop& l) {
  int n = 0;
  for (const RunningPass& p : l.running) {
    auto c = l.cameras.find(p.start.camera);
    if (c != l.cameras.end() && c->second.timedOut) ++n;
  }
  return n;
}

// Whether a free worker may take a camera whose last pass timed out: while fewer than half the
// workers (rounded down) have one; with a single worker, once it has served the others, or
// stood idle, as long as the last such pass held it, so that a camera that hangs takes at most
// half its time and its own passes still come, and with them the chunk kept aside.
bool mayTakeHanging(const Loop& l, double t) {
  const int most = l.jobs / 2;
  if (most == 0) return t >= l.hangingFreeAt;
  return hangingRunning(l) < most;
}

}  // namespace

void listCameras(Loop& l, double t) {
  const double since = t - l.listedAt;
  const bool watched = l.watch.rootWd >= 0;
  if (since >= l.s.rescan || (since >= kListEvery && (!watched || l.rootChanged))) listRoot(l, t);
  lookAtChanged(l);
}

void takeInChanges(Loop& l) {
  const TreeChanges ch = readChanges(l.watch);
  if (ch.lost) {
    // Events were dropped: every camera folder is watched again and counted at once.
    l.rootChanged = true;
    l.countedAt = -1e18;
    for (auto& [name, c] : l.cameras) c.rewatch = true;
  }
  if (ch.root) l.rootChanged = true;
  // A name made, removed or renamed in the root may lead to another folder now.
  for (const std::string& name : ch.named) {
    auto it = l.cameras.find(name);
    if (it == l.cameras.end()) continue;
    it->second.rewatch = true;
    l.toLook.insert(name);
  }
  // A camera with work gets its passes anyway: only a quiet one is looked at again.
  for (const std::string& name : ch.changed) {
    auto it = l.cameras.find(name);
    if (it != l.cameras.end() && it->second.quiet) l.toLook.insert(name);
  }
}

void watchUnwatched(Loop& l) {
  if (!l.watch.fd.valid()) return;
  for (auto& [name, c] : l.cameras) {
    if (name.empty() || !c.listed || (!c.rewatch && watchesCamera(l.watch, name))) continue;
    c.rewatch = false;
    (void)watchCamera(l.watch, name);  // not watched: the next rescan tries again
  }
}

void noteCounts(Loop& l, const std::map<std::string, CameraCount>& counts) {
  for (auto& [name, c] : l.cameras) {
    if (name.empty() || c.running || !c.listed) continue;
    auto it = counts.find(joinPath(l.s.root, name));
    applyCount(l, name, c,
               it != counts.end() ? std::optional<CameraCount>(it->second) : std::nullopt);
  }
}

void lookAfterPass(Loop& l, const std::string& name, const PassRecord& r, bool acted) {
  if (name.empty()) return;
  bool few = false;
  for (const auto& [cam, chunks] : r.waiting) few = few || (baseName(cam) == name && chunks < 3);
  if (!acted || few) l.toLook.insert(name);
}

void noteTimeout(Loop& l, const PassOutcome& pass, CameraState& c, double t) {
  if (pass.endedByStop) return;
  if (!pass.timedOut || pass.clean) {
    c.timedOut = false;
    c.timedOutAt.clear();
    return;
  }
  c.timedOut = true;
  // One worker: the others have it for as long again before the next such pass.
  if (l.jobs / 2 == 0) l.hangingFreeAt = std::max(l.hangingFreeAt, t + (t - c.lastStarted));
  const PassFailure* f = pass.rec.failure ? &*pass.rec.failure : nullptr;
  const std::string chunk = f != nullptr && f->kind == FailureKind::interrupt ? f->file : "";
  const std::string at = chunk.empty() ? "?" : chunk;
  if (c.timedOutAt == at) return;
  c.timedOutAt = at;
  char limit[32];
  std::snprintf(limit, sizeof limit, "%g", l.s.passTimeout);
  const std::string cam = pass.camera.empty() ? l.s.root : joinPath(l.s.root, pass.camera);
  std::string line = "camsweep-loop: pass of " + escapeControls(cam) + " timed out";
  if (!chunk.empty()) line += " at " + escapeControls(chunk) + " (" + escapeControls(f->step) + ")";
  line += std::string(" after ") + limit +
          " s; cameras whose passes time out get at most half the workers";
  if (!chunk.empty() && l.s.setAsideAfter > 0) {
    std::snprintf(limit, sizeof limit, "%g", l.s.setAsideAfter);
    line += std::string(", and the chunk is kept aside once they have done so for ") + limit + " s";
  }
  l.say.write(line + "\n", Priority::warning);
}

namespace {

// A camera that another pass held at its last try (another host's, where hosts share the tree)
// is left to it while other cameras are ready, for this long after that try: each host keeps to
// the cameras it sweeps instead of racing the others for each, and a camera whose holder has
// gone is still tried this often.
constexpr double kLeftToHolderFor = 10;

}  // namespace

bool leftToHolder(const CameraState& c, double t) {
  return c.busySince >= 0 && t - c.lastStarted < kLeftToHolderFor;
}

namespace {

// Whether `a` is due before `b`: one not left to its holder first, then the one swept longer
// ago.
bool sweptBefore(const CameraState& a, const CameraState& b, double t) {
  const bool aLeft = leftToHolder(a, t);
  const bool bLeft = leftToHolder(b, t);
  if (aLeft != bLeft) return bLeft;
  return a.lastStarted < b.lastStarted;
}

}  // namespace

void dispatch(Loop& l, double t) {
  while (static_cast<int>(l.running.size()) < l.jobs) {
    const bool hanging = mayTakeHanging(l, t);
    CameraState* next = nullptr;
    const std::string* name = nullptr;
    for (auto& [n, c] : l.cameras) {
      if (c.running || c.readyAt > t || !c.listed || c.quiet || (c.timedOut && !hanging)) continue;
      if (next == nullptr || sweptBefore(c, *next, t)) {
        next = &c;
        name = &n;
      }
    }
    if (next == nullptr) {
      l.workerIdleAt = t;
      return;
    }
    next->running = true;
    next->lastStarted = t;
    l.running.push_back(startPass(PassStart{.camsweep = l.camsweep,
                                            .root = l.s.root,
                                            .camera = *name,
                                            .env = passEnv(l, t),
                                            .hold = next->lastFailed},
                                  t));
  }
}

double nextLook(const Loop& l, double t) {
  double next = t + kListEvery;
  for (const RunningPass& p : l.running) next = std::min(next, deadlineOf(p, l.s));
  // Only a free worker has a use for a camera that is ready: the end of a pass wakes the loop.
  if (static_cast<int>(l.running.size()) < l.jobs) {
    const bool hanging = mayTakeHanging(l, t);
    for (const auto& [name, c] : l.cameras) {
      if (c.running || !c.listed || c.quiet) continue;
      double at = std::max(t, c.readyAt);
      if (c.timedOut && !hanging) {
        if (l.jobs / 2 > 0) continue;  // a pass of another such camera ends first
        at = std::max(at, l.hangingFreeAt);
      }
      next = std::min(next, at);
    }
  }
  next = std::min(next, t + untilPing(l.notifier, t));
  return next;
}

}  // namespace camsweep
