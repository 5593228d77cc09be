#include "sweep/sweep.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "base/clock.h"
#include "base/dir.h"
#include "base/durable.h"
#include "base/fd.h"
#include "base/lock.h"
#include "base/log.h"
#include "base/path.h"
#include "base/remove.h"
#include "motion/movement.h"
#include "store/move.h"
#include "sweep/ahead.h"
#include "sweep/damaged.h"
#include "sweep/list.h"
#include "sweep/record.h"
#include "sweep/registration.h"
#include "sweep/windows.h"

namespace camsweep {
namespace {

// How long passes follow one another in one process when tests run ahead.
constexpr double kAheadSeconds = 30;

Instant plusSeconds(Instant t, long long s) {
  long long sum = 0;
  if (__builtin_add_overflow(t.sec, s, &sum)) return Instant{.sec = LLONG_MAX, .nsec = 999999999};
  return Instant{.sec = sum, .nsec = t.nsec};
}

// A pipe would block the tools for good and a device feed them without end: a chunk or
// successor (its status following links) that is neither a regular file nor a folder fails
// before they run. Folders are left to the tools to judge.
Status toolsCanRead(const struct stat& st, const std::string& path) {
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return {};
  return fail(errorf("read %s: not a regular file", escapeControls(path)));
}

Error leadsOut(const std::string& path) {
  return errorf("read %s: a link that leads out of the recording tree", escapeControls(path));
}

}  // namespace

std::string stemOf(const std::string& name) {
  return name.substr(0, name.find('.'));
}

std::vector<std::string> chunksToWalk(std::vector<std::string> files) {
  const std::string lastChunk = stemOf(baseName(files.back()));
  // A file named as a move's temporary is left where it is too: saved under that name, it would
  // be taken for a temporary that a killed move left, and removed by the next move into its
  // folder.
  std::erase_if(files, [&](const std::string& f) {
    return f.find(lastChunk) != std::string::npos || isTempName(baseName(f));
  });
  return files;
}

bool inWindow(Instant modified, Instant lastMovementAt) {
  return modified < plusSeconds(lastMovementAt, kWindowSeconds);
}

namespace {

std::string variable(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// CAMSWEEP_CAMERAS: names separated by "/", none empty, "." or "..".
Result<std::vector<std::string>> cameraNames(const std::string& cams) {
  std::vector<std::string> names;
  for (size_t start = 0;;) {
    const size_t slash = cams.find('/', start);
    std::string n = cams.substr(start, slash == std::string::npos ? slash : slash - start);
    if (n.empty() || n == "." || n == "..") {
      return fail(
          newError("CAMSWEEP_CAMERAS: not a camera folder's name: \"" + escapeControls(n) + "\""));
    }
    names.push_back(std::move(n));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// CAMSWEEP_RECORD_FD: a descriptor above the standard ones, open on a pipe, socket or file.
Result<int> recordDescriptor(const std::string& r) {
  int fd = -1;
  auto [end, ec] = std::from_chars(r.data(), r.data() + r.size(), fd);
  struct stat st;
  const bool open = ec == std::errc() && end == r.data() + r.size() && fd >= 3 &&
                    ::fstat(fd, &st) == 0 &&
                    (S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode) || S_ISSOCK(st.st_mode));
  if (!open) {
    return fail(newError(std::string(kRecordVariable) + ": not an open descriptor: \"" +
                         escapeControls(r) + "\""));
  }
  // The tools the pass runs are not given it.
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    return fail(errorf("%s: %w", kRecordVariable, sysError(errno)));
  }
  return fd;
}

}  // namespace

Result<PassOptions> passOptions(const std::string& root) {
  PassOptions o;
  o.windows = variable(kWindowsVariable);
  if (const std::string cams = variable("CAMSWEEP_CAMERAS"); !cams.empty()) {
    auto names = cameraNames(cams);
    if (!names) return fail(names.error());
    o.cameras = std::move(*names);
  }
  for (auto [name, on] : {std::pair{"CAMSWEEP_CONFINED", &o.confined},
                          std::pair{"CAMSWEEP_KEEP_BOTH", &o.keepBoth}}) {
    const std::string v = variable(name);
    if (!v.empty() && v != "0" && v != "1") {
      return fail(newError(std::string(name) + ": not 0 or 1: \"" + escapeControls(v) + "\""));
    }
    *on = v == "1";
  }
  if (const std::string r = variable(kRecordVariable); !r.empty()) {
    auto fd = recordDescriptor(r);
    if (!fd) return fail(fd.error());
    o.recordFd = *fd;
  }
  o.lockFile = variable("CAMSWEEP_LOCK_FILE");
  auto largest = largestOf(variable(kLargestVariable));
  if (!largest) return fail(largest.error());
  o.largest = *largest;
  if (const std::string a = variable("CAMSWEEP_AHEAD"); !a.empty()) {
    auto [end, ec] = std::from_chars(a.data(), a.data() + a.size(), o.ahead);
    if (ec != std::errc() || end != a.data() + a.size() || o.ahead < 0 || o.ahead > 64) {
      return fail(
          newError("CAMSWEEP_AHEAD: not a number from 0 to 64: \"" + escapeControls(a) + "\""));
    }
  }
  // A pass by hand beside a camsweep-loop of the same tree keeps to that loop's windows and lock
  // files, or does not run (sweep/registration.h); CAMSWEEP_WINDOWS set, even empty, decides.
  if (std::getenv(kWindowsVariable) == nullptr) {
    auto service = findService(runtimeFolder(), windowsRootKey(root));
    if (!service) return fail(service.error());
    if (const std::optional<ServiceFiles>& found = *service; found.has_value()) {
      o.windows = found->windows;
      if (o.lockFile.empty()) o.lockFile = found->lockFile;
    }
  }
  return o;
}

off_t cameraLockOffset(const SipKey& key, std::string_view name) {
  // 40 bits of the keyed hash: far within any file system's range, and above the header.
  return kLockHeaderBytes + static_cast<off_t>(sipHash24(key, name) & ((uint64_t{1} << 40) - 1));
}

namespace {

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

// In a confined pass: fails when the entry `name` of the camera folder is a link that leads out
// of the recording tree (or a link at all, where the kernel cannot tell where links lead).
Status staysWithin(int rootFd, int camFd, const std::string& camName, const std::string& name,
                   const std::string& path) {
  struct stat st;
  if (::fstatat(camFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
    return {};
  }
  struct open_how how {};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const std::string rel = camName + "/" + name;
  Fd reached(static_cast<int>(::syscall(SYS_openat2, rootFd, rel.c_str(), &how, sizeof how)));
  // A dangling link is the status read's to report.
  if (reached.valid() || errno == ENOENT) return {};
  return fail(leadsOut(path));
}

}  // namespace

Result<JudgedChunk> checkPair(int rootFd, int camFd, const std::string& camName,
                              const std::string& path, const std::string& successor, bool confined,
                              off_t largest) {
  const std::string name = baseName(path);
  struct stat prev;
  if (::fstatat(camFd, name.c_str(), &prev, 0) != 0) return fail(fileError("stat", path, errno));
  if (auto kind = toolsCanRead(prev, path); !kind) return fail(kind.error());
  if (auto whole = judgedWhole(prev, largest, path); !whole) return fail(whole.error());
  if (confined) {
    if (auto within = staysWithin(rootFd, camFd, camName, name, path); !within) {
      return fail(within.error());
    }
  }
  // The successor's kind where its status can be read; a vanished one is the tools' to report.
  struct stat next;
  if (::fstatat(camFd, baseName(successor).c_str(), &next, 0) == 0) {
    if (auto kind = toolsCanRead(next, successor); !kind) return fail(kind.error());
    if (auto whole = judgedWhole(next, largest, successor); !whole) return fail(whole.error());
    if (confined) {
      auto within = staysWithin(rootFd, camFd, camName, baseName(successor), successor);
      if (!within) return fail(within.error());
    }
  }
  return JudgedChunk{.modified = {.sec = prev.st_mtim.tv_sec, .nsec = prev.st_mtim.tv_nsec},
                     .dev = prev.st_dev,
                     .ino = prev.st_ino,
                     .size = prev.st_size,
                     .changed = {.sec = prev.st_ctim.tv_sec, .nsec = prev.st_ctim.tv_nsec}};
}

namespace {

// Whether the camera's name still leads to the folder the walk holds, and the chunk's entry
// there to the file `judged`, not written to since (the tools' verdict is of what it held).
bool stillJudged(const Pass& p, const Camera& c, const std::string& name,
                 const JudgedChunk& judged) {
  struct stat now;
  if (!stillNamed(p.rootFd.get(), c.name, c.fd.get()) ||
      ::fstatat(c.fd.get(), name.c_str(), &now, 0) != 0) {
    return false;
  }
  const Instant modified{.sec = now.st_mtim.tv_sec, .nsec = now.st_mtim.tv_nsec};
  const Instant changed{.sec = now.st_ctim.tv_sec, .nsec = now.st_ctim.tv_nsec};
  return now.st_dev == judged.dev && now.st_ino == judged.ino && now.st_size == judged.size &&
         modified == judged.modified && changed == judged.changed;
}

// Compares the chunk `prevF` with its successor `f`; moves it when it shows movement or falls
// in the window of the camera's last movement, else deletes it.
Result<Settled> settle(Pass& p, Camera& c, const std::string& prevF, const std::string& f) {
  const std::string name = baseName(prevF);
  p.at.chunk = prevF;
  p.at.successor = f;
  p.at.step = PassStep::status;
  auto checked =
      checkPair(p.rootFd.get(), c.fd.get(), c.name, prevF, f, p.opt.confined, p.opt.largest);
  if (!checked) return fail(checked.error());
  const Instant modified = checked->modified;

  p.at.step = PassStep::test;
  auto moved = p.ahead != nullptr ? judgeAhead(p.ctx, *p.ahead, c.fd.get(), prevF, f, &p.at.test)
                                  : hasMovement(p.ctx, prevF, f, &p.at.test);
  if (!moved) return fail(moved.error());
  if (*moved) {
    recordMovement(p.rec, c.path, prevF, f, modified, c.lastMovementAt, p.at.test.percent);
    c.lastMovementAt = modified;
    if (auto kept = keepWindowOf(p, c, modified); !kept) return fail(kept.error());
  }

  // A confined pass acts on its verdict only while the camera's name leads to the folder it
  // holds and the chunk there is the file judged; otherwise a later pass judges afresh.
  if (p.opt.confined && !stillJudged(p, c, name, *checked)) return Settled::cameraLeft;
  if (!inWindow(modified, c.lastMovementAt)) {
    p.at.step = PassStep::deletion;
    logLine({"deleting", prevF});
    if (auto removed = removeAt(c.fd.get(), name, prevF); !removed) return fail(removed.error());
    recordDeleted(p.rec, prevF);
    return Settled::passEnds;
  }
  p.at.step = PassStep::move;
  if (!*moved) recordWindow(p.rec, prevF, c.lastMovementAt);
  const std::string rel = c.name + "/" + name;
  auto relocated = moveChunk(prevF, "movement",
                             ChunkOrigin{.dirFd = c.fd.get(),
                                         .name = name,
                                         .root = p.root,
                                         .rootDev = p.rootSt.st_dev,
                                         .rootIno = p.rootSt.st_ino,
                                         .cleaned = &p.cleaned,
                                         .beneathFd = p.opt.confined ? p.rootFd.get() : -1,
                                         .beneathPath = rel,
                                         .noFollow = false,
                                         .dev = checked->dev,
                                         .ino = checked->ino,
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
  recordMoved(p.rec, prevF, replaceAll(prevF, "record", "movement"));
  return Settled::moved;
}

// Takes one of the camera's locks: tried, and where another pass holds it, left alone by a pass
// given its cameras, or waited for by a whole-tree pass. A pass waits holding no other camera:
// the cameras that the run holds are let go first, or two runs, each holding what the other
// waits for, would wait for ever.
template <class Try, class Wait>
Result<bool> takeLock(Pass& p, Try attempt, Wait wait) {
  auto taken = attempt();
  if (!taken || *taken || p.opt.cameras) return taken;
  if (p.ahead != nullptr) letCamerasGo(*p.ahead);
  if (auto locked = wait(); !locked) return fail(locked.error());
  return true;
}

// Takes the camera's locks: its folder's, and its byte of the lock file when there is one.
// False when another pass holds them.
Result<bool> holdCamera(Pass& p, int camFd, const std::string& cam, ByteLock& byte) {
  auto folder = takeLock(
      p, [&] { return tryLock(camFd, LOCK_EX, cam); },
      [&] { return waitLock(p.ctx, camFd, LOCK_EX, cam); });
  if (!folder || !*folder || p.lockFile == nullptr) return folder;
  const int fd = p.lockFile->fd.get();
  const off_t at = cameraLockOffset(p.lockFile->key, baseName(cam));
  auto taken = takeLock(
      p, [&] { return tryByteLock(fd, at, p.opt.lockFile); },
      [&] { return waitByteLock(p.ctx, fd, at, p.opt.lockFile); });
  if (!taken || !*taken) return taken;
  byte.fd = fd;
  byte.at = at;
  return true;
}

// The camera folder, opened and held: by this walk, or, when tests run ahead, by the run
// already. Null when another pass holds it.
Result<const Fd*> cameraFolder(Pass& p, const std::string& cam, Fd& opened, ByteLock& byte) {
  if (p.ahead != nullptr) {
    if (auto it = p.ahead->held.find(cam); it != p.ahead->held.end()) {
      // Only while the name still leads to the folder held: one renamed away or replaced is
      // let go, and the name opened again.
      if (stillNamed(p.rootFd.get(), baseName(cam), it->second.fd.get())) return &it->second.fd;
      p.ahead->held.erase(it);
    }
  }
  // Opened once, without following a link: the camera's chunks are reached through this
  // folder even if its name is pointed elsewhere during the walk.
  auto camFd = openFolder(p.rootFd.get(), baseName(cam), cam, true);
  if (!camFd) return fail(camFd.error());
  opened = std::move(*camFd);
  auto held = holdCamera(p, opened.get(), cam, byte);
  if (!held) return fail(held.error());
  if (!*held) return nullptr;
  if (p.ahead == nullptr) return &opened;
  Lookahead::Held& kept = p.ahead->held[cam];
  kept.fd = std::move(opened);
  kept.byte = std::move(byte);
  return &kept.fd;
}

// Walks one camera folder, chunk by chunk, up to its newest, holding the folder's lock.
Result<Settled> sweepCamera(Pass& p, const std::string& cam) {
  p.at = PassPosition{};
  p.at.step = PassStep::camera;
  p.at.root = p.root;
  p.at.camera = cam;
  p.at.windows = p.opt.windows;
  Fd opened;
  ByteLock byte;
  auto camFd = cameraFolder(p, cam, opened, byte);
  if (!camFd) return fail(camFd.error());
  if (*camFd == nullptr) {
    recordBusy(p.rec, cam);
    return Settled::moved;
  }
  auto files = lsAt(**camFd, cam, false);
  if (!files) return fail(files.error());
  recordListed(p.rec, cam, static_cast<long long>(files->size()));
  if (files->empty()) return Settled::moved;
  // The newest chunk, and everything whose path holds its stem, is left for a later pass.
  const std::vector<std::string> walk = chunksToWalk(std::move(*files));
  if (walk.empty()) return Settled::moved;

  Camera c{.fd = **camFd, .path = cam, .name = baseName(cam), .lastMovementAt = {}};
  if (p.windows) {
    // Read once the camera is held: what another pass found before is there.
    p.at.step = PassStep::windows;
    if (auto read = refreshWindows(p.ctx, *p.windows); !read) return fail(read.error());
    if (auto kept = windowOf(*p.windows, c.name)) c.lastMovementAt = *kept;
  }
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
  p.at.step = PassStep::windows;
  p.at.windows = p.opt.windows;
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
  if (options.ahead == 0) {
    Pass p{.ctx = ctx, .at = at, .root = args[0], .opt = options, .rec = rec};
    auto ended = onePass(p);
    if (!ended) return fail(ended.error());
    return {};
  }
  // Passes one after the other while they delete, the tests run ahead serving the next.
  Lookahead la;
  la.depth = options.ahead;
  la.largest = options.largest;
  const double until = monotonicSeconds() + kAheadSeconds;
  Result<bool> ended = true;
  while (ended && *ended && monotonicSeconds() < until && !isCancelled(ctx)) {
    Pass p{.ctx = ctx, .at = at, .root = args[0], .opt = options, .rec = rec, .ahead = &la};
    ended = onePass(p);
  }
  dropAhead(la);
  if (!ended) return fail(ended.error());
  return {};
}

}  // namespace camsweep
