#include "loop/keep.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/cancel.h"
#include "base/clock.h"
#include "base/dir.h"
#include "base/fd.h"
#include "base/hold.h"
#include "base/lock.h"
#include "base/log.h"
#include "base/path.h"
#include "base/run.h"
#include "store/move.h"
#include "sweep/windows.h"

namespace camsweep {
namespace {

constexpr int kKept = 0;
constexpr int kFailed = 1;
constexpr int kBusy = 3;

// Puts the camera's window back as it was before its last movement, when that movement was
// shown only against the file just kept aside and the window is still that movement's.
void withdrawWindow(const KeepRequest& r, const Output& say) {
  if (r.windows.empty() || !r.movement || r.movement->successor != r.file.path) return;
  CancelToken none;  // bound to no signal: the lock is waited for, briefly, as any pass would
  auto w = openWindows(none, r.windows, windowsRootKey(r.root));
  if (w && windowOf(*w, r.camera) == r.movement->at) {
    auto kept =
        keepWindow(none, *w, r.camera, r.movement->before, [](std::string_view) { return false; });
    if (kept) return;
    w = fail(kept.error());
  }
  if (!w) {
    say.write("camsweep-loop: the window that " + escapeControls(r.movement->chunk) +
                  " opened against " + escapeControls(r.file.path) + " stays: " + w.error().text +
                  "\n",
              Priority::warning);
  }
}

// The child's work; its exit status says how it went, and `why` gets the reason it failed.
int keepAsideNow(const KeepRequest& r, const Output& say, int why) {
  auto failed = [&](const std::string& text) {
    (void)writeAll(why, text);  // the status tells where the reason cannot be written
    return kFailed;
  };
  Fd rootFd(::open(r.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat rootSt;
  if (!rootFd.valid() || ::fstat(rootFd.get(), &rootSt) != 0) {
    return failed(fileError("open", r.root, errno).text);
  }
  LockFile lockFile;
  CancelToken none;  // bound to no signal: the header's lock is held briefly by any pass
  if (!r.lockFile.empty()) {
    auto opened = openLockFile(none, r.lockFile);
    if (!opened) return failed(opened.error().text);
    lockFile = std::move(*opened);
  }
  // The camera folder, never through a link, and held as a pass holds it (never waited for).
  Fd opened = openSubfolder(rootFd.get(), r.camera);
  if (!opened.valid()) return failed(fileError("open", joinPath(r.root, r.camera), errno).text);
  CameraHold hold;
  auto taken = holdCamera(none, std::move(opened), r.camera, joinPath(r.root, r.camera),
                          lockFile.fd.valid() ? &lockFile : nullptr, HoldWait{}, hold);
  if (!taken) return failed(taken.error().text);
  if (!*taken) return kBusy;
  const Fd& cam = hold.folder;
  // A name that no longer leads to the folder locked (renamed or swapped meanwhile) is left
  // for the next failure to try again.
  if (!stillNamed(rootFd.get(), r.camera, cam.get())) return kBusy;
  const std::string name = baseName(r.file.path);
  struct stat st;
  if (::fstatat(cam.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return failed(fileError("open", r.file.path, errno).text);
  }
  const ChunkOrigin origin{.dirFd = cam.get(),
                           .name = name,
                           .root = r.root,
                           .rootDev = rootSt.st_dev,
                           .rootIno = rootSt.st_ino,
                           .cleaned = nullptr,
                           .beneathFd = -1,
                           .beneathPath = {},
                           .noFollow = true,
                           .dev = st.st_dev,
                           .ino = st.st_ino,
                           .camParentFd = rootFd.get(),
                           .camName = r.camera,
                           .keepBoth = true};
  auto announce = [&](const std::string& dest) {
    std::string line =
        formatLogLine(realTime().tv_sec, {"keeping", "unreadable", r.file.path, "as", dest});
    line.pop_back();
    // The reason is in words, or the report's first line, escaped already.
    say.write(line + ": " + r.why + "\n", Priority::warning);
  };
  const Status kept = S_ISLNK(st.st_mode)
                          ? relocateLink(r.file.path, kMovementTree, origin, announce)
                          : relocate(r.file.path, kMovementTree, origin, announce);
  if (!kept) return failed(kept.error().text);
  withdrawWindow(r, say);
  return kKept;
}

}  // namespace

bool keepWindowsAside(const std::string& file, const std::string& reason, const Output& say) {
  const std::string bad = file + ".bad";
  auto warn = [&](const std::string& tail) {
    say.write("camsweep-loop: the movement windows cannot be read (" + reason + ")" + tail + "\n",
              Priority::warning);
  };
  // Held while it is renamed, so that no pass adds a window to the file being put aside.
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.valid()) {
    for (int tries = 0;; ++tries) {
      auto taken = tryLock(fd.get(), LOCK_EX, file);
      if (taken && *taken) break;
      if (tries == 100) {
        warn(" nor kept aside: another holds its lock");
        return false;
      }
      struct timespec pause = {0, 10'000'000};
      (void)::nanosleep(&pause, nullptr);  // a pass holds it for a write or a read: briefly
    }
  }
  if (::rename(file.c_str(), bad.c_str()) != 0) {
    warn(" nor kept aside: rename: " + reasonText(errno));
    return false;
  }
  warn("; kept aside as " + escapeControls(bad) + ", windows start afresh");
  return true;
}

Result<KeepAside> startKeepAside(KeepRequest req, const Output& say) {
  auto child = startWorker([&](int why) { return keepAsideNow(req, say, why); });
  if (!child) return fail(child.error());
  KeepAside k;
  k.req = std::move(req);
  k.child = std::move(*child);
  return k;
}

bool keepAsideOver(const KeepAside& k) {
  return k.child.ended || k.child.reaped || k.child.waitErr != 0;
}

Kept finishKeepAside(KeepAside& k) {
  takeInAvailable(k.child);
  k.failure = std::move(k.child.out);
  // Its end could not be waited for: it goes (the file stays whole where it was).
  if (!k.child.ended && k.child.waitErr != 0) (void)signalChild(k.child, SIGKILL);
  (void)reapChild(k.child);  // it has ended, or was killed just now: nothing else to wait for
  if (k.child.waitErr != 0 && k.failure.empty()) {
    k.failure = "the wait for it failed (" + reasonText(k.child.waitErr) + ")";
  }
  if (k.child.waitErr == 0 && exitedWithCode(k.child.end, kKept)) return Kept::kept;
  if (k.child.waitErr == 0 && exitedWithCode(k.child.end, kBusy)) return Kept::busy;
  if (k.failure.empty()) k.failure = "ended with " + statusError(k.child.end).text;
  return Kept::failed;
}

}  // namespace camsweep
