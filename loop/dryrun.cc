#include "loop/dryrun.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/clock.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/path.h"
#include "cmd/report.h"
#include "loop/output.h"
#include "loop/story.h"
#include "motion/movement.h"
#include "sweep/judge.h"
#include "sweep/list.h"
#include "sweep/record.h"
#include "sweep/sweep.h"
#include "sweep/windows.h"

namespace camsweep {
namespace {

constexpr int kFailureStatus = 2;
constexpr double kProgressEvery = 5;

// What the dry run has counted, and when it last said how far it got.
struct Tally {
  long long movement = 0, window = 0, deleted = 0, left = 0, gone = 0, aside = 0;
};

struct DryRun {
  CancelToken& ctx;
  PassPosition at;
  std::optional<WindowsFile> windows;
  Fd rootFd;
  off_t largest = -1;  // the passes' bound on a chunk (--largest-chunk)
  double setAsideAfter = 0;
  long long judged = 0, toJudge = 0;
  double saidAt = 0;
};

void say(std::string_view fate, std::optional<int64_t> percent, const std::string& path,
         const std::string& note = "") {
  char head[48];
  if (percent) {
    std::snprintf(head, sizeof head, "%-8s %4" PRId64 " %%  ", std::string(fate).c_str(), *percent);
  } else {
    std::snprintf(head, sizeof head, "%-8s        ", std::string(fate).c_str());
  }
  // Nothing to be done where standard output refuses a line.
  (void)writeAll(STDOUT_FILENO, head + escapeControls(path) + note + "\n");
}

void progress(DryRun& d) {
  const double t = monotonicSeconds();
  if (!sayAgain(d.saidAt, t, kProgressEvery)) return;
  // At a terminal, as the dry run is run: no journal priority.
  Output{}.write("camsweep-loop: " + std::to_string(d.judged) + " of " + std::to_string(d.toJudge) +
                     " chunks judged\n",
                 Priority::info);
}

// Whether `path`, a chunk of the camera folder open as `camFd`, is no longer there: beside a
// running service, a pass of its own settled it meanwhile.
bool vanished(int camFd, const std::string& path) {
  struct stat st;
  return ::fstatat(camFd, baseName(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// Where a pair could not be judged: the one of the two that vanished, which is passed over as
// the service's next pass would pass over it; none (-1) when the failure is the dry run's.
long lostOfPair(int camFd, const std::vector<std::string>& walk, size_t i, const Error& e) {
  if (isCancellation(e)) return -1;
  if (vanished(camFd, walk[i - 1])) return static_cast<long>(i - 1);
  if (vanished(camFd, walk[i])) return static_cast<long>(i);
  return -1;
}

// Where a pair could not be judged because one of the two is a damaged upload, which the
// service keeps aside (loop/story.h): its place in the walk, said with what the service does
// with it; -1 for any other failure. `stops`: the service never keeps it aside
// (--set-aside-after=0), and its camera waits there.
long damagedOfPair(DryRun& d, const std::vector<std::string>& walk, size_t i, const Error& e,
                   bool& stops) {
  const PassFailure f = failureOf(e, d.at);
  if (!handledByKeepingAside(f, false)) return -1;
  const long at = f.file == walk[i - 1] ? static_cast<long>(i - 1)
                  : f.file == walk[i]   ? static_cast<long>(i)
                                        : -1;
  if (at < 0) return -1;
  stops = d.setAsideAfter <= 0;
  say(stops ? "stops" : "aside", std::nullopt, f.file,
      ": " + keptAsideIn(d.setAsideAfter) + " (" + damageWords(f, false, d.largest) + ")");
  return at;
}

// The file of the pair at `i` that the service's next pass gets past: one that vanished, or a
// damaged upload, which it keeps aside; said and counted. The pair's failure when it is
// neither.
struct PassedOver {
  size_t at = 0;
  bool keptAside = false;
};
Result<PassedOver> passedOver(DryRun& d, int camFd, const std::vector<std::string>& walk, size_t i,
                              const Error& e, Tally& tally, bool& stops) {
  if (const long lost = lostOfPair(camFd, walk, i, e); lost >= 0) {
    say("gone", std::nullopt, walk[static_cast<size_t>(lost)]);
    ++tally.gone;
    return PassedOver{.at = static_cast<size_t>(lost), .keptAside = false};
  }
  if (const long damaged = damagedOfPair(d, walk, i, e, stops); damaged >= 0) {
    ++tally.aside;
    return PassedOver{.at = static_cast<size_t>(damaged), .keptAside = !stops};
  }
  return fail(e);
}

// Says a chunk's fate, with the percentage of its pair's change, and counts it.
void tellFate(Fate fate, const Judgement& judged, const std::string& chunk, Tally& tally) {
  switch (fate) {
    case Fate::movement:
      say("movement", judged.percent, chunk);
      ++tally.movement;
      return;
    case Fate::window:
      say("window", judged.percent, chunk);
      ++tally.window;
      return;
    case Fate::deletion:
      say("delete", judged.percent, chunk);
      ++tally.deleted;
      return;
  }
}

// Says what is left of a camera (the newest, what holds its stem, and the last of the rest:
// left for a later pass), then the camera's tally.
void tellLeft(const std::string& cam, const std::vector<std::string>& files,
              const std::set<std::string>& settled, Tally& tally) {
  for (const std::string& f : files) {
    if (settled.contains(f)) continue;
    say("left", std::nullopt, f);
    ++tally.left;
  }
  (void)writeAll(STDOUT_FILENO,
                 escapeControls(cam) + ": " + std::to_string(tally.movement) + " movement, " +
                     std::to_string(tally.window) + " window, " + std::to_string(tally.deleted) +
                     " delete, " + std::to_string(tally.left) + " left" +
                     (tally.gone > 0 ? ", " + std::to_string(tally.gone) + " gone" : "") +
                     (tally.aside > 0 ? ", " + std::to_string(tally.aside) + " aside" : "") + "\n");
}

// One camera folder, pass after pass as the service would run them.
Status judgeCamera(DryRun& d, const std::string& cam) {
  d.at.step = PassStep::camera;
  d.at.camera = cam;
  d.at.chunk.clear();
  d.at.successor.clear();
  auto camFd = openFolder(d.rootFd.get(), baseName(cam), cam, true);
  if (!camFd) return fail(camFd.error());
  auto files = lsAt(*camFd, cam, false);
  if (!files) return fail(files.error());
  Tally tally;
  std::vector<std::string> walk;
  if (!files->empty()) walk = chunksToWalk(*files);
  const std::string name = baseName(cam);
  Instant lastMovementAt = d.windows ? windowOf(*d.windows, name).value_or(Instant{}) : Instant{};
  // The files given a fate; the rest is left.
  std::set<std::string> settled;
  // The last movement and the window before it: put back when its successor is kept aside.
  Movement last{};
  for (size_t i = 1; i < walk.size(); ++i) {
    const std::string& chunk = walk[i - 1];
    // As the service's passes judge it: confined, the tools reading through the camera folder.
    const PairPlace place{.rootFd = d.rootFd.get(),
                          .camFd = camFd->get(),
                          .camName = name,
                          .confined = true,
                          .largest = d.largest};
    auto pair = judgeChunkPair(d.ctx, place, chunk, walk[i], d.at);
    if (!pair) {
      bool stops = false;
      auto over = passedOver(d, camFd->get(), walk, i, pair.error(), tally, stops);
      if (!over) return fail(over.error());
      const std::string gone = walk[over->at];
      // The window its predecessor opened only against a file kept aside is withdrawn.
      if (over->keptAside && gone == last.successor && lastMovementAt == last.at) {
        lastMovementAt = last.before;
      }
      settled.insert(gone);
      // The service's passes wait at a file it never keeps aside: the rest is left.
      if (stops) break;
      // Gone from the walk, and the pair taken again without it.
      walk.erase(walk.begin() + static_cast<long>(over->at));
      --i;
      continue;
    }
    const Instant modified = pair->files.chunk.modified;
    const Judgement& judged = pair->judgement;
    const Decision decision = decide(judged, modified, lastMovementAt);
    if (decision.fate == Fate::movement) {
      last = Movement{.camera = cam,
                      .chunk = chunk,
                      .successor = walk[i],
                      .at = modified,
                      .before = lastMovementAt};
    }
    lastMovementAt = decision.lastMovementAt;
    ++d.judged;
    progress(d);
    settled.insert(chunk);
    tellFate(decision.fate, judged, chunk, tally);
    // The next pass starts from the window the windows file keeps, or afresh.
    if (decision.fate == Fate::deletion) {
      lastMovementAt = afterDeletion(d.windows.has_value(), lastMovementAt);
    }
  }
  tellLeft(cam, *files, settled, tally);
  return {};
}

Status judgeTree(DryRun& d, const Settings& s, const std::string& windowsFile) {
  d.at.root = s.root;
  d.at.step = PassStep::root;
  auto rootFd = openFolder(AT_FDCWD, s.root, s.root, false);
  if (!rootFd) return fail(rootFd.error());
  d.rootFd = std::move(*rootFd);
  if (!windowsFile.empty()) {
    d.at.step = PassStep::windows;
    d.at.windows = windowsFile;
    // Read under its shared lock, held for the reading only; never written.
    auto read = openWindows(d.ctx, windowsFile, windowsRootKey(s.root));
    if (!read) return fail(read.error());
    d.windows = std::move(*read);
    d.windows->fd.reset();
    d.at.step = PassStep::root;
  }
  auto cams = lsAt(d.rootFd, s.root, true);
  if (!cams) return fail(cams.error());
  // How many pairs there are to judge, for the progress.
  for (const std::string& cam : *cams) {
    Fd fd = openSubfolder(d.rootFd.get(), baseName(cam));
    if (!fd.valid()) continue;
    auto files = lsAt(fd, cam, false);
    if (!files || files->empty()) continue;
    const size_t walk = chunksToWalk(*files).size();
    if (walk > 1) d.toJudge += static_cast<long long>(walk - 1);
  }
  for (const std::string& cam : *cams) {
    if (auto judged = judgeCamera(d, cam); !judged) return judged;
  }
  return {};
}

}  // namespace

int dryRun(const Settings& s, const std::string& windowsFile) {
  auto ctx = bindInterrupt();
  if (!ctx) {
    (void)writeAll(STDERR_FILENO, failureReport(ctx.error(), PassPosition{}));
    return kFailureStatus;
  }
  DryRun d{.ctx = *ctx,
           .at = {},
           .windows = std::nullopt,
           .rootFd = {},
           .largest = static_cast<off_t>(s.largestChunk),
           .setAsideAfter = s.setAsideAfter,
           .saidAt = monotonicSeconds()};
  auto done = judgeTree(d, s, windowsFile);
  ctx->signalFd.reset();
  if (!done) {
    (void)writeAll(STDERR_FILENO, failureReport(done.error(), d.at));
    return kFailureStatus;
  }
  return 0;
}

}  // namespace camsweep
