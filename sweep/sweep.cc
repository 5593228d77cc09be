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

Status Run(CancelToken& ctx, std::span<const std::string> args, PassPosition* where) {
  if (args.empty()) return fail(newError("usage: camsweep ROOT"));
  PassPosition local;
  PassPosition& at = where != nullptr ? *where : local;
  at = PassPosition{};
  const std::string& root = args[0];
  at.root = root;

  auto rootFd = openFolder(AT_FDCWD, root, root, false);
  if (!rootFd) return fail(rootFd.error());
  // Held until the process ends: the descriptor stays open for the whole pass.
  auto locked = lockTree(ctx, *rootFd, root);
  if (!locked) return locked;
  struct stat rootSt;
  if (::fstat(rootFd->get(), &rootSt) != 0) return fail(fileError("open", root, errno));
  // Windows found by earlier passes, when asked to keep them; read before anything is moved
  // or deleted, so that a file that cannot be read changes nothing.
  const char* named = std::getenv(kWindowsVariable);
  const std::string windowsFile = named != nullptr ? named : "";
  Windows windows;
  if (!windowsFile.empty()) {
    at.step = PassStep::windows;
    at.windows = windowsFile;
    auto read = readWindows(windowsFile, nowInstant());
    if (!read) return fail(read.error());
    windows = std::move(*read);
    at.step = PassStep::root;
  }
  auto cams = lsAt(*rootFd, root, true);
  if (!cams) return fail(cams.error());
  std::set<std::string> camNames;
  for (const std::string& cam : *cams) camNames.insert(baseName(cam));

  for (const std::string& cam : *cams) {
    at = PassPosition{};
    at.step = PassStep::camera;
    at.root = root;
    at.camera = cam;
    at.windows = windowsFile;
    // Opened once, without following a link: the camera's chunks are reached through this
    // folder even if its name is pointed elsewhere during the walk.
    auto camFd = openFolder(rootFd->get(), baseName(cam), cam, true);
    if (!camFd) return fail(camFd.error());
    auto files = lsAt(*camFd, cam, false);
    if (!files) return fail(files.error());
    if (files->empty()) continue;
    // The newest chunk, and everything whose path holds its stem, is left for a later pass.
    const std::string lastChunk = stemOf(baseName(files->back()));
    std::erase_if(*files, [&](const std::string& p) { return p.find(lastChunk) != p.npos; });
    if (files->empty()) continue;

    const std::string camName = baseName(cam);
    Instant lastMovementAt;
    if (auto kept = windows.find(camName); kept != windows.end()) lastMovementAt = kept->second;
    std::string prevF = files->front();
    for (size_t i = 1; i < files->size(); ++i) {
      const std::string& f = (*files)[i];
      const std::string name = baseName(prevF);
      at.chunk = prevF;
      at.successor = f;
      at.step = PassStep::status;
      struct stat prev;
      if (::fstatat(camFd->get(), name.c_str(), &prev, 0) != 0) {
        return fail(fileError("stat", prevF, errno));
      }
      const Instant modified{.sec = prev.st_mtim.tv_sec, .nsec = prev.st_mtim.tv_nsec};
      if (auto kind = toolsCanRead(prev, prevF); !kind) return kind;
      // The successor's kind where its status can be read; a vanished one is the tools' to
      // report.
      struct stat next;
      if (::fstatat(camFd->get(), baseName(f).c_str(), &next, 0) == 0) {
        if (auto kind = toolsCanRead(next, f); !kind) return kind;
      }

      at.step = PassStep::test;
      auto moved = hasMovement(ctx, prevF, f, &at.test);
      if (!moved) return fail(moved.error());
      if (*moved) {
        lastMovementAt = modified;
        // On stable storage before the chunk is moved: a later pass then keeps the window
        // even if this one ends before it reaches the chunks the window covers.
        if (!windowsFile.empty() && windows[camName] != modified) {
          at.step = PassStep::windows;
          windows[camName] = modified;
          std::erase_if(windows, [&](const auto& w) { return !camNames.contains(w.first); });
          if (auto kept = writeWindows(windowsFile, windows); !kept) return kept;
        }
      }

      const bool inWindow = modified < plusSeconds(lastMovementAt, kWindowSeconds);
      if (!inWindow) {
        at.step = PassStep::deletion;
        logLine({"deleting", prevF});
        return removeAt(camFd->get(), name, prevF);
      }
      at.step = PassStep::move;
      auto relocated = moveChunk(prevF, "movement",
                                 ChunkOrigin{.dirFd = camFd->get(),
                                             .name = name,
                                             .root = root,
                                             .rootDev = rootSt.st_dev,
                                             .rootIno = rootSt.st_ino});
      if (!relocated) return relocated;
      prevF = f;
    }
  }
  return {};
}

}  // namespace camsweep
