#include "sweep/sweep.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <set>
#include <vector>

#include "base/clock.h"
#include "base/dir.h"
#include "base/fd.h"
#include "base/hold.h"
#include "base/lock.h"
#include "base/log.h"
#include "base/path.h"
#include "base/remove.h"
#include "motion/movement.h"
#include "store/move.h"
#include "sweep/ahead.h"
#include "sweep/judge.h"
#include "sweep/list.h"
#include "sweep/record.h"
#include "sweep/windows.h"

namespace camsweep {
namespace {

// How long passes follow one another in one process when tests run ahead.
constexpr double kAheadSeconds = 30;

// What a pass holds while it walks the cameras.
struct Pass {
  CancelToken& ctx;
  PassPosition& at;
  const std::string& root;
  const PassOptions& opt;
  RecordSink& rec;
  Fd rootFd{};
  struct stat rootSt {};
  LockFile ownLockFile{};              // the lock file, when the pass holds it itself
  const LockFile* lockFile = nullptr;  // the lock file; null: none
  std::optional<WindowsFile> windows{};
  // The movement folders whose leftover temporaries this pass has removed.
  std::set<std::pair<dev_t, ino_t>> cleaned{};
  // The tests run ahead, when asked for; null: one at a time.
  Lookahead* ahead = nullptr;
};

// One camera being walked: its folder, its name, and the time of its last movement.
struct Camera {
  const Fd& fd;
  const ByteLock& byte;  // its byte of the lock file; fd -1: none
  std::string path;
  std::string name;
  Instant lastMovementAt;
};

// What became of a chunk: moved, so the walk goes on; deleted, which ends the pass; or left
// alone, with the rest of its camera, because the camera folder or the chunk is no longer the
// one judged.
enum class Settled { moved, passEnds, cameraLeft };

// Whether the camera folder `name` of the root is gone, for a windows file written anew: looked
// up now, through the root the pass holds, since a camera made after the listing may have had a
// window from another pass meanwhile.
bool cameraGone(const Pass& p, std::string_view name) {
  struct stat st;
  return ::fstatat(p.rootFd.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
         errno == ENOENT;
}

// Keeps the camera's window on stable storage before the chunk is moved: a later pass then
// keeps it even if this one ends before it reaches the chunks the window covers.
Status keepWindowOf(Pass& p, const Camera& c, const Instant& modified) {
  if (!p.windows || windowOf(*p.windows, c.name) == modified) return {};
  p.at.step = PassStep::windows;
  return keepWindow(p.ctx, *p.windows, c.name, modified,
                    [&](std::string_view name) { return cameraGone(p, name); });
}

}  // namespace

namespace {

// Whether the camera's name still leads to the folder the walk holds, and the pair's entries
// there to the files judged, not written to since (the tools' verdict is of what they held).
bool stillJudged(const Pass& p, const Camera& c, const std::string& chunk, const std::string& f,
                 const JudgedPair& judged) {
  struct stat now;
  if (!stillNamed(p.rootFd.get(), c.name, c.fd.get()) ||
      ::fstatat(c.fd.get(), baseName(chunk).c_str(), &now, 0) != 0 ||
      !sameFile(now, judged.chunk)) {
    return false;
  }
  // A successor whose status could not be read failed the test before this.
  return !judged.successor || (::fstatat(c.fd.get(), baseName(f).c_str(), &now, 0) == 0 &&
                               sameFile(now, *judged.successor));
}

// Compares the chunk `chunk` with its successor `f`; moves it when it shows movement or falls
// in the window of the camera's last movement, else deletes it.
Result<Settled> settle(Pass& p, Camera& c, const std::string& chunk, const std::string& f) {
  const std::string name = baseName(chunk);
  const PairPlace place{.rootFd = p.rootFd.get(),
                        .camFd = c.fd.get(),
                        .camName = c.name,
                        .confined = p.opt.confined,
                        .largest = p.opt.largest};
  auto judged = judgeChunkPair(p.ctx, place, chunk, f, p.at, p.ahead);
  if (!judged) return fail(judged.error());
  const JudgedPair& checked = judged->files;
  const Instant modified = checked.chunk.modified;
  const Decision d = decide(judged->judgement, modified, c.lastMovementAt);
  // A pass acts on a camera, and keeps a window of it, only while it still holds the camera's
  // byte of the lock file: a host cut off from a shared file system for longer than its server
  // waits loses its locks unawares, and whichever host sweeps the camera meanwhile judges the
  // pair itself. A window line written late would stand for the camera's window in place of a
  // newer one that host kept.
  const int probe = p.lockFile != nullptr ? p.lockFile->probe.get() : -1;
  if (c.byte.fd >= 0 && !byteStillOurs(c.byte.fd, c.byte.at, probe)) return Settled::cameraLeft;
  if (d.fate == Fate::movement) {
    recordMovement(p.rec, c.path, chunk, f, modified, c.lastMovementAt, p.at.test.percent);
    c.lastMovementAt = d.lastMovementAt;
    if (auto kept = keepWindowOf(p, c, modified); !kept) return fail(kept.error());
  }

  // A confined pass acts on its verdict only while the camera's name leads to the folder it
  // holds and the pair there is the files judged; otherwise a later pass judges afresh.
  if (p.opt.confined && !stillJudged(p, c, chunk, f, checked)) return Settled::cameraLeft;
  if (d.fate == Fate::deletion) {
    p.at.step = PassStep::deletion;
    logLine({"deleting", chunk});
    if (auto removed = removeAt(c.fd.get(), name, chunk); !removed) return fail(removed.error());
    recordDeleted(p.rec, chunk);
    return Settled::passEnds;
  }
  p.at.step = PassStep::move;
  if (d.fate == Fate::window) recordWindow(p.rec, chunk, c.lastMovementAt);
  const std::string rel = c.name + "/" + name;
  auto relocated = moveChunk(chunk, kMovementTree,
                             ChunkOrigin{.dirFd = c.fd.get(),
                                         .name = name,
                                         .root = p.root,
                                         .rootDev = p.rootSt.st_dev,
                                         .rootIno = p.rootSt.st_ino,
                                         .cleaned = &p.cleaned,
                                         .beneathFd = p.opt.confined ? p.rootFd.get() : -1,
                                         .beneathPath = rel,
                                         .noFollow = false,
                                         .dev = checked.chunk.dev,
                                         .ino = checked.chunk.ino,
                                         .camParentFd = p.opt.confined ? p.rootFd.get() : -1,
                                         .camName = c.name,
                                         .keepBoth = p.opt.keepBoth});
  if (!relocated) {
    // The folder renamed or swapped while the chunk was copied: nothing was put in place.
    if (p.opt.confined && isNotJudged(relocated.error()) &&
        !stillNamed(p.rootFd.get(), c.name, c.fd.get())) {
      return Settled::cameraLeft;
    }
    return fail(relocated.error());
  }
  recordMoved(p.rec, chunk, pathInTree(chunk));
  return Settled::moved;
}

// The camera folder, opened and held: by this walk, or, when tests run ahead, by the run
// already. Null when another pass holds it. A pass given its cameras leaves a held one alone; a
// whole-tree pass waits for it holding no other camera: the cameras that the run holds are let
// go first, or two runs, each holding what the other waits for, would wait for ever.
Result<const CameraHold*> cameraFolder(Pass& p, const std::string& cam, CameraHold& hold) {
  if (p.ahead != nullptr) {
    if (auto it = p.ahead->held.find(cam); it != p.ahead->held.end()) {
      // Only while the name still leads to the folder held: one renamed away or replaced is
      // let go, and the name opened again.
      if (stillNamed(p.rootFd.get(), baseName(cam), it->second.folder.get())) {
        return &it->second;
      }
      p.ahead->held.erase(it);
      p.ahead->windowRead.erase(cam);
    }
  }
  // Opened once, without following a link: the camera's chunks are reached through this
  // folder even if its name is pointed elsewhere during the walk.
  auto camFd = openFolder(p.rootFd.get(), baseName(cam), cam, true);
  if (!camFd) return fail(camFd.error());
  const HoldWait how{.wait = !p.opt.cameras, .beforeWait = [&p] {
                       if (p.ahead != nullptr) letCamerasGo(*p.ahead);
                     }};
  auto held = holdCamera(p.ctx, std::move(*camFd), baseName(cam), cam, p.lockFile, how, hold);
  if (!held) return fail(held.error());
  if (!*held) return nullptr;
  if (p.ahead == nullptr) return &hold;
  CameraHold& kept = p.ahead->held[cam];
  kept = std::move(hold);
  p.ahead->windowRead.erase(cam);
  return &kept;
}

// The camera's window, read once the camera is held: what another pass found before is there.
// A pass of a run that has held the camera since it last read the file has it already. A camera
// seen gone before is here: its window's line again says so, so that a folder renamed away at
// two looks an hour apart keeps its window while it is swept between.
Status windowOfCamera(Pass& p, Camera& c) {
  if (!p.windows) return {};
  p.at.step = PassStep::windows;
  if (p.ahead == nullptr || !p.ahead->windowRead.contains(c.path)) {
    if (auto read = refreshWindows(p.ctx, *p.windows); !read) return fail(read.error());
    if (p.ahead != nullptr) p.ahead->windowRead.insert(c.path);
  }
  const std::optional<Instant> kept = windowOf(*p.windows, c.name);
  if (!kept) return {};
  c.lastMovementAt = *kept;
  if (!p.windows->text.goneSince.contains(windowKey(p.windows->rootKey, c.name))) return {};
  return keepWindow(p.ctx, *p.windows, c.name, *kept,
                    [&](std::string_view name) { return cameraGone(p, name); });
}

// Walks one camera folder, chunk by chunk, up to its newest, holding the folder's lock.
Result<Settled> sweepCamera(Pass& p, const std::string& cam) {
  p.at = PassPosition{};
  p.at.step = PassStep::camera;
  p.at.root = p.root;
  p.at.camera = cam;
  p.at.windows = p.opt.windows;
  CameraHold hold;
  auto camFd = cameraFolder(p, cam, hold);
  if (!camFd) return fail(camFd.error());
  if (*camFd == nullptr) {
    recordBusy(p.rec, cam);
    return Settled::moved;
  }
  auto files = lsAt((*camFd)->folder, cam, false);
  if (!files) return fail(files.error());
  recordListed(p.rec, cam, static_cast<long long>(files->size()));
  if (files->empty()) return Settled::moved;
  // The newest chunk, and everything whose path holds its stem, is left for a later pass.
  const std::vector<std::string> walk = chunksToWalk(std::move(*files));
  if (walk.empty()) return Settled::moved;

  Camera c{.fd = (*camFd)->folder,
           .byte = (*camFd)->byte,
           .path = cam,
           .name = baseName(cam),
           .lastMovementAt = {}};
  if (auto read = windowOfCamera(p, c); !read) return fail(read.error());
  for (size_t i = 1; i < walk.size(); ++i) {
    if (p.ahead != nullptr) {
      lookAhead(p.ctx, *p.ahead, p.rootFd.get(), c.fd.get(), c.name, p.opt.confined, walk, i - 1);
    }
    auto settled = settle(p, c, walk[i - 1], walk[i]);
    if (settled && *settled == Settled::cameraLeft) {
      // Left for a later pass, as a camera another pass holds is.
      recordBusy(p.rec, cam);
      return Settled::moved;
    }
    if (!settled || *settled == Settled::passEnds) return settled;
  }
  return Settled::moved;
}

// The lock file of hosts that share the tree, when the pass is given one; held open for the
// whole run when tests run ahead, so that the bytes locked stay its own.
Status useLockFile(Pass& p) {
  const std::string& file = p.opt.lockFile;
  if (file.empty()) return {};
  if (p.ahead != nullptr && p.ahead->lockFile.fd.valid()) {
    p.lockFile = &p.ahead->lockFile;
    return {};
  }
  auto opened = openLockFile(p.ctx, file);
  if (!opened) return fail(opened.error());
  LockFile& owner = p.ahead != nullptr ? p.ahead->lockFile : p.ownLockFile;
  owner = std::move(*opened);
  p.lockFile = &owner;
  return {};
}

Status readStoredWindows(Pass& p) {
  if (p.opt.windows.empty()) return {};
  p.at.windows = p.opt.windows;
  // A pass that follows another of its run has the file as that pass left it, and reads it
  // again for a camera the run did not hold since (windowOfCamera), before it acts there.
  if (p.windows) return {};
  p.at.step = PassStep::windows;
  auto read = openWindows(p.ctx, p.opt.windows, windowsRootKey(p.root));
  if (!read) return fail(read.error());
  p.windows = std::move(*read);
  recordSkippedWindows(p.rec, p.opt.windows, p.windows->text);
  p.at.step = PassStep::root;
  return {};
}

// The camera folders to walk: those named, or every one the root lists.
Result<std::vector<std::string>> camerasOf(Pass& p) {
  std::vector<std::string> cams;
  if (p.opt.cameras) {
    for (const std::string& name : *p.opt.cameras) cams.push_back(joinPath(p.root, name));
    return cams;
  }
  return lsAt(p.rootFd, p.root, true);
}

}  // namespace

namespace {

// One pass; true when it ended with a deletion.
Result<bool> onePass(Pass& p) {
  p.at = PassPosition{};
  p.at.root = p.root;
  auto rootFd = openFolder(AT_FDCWD, p.root, p.root, false);
  if (!rootFd) return fail(rootFd.error());
  p.rootFd = std::move(*rootFd);
  if (::fstat(p.rootFd.get(), &p.rootSt) != 0) return fail(fileError("open", p.root, errno));
  if (auto opened = useLockFile(p); !opened) return fail(opened.error());
  // Windows found by earlier passes, when asked to keep them; read before anything is moved
  // or deleted, so that a file that cannot be read changes nothing.
  if (auto read = readStoredWindows(p); !read) return fail(read.error());
  auto cams = camerasOf(p);
  if (!cams) return fail(cams.error());
  for (const std::string& cam : *cams) {
    auto settled = sweepCamera(p, cam);
    if (!settled) return fail(settled.error());
    if (*settled == Settled::passEnds) return true;
  }
  return false;
}

}  // namespace

Status Run(CancelToken& ctx, std::span<const std::string> args, const PassOptions& options,
           PassPosition* where, RecordSink* record) {
  if (args.empty()) return fail(newError("usage: camsweep ROOT"));
  PassPosition local;
  PassPosition& at = where != nullptr ? *where : local;
  RecordSink noRecord;
  RecordSink& rec = record != nullptr ? *record : noRecord;
  if (options.ahead == 0 && options.engine.empty()) {
    Pass p{.ctx = ctx, .at = at, .root = args[0], .opt = options, .rec = rec};
    auto ended = onePass(p);
    if (!ended) return fail(ended.error());
    return {};
  }
  // Passes one after the other while they delete, the tests run ahead serving the next.
  Lookahead la;
  la.depth = std::max(options.ahead, 1);
  la.engine.program = options.engine;
  // With slots shared among the loop's passes, one worker of its own: the rest in the slots.
  la.engine.slots = openSlots(options.slots);
  la.engine.workers = la.engine.slots.fd.valid() ? 1 : la.depth;
  la.largest = options.largest;
  const double until = monotonicSeconds() + kAheadSeconds;
  Result<bool> ended = true;
  std::optional<WindowsFile> windows;  // as the run's last pass left it
  while (ended && *ended && monotonicSeconds() < until && !isCancelled(ctx)) {
    Pass p{.ctx = ctx,
           .at = at,
           .root = args[0],
           .opt = options,
           .rec = rec,
           .windows = std::move(windows),
           .ahead = &la};
    ended = onePass(p);
    windows = std::move(p.windows);
  }
  dropAhead(la);
  if (!ended) return fail(ended.error());
  return {};
}

}  // namespace camsweep
