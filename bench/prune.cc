// Pruning a large movement tree: CAMERAS camera folders of PER_CAMERA saved chunks each, the
// chunks' times interleaved across the cameras so that the oldest are spread over all of them;
// the pruner is asked to prune PRUNE chunks (a fake free space that reaches the goal once that
// many are gone). Prints the walk's and the whole job's time, the number and the longest of
// its slices (0.5 s asked for each, as camsweep-loop asks), the peak resident memory before
// and after, and whether exactly the PRUNE oldest went, oldest first.
//
//   bench_prune DIR CAMERAS PER_CAMERA PRUNE
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "loop/prune.h"

namespace {

using namespace camsweep;

const PruneJob* gJob = nullptr;
long long gGoal = 0;

double fakeFree(const std::string&) {
  return gJob->pruned < gGoal ? 0 : 100;
}

double seconds() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long peakKiB() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The time of camera `c`'s chunk `i`: chunk 0 of every camera first, then chunk 1, ..., one
// second apart, in 2001.
time_t chunkTime(long cameras, long c, long i) {
  return 1000000000 + i * cameras + c;
}

bool makeTree(const std::string& tree, long cameras, long perCamera) {
  if (::mkdir(tree.c_str(), 0755) != 0) return false;
  for (long c = 0; c < cameras; ++c) {
    char cam[32];
    std::snprintf(cam, sizeof cam, "/cam%03ld", c);
    const std::string dir = tree + cam;
    if (::mkdir(dir.c_str(), 0755) != 0) return false;
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd < 0) return false;
    for (long i = 0; i < perCamera; ++i) {
      char name[48];
      std::snprintf(name, sizeof name, "chunk-%08ld.jpg", i);
      int fd = ::openat(dfd, name, O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0) return false;
      const struct timespec times[2] = {{chunkTime(cameras, c, i), 0},
                                        {chunkTime(cameras, c, i), 0}};
      if (::futimens(fd, times) != 0 || ::close(fd) != 0) return false;
    }
    ::close(dfd);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench_prune DIR CAMERAS PER_CAMERA PRUNE\n");
    return 2;
  }
  const std::string tree = std::string(argv[1]) + "/movement";
  const long cameras = std::atol(argv[2]);
  const long perCamera = std::atol(argv[3]);
  gGoal = std::atol(argv[4]);
  double t0 = seconds();
  if (!makeTree(tree, cameras, perCamera)) {
    std::perror("making the tree");
    return 1;
  }
  std::printf("tree: %ld cameras x %ld saved chunks = %ld, made in %.1f s\n", cameras, perCamera,
              cameras * perCamera, seconds() - t0);
  const long before = peakKiB();

  PruneSettings s;
  s.keepFree = 5;
  s.freeOf = fakeFree;
  PruneJob job;
  gJob = &job;
  wantFree(job, s.keepFree + 1);
  long slices = 0;
  double longest = 0, walked = 0;
  bool inOrder = true;
  long long lines = 0;
  std::string lastSaved;
  const PruneSay say = [&](const std::string& line, bool warning) {
    if (warning) {
      std::fputs(line.c_str(), stderr);
      return;
    }
    ++lines;
    // "... (saved YYYY/MM/DD HH:MM:SS): ...": in that form the times sort as text.
    const size_t at = line.find(" (saved ");
    const std::string saved = at == std::string::npos ? "" : line.substr(at + 8, 19);
    if (saved < lastSaved) inOrder = false;
    lastSaved = saved;
  };
  t0 = seconds();
  while (job.active) {
    const double start = seconds();
    stepPrune(job, s, tree, std::string(argv[1]) + "/record", 0.5, say);
    longest = std::max(longest, seconds() - start);
    ++slices;
    if (job.walks == 1 && walked == 0) walked = seconds() - t0;
  }
  const double total = seconds() - t0;
  // Exactly the oldest: every chunk dated before the goal's one is gone, every later one stays.
  long long gone = 0;
  for (long c = 0; c < cameras; ++c) {
    for (long i = 0; i < perCamera; ++i) {
      const time_t when = chunkTime(cameras, c, i);
      if (when - 1000000000 >= gGoal) continue;
      char path[64];
      std::snprintf(path, sizeof path, "/cam%03ld/chunk-%08ld.jpg", c, i);
      if (::access((tree + path).c_str(), F_OK) != 0) ++gone;
    }
  }
  inOrder = inOrder && gone == gGoal && job.pruned == gGoal && lines == gGoal;
  std::printf(
      "pruned %lld (asked %lld) in %.1f s; first walk %.1f s; %lld walks; %ld slices, "
      "longest %.3f s\n",
      job.pruned, gGoal, total, walked, job.walks, slices, longest);
  std::printf("peak memory: %ld KiB after making the tree, %ld KiB after pruning (+%ld KiB)\n",
              before, peakKiB(), peakKiB() - before);
  std::printf("exactly the %lld oldest pruned, oldest first: %s\n", gGoal, inOrder ? "yes" : "NO");
  return inOrder ? 0 : 1;
}
