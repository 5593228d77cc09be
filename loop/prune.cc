#include "loop/prune.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include "base/clock.h"
#include "base/durable.h"
#include "base/log.h"
#include "base/path.h"
#include "loop/output.h"
#include "store/move.h"

namespace camsweep {
namespace {

constexpr double kLookAgainAtLeast = 60;
// How many entries are read between two looks at the clock.
constexpr int kClockEvery = 64;

bool before(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Oldest first; the same time in name order, so that a walk's choice does not depend on the
// order the folders list their entries in.
bool older(const SavedChunk& a, const SavedChunk& b) {
  if (!sameTime(a.saved, b.saved)) return before(a.saved, b.saved);
  if (a.camera != b.camera) return a.camera < b.camera;
  return a.name < b.name;
}

std::string percentText(double p) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", p);
  return text;
}

// Forgets the walk under way and what it found.
void clearWalk(PruneJob& job) {
  job.walked = false;
  job.tree = DirReader{};
  job.camera = DirReader{};
  job.found.clear();
  job.more = false;
  job.next = 0;
  job.openName.clear();
  job.openFd.reset();
}

void endJob(PruneJob& job) {
  clearWalk(job);
  job.found.shrink_to_fit();
  job.active = false;
  job.freeAtLeast = -1;
  job.olderThan = 0;
}

// Whether the free goal is not reached with `free` percent free (< 0: cannot tell, not asked).
bool wantsSpace(const PruneJob& job, double free) {
  return job.freeAtLeast >= 0 && free >= 0 && free < job.freeAtLeast;
}

// Chunks saved at or after this time are too recent to prune.
struct timespec recentCutoff(const PruneSettings& s) {
  struct timespec t = realTime();
  t.tv_sec -= static_cast<time_t>(s.keepRecent);
  return t;
}

void warn(PruneJob& job, const PruneSay& say, const std::string& text) {
  if (!sayAgain(job.warnedAt, monotonicSeconds(), kWarnEvery)) return;
  say("camsweep-loop: " + text + "\n", true);
}

// Keeps `c` in mind when it is among the oldest `capacity` seen in this walk.
void consider(PruneJob& job, size_t capacity, SavedChunk c) {
  if (job.found.size() < capacity) {
    job.found.push_back(std::move(c));
    std::push_heap(job.found.begin(), job.found.end(), older);
    return;
  }
  job.more = true;
  if (capacity == 0 || !older(c, job.found.front())) return;
  std::pop_heap(job.found.begin(), job.found.end(), older);
  job.found.back() = std::move(c);
  std::push_heap(job.found.begin(), job.found.end(), older);
}

// The mount a descriptor is on (statx's mount ID), or 0 where the kernel does not tell.
unsigned long long mountOf(int fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &stx) != 0 ||
      (stx.stx_mask & STATX_MNT_ID) == 0) {
    return 0;
  }
  return stx.stx_mnt_id;
}

// Whether the camera folder open as `fd` may be pruned: on the mount and file system whose
// space is measured (not a mount of its own, which frees nothing there and may be anything,
// a recording folder bound in among them), and neither the recording tree nor in it.
bool prunableFolder(const PruneJob& job, const Fd& fd) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || st.st_dev != job.treeDev) return false;
  if (job.treeMount != 0 && mountOf(fd.get()) != job.treeMount) return false;
  if (job.recordIno == 0) return true;
  auto within = folderWithin(fd, job.recordDev, job.recordIno, "");
  return within && !*within;
}

// Reads one entry of the walk. False when the walk is over (or cannot go on).
bool walkOne(PruneJob& job, const PruneSettings& s, const std::string& movementRoot,
             const PruneSay& say) {
  DirEntry e;
  if (!isOpen(job.camera)) {
    auto more = nextEntry(job.tree, e);
    if (!more) {
      warn(job, say,
           "cannot prune " + fileError("readdirent", movementRoot, more.error().sysErrno).text);
      return false;
    }
    if (!*more) return false;
    if (e.type != DT_DIR && e.type != DT_UNKNOWN) return true;
    // A camera folder only, never a link to one, nor a mount, nor one of the recording tree.
    const std::string name(e.name);
    Fd fd = openSubfolder(job.tree.fd, name);
    if (!fd.valid() || !prunableFolder(job, fd)) return true;
    job.camera = readDir(std::move(fd));
    job.cameraName = name;
    return true;
  }
  auto more = nextEntry(job.camera, e);
  if (!more || !*more) {
    job.camera = DirReader{};
    return true;
  }
  if (e.type != DT_REG && e.type != DT_UNKNOWN) return true;
  if (isTempName(e.name)) return true;  // a move's, under way or left by one killed
  struct stat st;
  if (::fstatat(job.camera.fd, std::string(e.name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode) || st.st_dev != job.treeDev) {
    return true;
  }
  if (!before(st.st_mtim, job.recentFrom)) {
    // Left for being recent: the oldest of these says when a walk may find something again.
    if (job.recentOldest == 0 || st.st_mtim.tv_sec < job.recentOldest) {
      job.recentOldest = st.st_mtim.tv_sec;
    }
    return true;
  }
  job.walkBytes += static_cast<long long>(st.st_blocks) * 512;
  consider(job, s.capacity,
           SavedChunk{.saved = st.st_mtim, .camera = job.cameraName, .name = std::string(e.name)});
  return true;
}

// Opens the camera folder `name` of the tree for a deletion, reusing the last one; -1 when it
// is no longer one that may be pruned.
int cameraFd(PruneJob& job, const std::string& name) {
  if (job.openFd.valid() && job.openName == name) return job.openFd.get();
  job.openFd = openSubfolder(job.tree.fd, name);
  job.openName = name;
  if (job.openFd.valid() && !prunableFolder(job, job.openFd)) job.openFd.reset();
  return job.openFd.get();
}

enum class Pruned { done, goalReached, stopped };

// Prunes the next chunk found, when the goal still asks for it.
Pruned pruneOne(PruneJob& job, const PruneSettings& s, const std::string& movementRoot,
                const PruneSay& say) {
  const SavedChunk& c = job.found[job.next++];
  const double free = s.freeOf(movementRoot);
  const bool forSpace = wantsSpace(job, free);
  const bool forAge = job.olderThan > 0 && c.saved.tv_sec < job.olderThan;
  // Oldest first: once this one is not asked for, none after it is.
  if (!forSpace && !forAge) return Pruned::goalReached;
  const int dir = cameraFd(job, c.camera);
  if (dir < 0) return Pruned::done;
  // Still the file the walk found, and still not recent.
  const struct timespec recent = recentCutoff(s);
  struct stat st;
  if (::fstatat(dir, c.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      !sameTime(st.st_mtim, c.saved) || !before(st.st_mtim, recent)) {
    return Pruned::done;
  }
  const std::string path = joinPath(joinPath(movementRoot, c.camera), c.name);
  // Logged first: a kill between the two loses only what was logged.
  say(pruningLine(realTime().tv_sec, path, c.saved.tv_sec, free, s.keepFree), false);
  if (::unlinkat(dir, c.name.c_str(), 0) != 0) {
    if (errno == ENOENT) return Pruned::done;
    warn(job, say, "cannot prune " + fileError("remove", path, errno).text);
    return Pruned::stopped;
  }
  ++job.pruned;
  job.prunableBytes = std::max(0LL, job.prunableBytes - static_cast<long long>(st.st_blocks) * 512);
  return Pruned::done;
}

// Starts a walk of the movement tree (its goals stay); ends the job when the tree cannot be
// read, or is the recording tree itself (a root without "record" in its path).
void startWalk(PruneJob& job, const PruneSettings& s, const std::string& movementRoot,
               const std::string& root, const PruneSay& say) {
  Fd fd(::open(movementRoot.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    // A tree not made yet holds nothing to prune.
    if (errno != ENOENT) {
      warn(job, say, "cannot prune " + fileError("open", movementRoot, errno).text);
    }
    endJob(job);
    return;
  }
  struct stat tree, record{};
  const bool recordKnown = ::stat(root.c_str(), &record) == 0;
  if (::fstat(fd.get(), &tree) != 0 ||
      (recordKnown && tree.st_dev == record.st_dev && tree.st_ino == record.st_ino)) {
    warn(job, say, "will not prune " + escapeControls(movementRoot) + ": it is the recording tree");
    endJob(job);
    return;
  }
  clearWalk(job);
  job.treeDev = tree.st_dev;
  job.treeMount = mountOf(fd.get());
  job.recordDev = recordKnown ? record.st_dev : 0;
  job.recordIno = recordKnown ? record.st_ino : 0;
  job.recentOldest = 0;
  job.walkBytes = 0;
  job.tree = readDir(std::move(fd));
  job.recentFrom = recentCutoff(s);
}

// The walk has ended: what it found, oldest first.
void endWalk(PruneJob& job) {
  std::sort_heap(job.found.begin(), job.found.end(), older);
  job.camera = DirReader{};
  job.walked = true;
  job.next = 0;
  job.prunableBytes = job.walkBytes;
  ++job.walks;
}

// All that was found has been pruned (or left): walk again when more was left out, else end,
// saying so when the free goal was not reached.
void foundAllPruned(PruneJob& job, const PruneSettings& s, const std::string& movementRoot,
                    const std::string& root, const PruneSay& say) {
  const double free = s.freeOf(movementRoot);
  const bool forSpace = wantsSpace(job, free);
  if (job.more && (forSpace || job.olderThan > 0)) {
    startWalk(job, s, movementRoot, root, say);
    return;
  }
  if (forSpace) {
    // Nothing more can be pruned before the oldest chunk left for being recent is old enough:
    // no walk until then (a minute at least, an hour at most).
    double wait = kWarnEvery;
    if (job.recentOldest != 0) {
      wait = static_cast<double>(job.recentOldest) + s.keepRecent -
             static_cast<double>(realTime().tv_sec) + 1;
    }
    wait = std::clamp(wait, kLookAgainAtLeast, kWarnEvery);
    job.notBefore = monotonicSeconds() + wait;
    const double recordFree = s.freeOf(root);
    warn(job, say,
         "cannot keep " + percentText(s.keepFree) + " % free for " + escapeControls(movementRoot) +
             ": no saved chunk older than " + percentText(s.keepRecent) +
             " s is left to prune; movement tree " + std::to_string(static_cast<int>(free)) +
             " % free, recording tree " +
             (recordFree >= 0 ? std::to_string(static_cast<int>(recordFree)) + " %" : "unknown") +
             " free; looking again in " + std::to_string(static_cast<long long>(wait)) + " s");
  }
  endJob(job);
}

}  // namespace

double freePercentOf(const std::string& path) {
  struct statvfs v;
  if (::statvfs(path.c_str(), &v) != 0 || v.f_blocks == 0) return -1;
  double free = 100.0 * static_cast<double>(v.f_bavail) / static_cast<double>(v.f_blocks);
  // A file system out of inodes takes no new file however many blocks it has free.
  if (v.f_files > 0) {
    free = std::min(free, 100.0 * static_cast<double>(v.f_favail) / static_cast<double>(v.f_files));
  }
  return free;
}

void wantFree(PruneJob& job, double percent) {
  if (!job.active && monotonicSeconds() < job.notBefore) return;
  job.active = true;
  job.freeAtLeast = std::max(job.freeAtLeast, percent);
}

void wantOlderThan(PruneJob& job, time_t cutoff) {
  job.active = true;
  job.olderThan = std::max(job.olderThan, cutoff);
}

void stepPrune(PruneJob& job, const PruneSettings& s, const std::string& movementRoot,
               const std::string& root, double budget, const PruneSay& say) {
  if (!job.active) return;
  if (!isOpen(job.tree)) {
    startWalk(job, s, movementRoot, root, say);
    if (!job.active) return;
  }
  const double until = monotonicSeconds() + budget;
  for (int n = 0; job.active; ++n) {
    if (n % kClockEvery == kClockEvery - 1 && monotonicSeconds() >= until) return;
    if (!job.walked) {
      if (!walkOne(job, s, movementRoot, say)) endWalk(job);
      continue;
    }
    if (job.next >= job.found.size()) {
      foundAllPruned(job, s, movementRoot, root, say);
      continue;
    }
    switch (pruneOne(job, s, movementRoot, say)) {
      case Pruned::done:
        // Each deletion costs more than an entry read: look at the clock after each.
        if (monotonicSeconds() >= until) return;
        break;
      case Pruned::goalReached:
      case Pruned::stopped:
        endJob(job);
        break;
    }
  }
}

bool lacksSpaceIn(const PassFailure& failure, const std::string& movementRoot) {
  return failure.kind == FailureKind::space && !failure.file.empty() &&
         isWithin(failure.file, movementRoot);
}

std::string pruningLine(long long now, const std::string& path, time_t saved, double freePercent,
                        double floor) {
  std::string line = formatLogLine(now, {"pruning", path});
  line.pop_back();
  return line + " (saved " + formatStamp(saved) +
         "): " + std::to_string(static_cast<int>(std::floor(std::max(freePercent, 0.0)))) +
         " % free, floor " + percentText(floor) + " %\n";
}

}  // namespace camsweep
