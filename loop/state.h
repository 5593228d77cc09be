// What camsweep-loop keeps from one pass to the next: a state per camera folder, pruning's
// part, and the loop's own, shared by its parts (loop.cc: the passes' outcomes and the loop
// itself; schedule.cc: which cameras are listed, looked at and handed to the workers).
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/fd.h"
#include "loop/behind.h"
#include "loop/keep.h"
#include "loop/output.h"
#include "loop/pass.h"
#include "loop/progress.h"
#include "loop/prune.h"
#include "loop/room.h"
#include "loop/service.h"
#include "loop/setaside.h"
#include "loop/settings.h"
#include "loop/watch.h"
#include "sweep/record.h"

namespace camsweep {

// How often the root is listed for camera folders that appear or go, where no watch tells of
// them sooner.
constexpr double kListEvery = 1;

inline double now() {
  return monotonicSeconds();
}

// One camera folder (or, under the name "", the whole tree while its root cannot be listed).
struct CameraState {
  double readyAt = 0;  // when it may be swept again (monotonic seconds)
  double lastStarted = -1e18;
  bool running = false;  // a pass or a keep-aside holds it
  bool lastFailed = false;
  bool judged = false;    // a pass over it has ended, not left alone as busy, since it was listed
  double busySince = -1;  // another pass has held it at each try since then; -1: not held
  // When its being held was last warned about (loop/held.h).
  double busyWarnedAt = -1e18;
  bool waitsForSpace = false;  // its pass failed for lack of space: swept again once pruned
  SpaceWatch space;            // the chunk its passes could not move for lack of space
  bool keepsDamaged = false;   // its keep-aside under way is of a damaged upload
  double lastReport = -1e18;
  double keepFailedWarnedAt = -1e18;
  SetAsideWatch unreadable;
  // The damaged file its passes stop at, as the journal was told ("": none), and the kind, step
  // and fault of its failure; said again once it sweeps past it.
  std::string damagedAt;
  std::string damagedKind;
  std::optional<Movement> lastMovement;  // the last movement its passes told of
  long long waiting = -1;                // chunks in it as last listed; -1: not yet
  bool listed = true;                    // still in the root's listing
  // Its last pass ran past --pass-timeout, and the chunk it stood at then, once said ("": none
  // said since a pass ended in time).
  bool timedOut = false;
  std::string timedOutAt;
  // It has fewer than two chunks that a pass would walk, as last looked at: no pass until a
  // change shows, or the rescan finds more.
  bool quiet = false;
  bool rewatch = false;  // its name may lead to another folder now: watched again first
};

// Pruning's part in the loop: its job, and when it last looked at what asks for it.
struct Pruning {
  PruneJob job;
  // The movement tree's free share when it was last looked at before the passes (-1: unknown).
  double freeAt = -1e18;
  double free = -1;
  double agedAt = -1e18;
  double heldWarnedAt = -1e18;
};

// Everything the loop keeps from one pass to the next.
struct Loop {
  Settings s;
  Fd signalFd;
  std::string camsweep;
  // The comparison worker the passes are given (CAMSWEEP_ENGINE); empty: none, the tools alone.
  std::string engine;
  std::string windowsFile;
  // The comparison workers' slots that the passes share (loop/slots.h); "": none.
  std::string slotsFile{};
  Output say;
  Notifier notifier;
  Progress progress;
  std::string movementTree;  // the movement tree of the root, as the passes make it
  int jobs = 1;
  long cpus = 1;
  // ImageMagick's threads shared out, unless the environment sets them.
  bool shareThreads = true;
  std::vector<std::string> passEnv;
  std::map<std::string, CameraState> cameras{};
  double listedAt = -1e18;
  bool rootListed = false;
  std::vector<RunningPass> running{};
  std::vector<KeepAside> keeping{};
  // The trees that are not there yet: the service starts without them and reports them as any
  // failing pass, and comes back by itself once they appear.
  std::vector<std::string> missing{};
  double missingAt = -1e18;
  BehindWatch behind{};
  double countedAt = -1e18;
  double workerIdleAt = 0;
  Pruning pruning{};
  double settledAt = -1e18;
  double windowsOffUntil = -1e18;
  double skippedWarnedAt = -1e18;
  double statusAt = -1e18;
  bool stopping = false;
  int endStatus = 0;
  // The tree's changes as the kernel tells them; a change of the root's entries asks for a
  // listing, and the camera folders named here are looked at again before they are handed out
  // (a running one once its pass has ended).
  TreeWatch watch{};
  bool rootChanged = false;
  std::set<std::string> toLook{};
  // With one worker, when a camera whose last pass timed out may have it again.
  double hangingFreeAt = -1e18;
};

}  // namespace camsweep
