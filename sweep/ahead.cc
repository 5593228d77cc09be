#include "sweep/ahead.h"

#include <fcntl.h>

#include "base/path.h"
#include "sweep/sweep.h"

namespace camsweep {
namespace {

// Both chunks of a pair as they are now; false when either cannot be read.
bool fingerprints(int camFd, const std::string& a, const std::string& b, Fingerprint& fa,
                  Fingerprint& fb) {
  auto x = fingerprintAt(camFd, baseName(a), a);
  if (!x) return false;
  auto y = fingerprintAt(camFd, baseName(b), b);
  if (!y) return false;
  fa = *x;
  fb = *y;
  return true;
}

// Whether both chunks are still what they were just before the tools started.
bool unchanged(int camFd, const std::string& a, const std::string& b, const Lookahead::Job& j) {
  Fingerprint nowA, nowB;
  return fingerprints(camFd, a, b, nowA, nowB) && sameFingerprint(nowA, j.a) &&
         sameFingerprint(nowB, j.b);
}

// A test whose tools have ended is checked at once: a chunk that changed while they read it
// makes the result worthless, even if it is changed back before the pass gets to the pair.
void checkEnded(Lookahead::Job& j) {
  if (j.ended || !j.job.result) return;
  j.ended = true;
  j.changed = !unchanged(j.folder.get(), j.job.a, j.job.b, j);
  j.folder.reset();
}

// The tools of the tests under way, in one set, with the interrupt's descriptor (when the
// token has one) beside them: an interrupt ends the wait, and stepPair reads it.
ChildSet toolsAhead(CancelToken& ctx, Lookahead& la) {
  ChildSet set;
  for (auto& [pair, j] : la.jobs) {
    if (j.job.run) set.children.push_back(&j.job.run->child);
  }
  (void)addOwn(set, ctx.signalFd.get());
  return set;
}

// Waits up to `timeout` seconds (0: only looks) for the tools of the tests under way, and takes
// in what they did: a test whose identify has ended starts its compare at once, whichever pair
// the pass is at. A wait that fails is only an earlier look: the token or the tools' ends
// bring the next.
void stepAll(CancelToken& ctx, Lookahead& la, double timeout) {
  ChildSet set = toolsAhead(ctx, la);
  if (!set.children.empty()) (void)waitChildren(set, timeout);
  for (auto& [pair, j] : la.jobs) {
    stepPair(ctx, j.job);
    checkEnded(j);
  }
}

// Waits until `want` has its result, taking in every test under way meanwhile.
void waitFor(CancelToken& ctx, Lookahead& la, PairJob& want) {
  stepAll(ctx, la, 0);
  while (!want.result) stepAll(ctx, la, -1);
}

// lookAhead's work on the walk it was given.
void offerAhead(CancelToken& ctx, Lookahead& la) {
  const Lookahead::Walk& w = la.walking;
  const std::vector<std::string>& walk = w.names;
  const int rootFd = w.rootFd;
  const int camFd = w.camFd;
  const bool confined = w.confined;
  stepAll(ctx, la, 0);
  stepEngine(la.engine);
  la.engine.starved = false;
  la.engine.waiting = 0;
  for (size_t i = w.from; i + 1 < walk.size(); ++i) {
    if (!engineHas(la.engine, walk[i], walk[i + 1])) ++la.engine.waiting;
  }
  for (size_t i = w.from; i + 1 < walk.size(); ++i) {
    const bool engine = engineOn(la.engine);
    if (!engine && static_cast<int>(la.jobs.size()) >= la.depth) break;
    const auto pair = std::make_pair(walk[i], walk[i + 1]);
    if (la.jobs.contains(pair) || engineHas(la.engine, walk[i], walk[i + 1])) continue;
    Lookahead::Job j;
    // The tools never run on what the pass refuses (a pipe, a device, a link out of the tree):
    // such a pair, or a chunk that cannot be read, is the pass's to report when it gets there.
    // A result is used only while both chunks are what they were just before the tools ran.
    if (!checkPair(rootFd, camFd, w.camName, walk[i], walk[i + 1], confined, la.largest)) break;
    // Nor does a worker; it sends back what it was handed, and the pass checks what it decoded.
    if (engine) {
      if (!offerPair(ctx, la.engine, camFd, walk[i], walk[i + 1])) break;
      continue;
    }
    if (!fingerprints(camFd, walk[i], walk[i + 1], j.a, j.b)) break;
    j.folder = Fd(::fcntl(camFd, F_DUPFD_CLOEXEC, 0));
    if (!j.folder.valid()) break;
    // A confined pass's tools read the chunks through the folder held, as hasMovement's do.
    j.job = startPair(ctx, walk[i], walk[i + 1], confined ? j.folder.get() : -1);
    la.jobs.emplace(pair, std::move(j));
  }
  letSlotsGo(la.engine);
}

}  // namespace

void lookAhead(CancelToken& ctx, Lookahead& la, int rootFd, int camFd, const std::string& camName,
               bool confined, const std::vector<std::string>& walk, size_t from) {
  Lookahead::Walk& w = la.walking;
  w.rootFd = rootFd;
  w.camFd = camFd;
  w.camName = camName;
  w.confined = confined;
  w.names = walk;
  w.from = from;
  offerAhead(ctx, la);
}

Result<bool> judgeAhead(CancelToken& ctx, Lookahead& la, int camFd, const std::string& a,
                        const std::string& b, TestProgress* at, int toolFolder) {
  if (engineHas(la.engine, a, b)) {
    auto topUp = [&] {
      if (la.walking.camFd == camFd) offerAhead(ctx, la);
    };
    if (auto judged = engineJudge(ctx, la.engine, camFd, a, b, at, topUp)) {
      return std::move(*judged);
    }
    return hasMovement(ctx, a, b, at, toolFolder);
  }
  auto it = la.jobs.find({a, b});
  if (it != la.jobs.end()) {
    waitFor(ctx, la, it->second.job);
    Lookahead::Job j = std::move(it->second);
    la.jobs.erase(it);
    checkEnded(j);
    // Either chunk changed or replaced while the tools read it, or since: what was tested is
    // not what is there.
    if (!j.changed && unchanged(camFd, a, b, j)) {
      if (at != nullptr) *at = std::move(j.job.progress);
      if (!*j.job.result) return fail(j.job.result->error());
      return (*j.job.result)->movement;
    }
  }
  return hasMovement(ctx, a, b, at, toolFolder);
}

void letCamerasGo(Lookahead& la) {
  for (auto& [pair, j] : la.jobs) {
    if (j.job.run) {
      cancelTool(*j.job.run);
      (void)toolOutcome(*j.job.run);  // dropped: only the tool's end matters here
    }
  }
  la.jobs.clear();
  forgetPairs(la.engine);
  la.walking = Lookahead::Walk{};
  la.held.clear();
  la.windowRead.clear();
}

void dropAhead(Lookahead& la) {
  letCamerasGo(la);
  stopEngine(la.engine);
  la.lockFile = LockFile{};
}

}  // namespace camsweep
