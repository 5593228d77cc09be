#include "sweep/ahead.h"

#include <fcntl.h>
#include <poll.h>
#include <time.h>

#include "base/path.h"
#include "sweep/sweep.h"

namespace camsweep {
namespace {

bool statOf(int camFd, const std::string& path, struct stat& st) {
  return ::fstatat(camFd, baseName(path).c_str(), &st, 0) == 0;
}

bool sameFile(const struct stat& x, const struct stat& y) {
  return x.st_dev == y.st_dev && x.st_ino == y.st_ino && x.st_size == y.st_size &&
         x.st_mtim.tv_sec == y.st_mtim.tv_sec && x.st_mtim.tv_nsec == y.st_mtim.tv_nsec &&
         x.st_ctim.tv_sec == y.st_ctim.tv_sec && x.st_ctim.tv_nsec == y.st_ctim.tv_nsec;
}

// Takes in every test under way, without waiting: a test whose identify has ended starts its
// compare at once, whichever pair the pass is at.
void stepAll(CancelToken& ctx, Lookahead& la) {
  for (auto& [pair, j] : la.jobs) stepPair(ctx, j.job);
}

// Waits until `want` has its result, taking in every test under way meanwhile.
void waitFor(CancelToken& ctx, Lookahead& la, PairJob& want) {
  std::vector<struct pollfd> fds;
  stepAll(ctx, la);
  while (!want.result) {
    fds.clear();
    if (ctx.signalFd.valid()) fds.push_back({ctx.signalFd.get(), POLLIN, 0});
    bool polling = false;
    for (auto& [pair, j] : la.jobs) {
      addPollFds(j.job, fds);
      polling = polling || needsPolling(j.job);
    }
    struct timespec tick = {0, 5'000'000};
    // A wait cut short is only an earlier look.
    (void)::ppoll(fds.data(), fds.size(), polling ? &tick : nullptr, nullptr);
    stepAll(ctx, la);
  }
}

}  // namespace

void lookAhead(CancelToken& ctx, Lookahead& la, int rootFd, int camFd, const std::string& camName,
               bool confined, const std::vector<std::string>& walk, size_t from) {
  stepAll(ctx, la);
  for (size_t i = from; i + 1 < walk.size() && static_cast<int>(la.jobs.size()) < la.depth; ++i) {
    const auto pair = std::make_pair(walk[i], walk[i + 1]);
    if (la.jobs.contains(pair)) continue;
    Lookahead::Job j;
    // The tools never run on what the pass refuses (a pipe, a device, a link out of the tree):
    // such a pair, or a chunk whose status cannot be read, is the pass's to report when it gets
    // there. A result is used only while both chunks are the files checked and tested.
    if (!checkPair(rootFd, camFd, camName, walk[i], walk[i + 1], confined, la.largest)) break;
    if (!statOf(camFd, walk[i], j.a) || !statOf(camFd, walk[i + 1], j.b)) break;
    j.job = startPair(ctx, walk[i], walk[i + 1]);
    la.jobs.emplace(pair, std::move(j));
  }
}

Result<bool> judgeAhead(CancelToken& ctx, Lookahead& la, int camFd, const std::string& a,
                        const std::string& b, TestProgress* at) {
  auto it = la.jobs.find({a, b});
  if (it != la.jobs.end()) {
    waitFor(ctx, la, it->second.job);
    Lookahead::Job j = std::move(it->second);
    la.jobs.erase(it);
    struct stat nowA, nowB;
    // Either chunk changed or replaced meanwhile: what was tested is not what is there.
    if (statOf(camFd, a, nowA) && statOf(camFd, b, nowB) && sameFile(nowA, j.a) &&
        sameFile(nowB, j.b)) {
      if (at != nullptr) *at = std::move(j.job.progress);
      if (!*j.job.result) return fail(j.job.result->error());
      return (*j.job.result)->movement;
    }
  }
  return hasMovement(ctx, a, b, at);
}

void letCamerasGo(Lookahead& la) {
  for (auto& [pair, j] : la.jobs) {
    if (j.job.run) {
      cancelTool(*j.job.run);
      (void)toolOutcome(*j.job.run);  // dropped: only the tool's end matters here
    }
  }
  la.jobs.clear();
  la.held.clear();
}

void dropAhead(Lookahead& la) {
  letCamerasGo(la);
  la.lockFile.reset();
}

}  // namespace camsweep
