#include "sweep/sweep.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>
#include <vector>

#include "base/fd.h"
#include "base/log.h"
#include "base/path.h"
#include "base/remove.h"
#include "motion/movement.h"
#include "store/move.h"
#include "sweep/list.h"
#include "sweep/windows.h"

namespace camsweep {
namespace {

constexpr long long kWindowSeconds = 180;
constexpr int kLockPollMs = 10;

Instant plusSeconds(Instant t, long long s) {
  long long sum = 0;
  if (__builtin_add_overflow(t.sec, s, &sum)) return Instant{.sec = LLONG_MAX, .nsec = 999999999};
  return Instant{.sec = sum, .nsec = t.nsec};
}

// Takes the root folder's exclusive lock, waiting for a pass that holds it. The wait ends at
// the first interrupt. Where the file system cannot lock at all, the pass goes on unlocked.
Status lockTree(CancelToken& ctx, const Fd& rootFd, const std::string& root) {
  for (;;) {
    if (::flock(rootFd.get(), LOCK_EX | LOCK_NB) == 0) return {};
    const int err = errno;
    if (err == EINTR) continue;
    if (err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS) return {};
    if (err != EWOULDBLOCK) return fail(fileError("lock", root, err));
    // No descriptor tells when a lock is released: look again every few milliseconds, while
    // the interrupt is watched without delay.
    if (waitCancelled(ctx, kLockPollMs)) {
      return fail(errorf("lock %s: %w", escapeControls(root), canceledError()));
    }
  }
}

// A pipe would block the tools for good and a device feed them without end: a chunk or
// successor (its status following links) that is neither a regular file nor a folder fails
// before they run. Folders are left to the tools to judge.
Status toolsCanRead(const struct stat& st, const std::string& path) {
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return {};
  return fail(errorf("read %s: not a regular file", escapeControls(path)));
}

}  // namespace

std::string stemOf(const std::string& name) {
  return name.substr(0, name.find('.'));
}

namespace {

// What a pass holds while it walks the cameras.
struct Pass {
  CancelToken& ctx;
  PassPosition& at;
  const std::string& root;
  struct stat rootSt {};
  std::string windowsFile{};
  Windows windows{};
  std::set<std::string> camNames{};
  // The movement folders whose leftover temporaries this pass has removed.
  std::set<std::pair<dev_t, ino_t>> cleaned{};
};

// One camera being walked: its folder, its name, and the time of its last movement.
struct Camera {
  const Fd& fd;
  std::string name;
  Instant lastMovementAt;
};

// What became of a chunk: moved, so the walk goes on; or deleted, which ends the pass.
enum class Settled { moved, passEnds };

// Keeps the camera's window on stable storage before the chunk is moved: a later pass then
// keeps it even if this one ends before it reaches the chunks the window covers.
Status keepWindow(Pass& p, const Camera& c, const Instant& modified) {
  if (p.windowsFile.empty() || p.windows[c.name] == modified) return {};
  p.at.step = PassStep::windows;
  p.windows[c.name] = modified;
  std::erase_if(p.windows, [&](const auto& w) { return !p.camNames.contains(w.first); });
  return writeWindows(p.windowsFile, p.windows);
}

// Compares the chunk `prevF` with its successor `f`; moves it when it shows movement or falls
// in the window of the camera's last movement, else deletes it.
Result<Settled> settle(Pass& p, Camera& c, const std::string& prevF, const std::string& f) {
  const std::string name = baseName(prevF);
  p.at.chunk = prevF;
  p.at.successor = f;
  p.at.step = PassStep::status;
  struct stat prev;
  if (::fstatat(c.fd.get(), name.c_str(), &prev, 0) != 0) {
    return fail(fileError("stat", prevF, errno));
  }
  const Instant modified{.sec = prev.st_mtim.tv_sec, .nsec = prev.st_mtim.tv_nsec};
  if (auto kind = toolsCanRead(prev, prevF); !kind) return fail(kind.error());
  // The successor's kind where its status can be read; a vanished one is the tools' to report.
  struct stat next;
  if (::fstatat(c.fd.get(), baseName(f).c_str(), &next, 0) == 0) {
    if (auto kind = toolsCanRead(next, f); !kind) return fail(kind.error());
  }

  p.at.step = PassStep::test;
  auto moved = hasMovement(p.ctx, prevF, f, &p.at.test);
  if (!moved) return fail(moved.error());
  if (*moved) {
    c.lastMovementAt = modified;
    if (auto kept = keepWindow(p, c, modified); !kept) return fail(kept.error());
  }

  if (!(modified < plusSeconds(c.lastMovementAt, kWindowSeconds))) {
    p.at.step = PassStep::deletion;
    logLine({"deleting", prevF});
    if (auto removed = removeAt(c.fd.get(), name, prevF); !removed) return fail(removed.error());
    return Settled::passEnds;
  }
  p.at.step = PassStep::move;
  auto relocated = moveChunk(prevF, "movement",
                             ChunkOrigin{.dirFd = c.fd.get(),
                                         .name = name,
                                         .root = p.root,
                                         .rootDev = p.rootSt.st_dev,
                                         .rootIno = p.rootSt.st_ino,
                                         .cleaned = &p.cleaned});
  if (!relocated) return fail(relocated.error());
  return Settled::moved;
}

// Walks one camera folder, chunk by chunk, up to its newest.
Result<Settled> sweepCamera(Pass& p, const Fd& rootFd, const std::string& cam) {
  p.at = PassPosition{};
  p.at.step = PassStep::camera;
  p.at.root = p.root;
  p.at.camera = cam;
  p.at.windows = p.windowsFile;
  // Opened once, without following a link: the camera's chunks are reached through this
  // folder even if its name is pointed elsewhere during the walk.
  auto camFd = openFolder(rootFd.get(), baseName(cam), cam, true);
  if (!camFd) return fail(camFd.error());
  auto files = lsAt(*camFd, cam, false);
  if (!files) return fail(files.error());
  if (files->empty()) return Settled::moved;
  // The newest chunk, and everything whose path holds its stem, is left for a later pass.
  const std::string lastChunk = stemOf(baseName(files->back()));
  std::erase_if(*files,
                [&](const std::string& f) { return f.find(lastChunk) != std::string::npos; });
  if (files->empty()) return Settled::moved;

  Camera c{.fd = *camFd, .name = baseName(cam), .lastMovementAt = {}};
  if (auto kept = p.windows.find(c.name); kept != p.windows.end()) c.lastMovementAt = kept->second;
  for (size_t i = 1; i < files->size(); ++i) {
    auto settled = settle(p, c, (*files)[i - 1], (*files)[i]);
    if (!settled || *settled == Settled::passEnds) return settled;
  }
  return Settled::moved;
}

}  // namespace

Status Run(CancelToken& ctx, std::span<const std::string> args, PassPosition* where) {
  if (args.empty()) return fail(newError("usage: camsweep ROOT"));
  PassPosition local;
  PassPosition& at = where != nullptr ? *where : local;
  at = PassPosition{};
  Pass p{.ctx = ctx, .at = at, .root = args[0]};
  at.root = p.root;

  auto rootFd = openFolder(AT_FDCWD, p.root, p.root, false);
  if (!rootFd) return fail(rootFd.error());
  // Held until the process ends: the descriptor stays open for the whole pass.
  auto locked = lockTree(ctx, *rootFd, p.root);
  if (!locked) return locked;
  if (::fstat(rootFd->get(), &p.rootSt) != 0) return fail(fileError("open", p.root, errno));
  // Windows found by earlier passes, when asked to keep them; read before anything is moved
  // or deleted, so that a file that cannot be read changes nothing.
  const char* named = std::getenv(kWindowsVariable);
  p.windowsFile = named != nullptr ? named : "";
  if (!p.windowsFile.empty()) {
    at.step = PassStep::windows;
    at.windows = p.windowsFile;
    auto read = readWindows(p.windowsFile, nowInstant());
    if (!read) return fail(read.error());
    p.windows = std::move(*read);
    at.step = PassStep::root;
  }
  auto cams = lsAt(*rootFd, p.root, true);
  if (!cams) return fail(cams.error());
  for (const std::string& cam : *cams) p.camNames.insert(baseName(cam));
  for (const std::string& cam : *cams) {
    auto settled = sweepCamera(p, *rootFd, cam);
    if (!settled) return fail(settled.error());
    if (*settled == Settled::passEnds) return {};
  }
  return {};
}

}  // namespace camsweep
