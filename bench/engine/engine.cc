// The comparison engine against the tools on one core: the same 1920x1080 JPEG pairs judged by
// identify and compare, one pair after another as the pass runs them, and by the engine, each
// chunk decoded once and kept for the next pair. Both on CPU 0 only, the library at one thread
// (MAGICK_THREAD_LIMIT=1 for the tools). Prints pairs per second, the ratio, the peak memory.
//
//   bench_engine [FRAMES [ROUNDS]]     defaults 20 and 5; the frames are made under /var/tmp
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/engine.h"

extern char** environ;

namespace {

// Runs `argv` (argv[0] a path) with its output on /dev/null; its exit status, or -1.
int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int err = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (err != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::string frameName(int k) {
  char name[32];
  (void)std::snprintf(name, sizeof name, "f%03d.jpg", k);
  return name;
}

// A detailed noisy scene, and each frame after it with noise of its own and now and then a
// moved block: what a camera's still chunks look like to the tools.
bool makeFrames(const std::string& dir, int frames) {
  const std::string scene = dir + "/scene.png";
  if (run({"/usr/bin/convert", "-seed", "7", "-size", "1920x1080", "plasma:fractal", "-blur", "0x1",
           scene}) != 0) {
    return false;
  }
  for (int k = 0; k < frames; ++k) {
    const std::string seed = std::to_string(100 + k);
    const std::string box = k % 3 == 0 ? "rectangle 200,200 900,700" : "rectangle 0,0 1,1";
    if (run({"/usr/bin/convert", scene, "-seed", seed, "-attenuate", "0.4", "+noise", "Gaussian",
             "-fill", "gray50", "-draw", box, "-quality", "90", dir + "/" + frameName(k)}) != 0) {
      return false;
    }
  }
  return true;
}

double toolsRound(const std::string& dir, int frames) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int k = 0; k + 1 < frames; ++k) {
    const std::string a = dir + "/" + frameName(k);
    const std::string b = dir + "/" + frameName(k + 1);
    if (run({"/usr/bin/identify", a}) != 0) std::fprintf(stderr, "identify failed\n");
    if (run({"/usr/bin/compare", "-metric", "AE", "-fuzz", "15%", a, b, "null:"}) < 0) {
      std::fprintf(stderr, "compare failed\n");
    }
  }
  return static_cast<double>(frames - 1) / seconds(t0);
}

double engineRound(int folder, int frames) {
  using namespace camsweep::engine;
  const auto t0 = std::chrono::steady_clock::now();
  auto before = decodeChunkAt(folder, frameName(0));
  for (int k = 0; k + 1 < frames; ++k) {
    auto after = decodeChunkAt(folder, frameName(k + 1));
    if (!before || !after || !before->usable() || !after->usable()) {
      std::fprintf(stderr, "decode: the engine left a frame to the tools\n");
      return 0;
    }
    auto counted = countChanged(*before, *after);
    if (!counted || !counted->usable()) std::fprintf(stderr, "count: left to the tools\n");
    before = std::move(after);
  }
  return static_cast<double>(frames - 1) / seconds(t0);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 20;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) std::perror("sched_setaffinity");
  (void)setenv("MAGICK_THREAD_LIMIT", "1", 1);
  char tmpl[] = "/var/tmp/camsweep-engine-bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  if (!makeFrames(dir, frames)) {
    std::fprintf(stderr, "could not make the frames\n");
    return 1;
  }
  if (!camsweep::engine::startEngine()) return 1;
  const int folder = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::vector<double> tools;
  std::vector<double> engine;
  for (int r = 0; r < rounds; ++r) {
    // Interleaved, the order flipped every round.
    if (r % 2 == 0) {
      tools.push_back(toolsRound(dir, frames));
      engine.push_back(engineRound(folder, frames));
    } else {
      engine.push_back(engineRound(folder, frames));
      tools.push_back(toolsRound(dir, frames));
    }
  }
  struct rusage self {};
  (void)getrusage(RUSAGE_SELF, &self);
  const double t = median(tools);
  const double e = median(engine);
  std::printf("1920x1080 JPEG, %d frames, %d rounds, one core\n", frames, rounds);
  std::printf("tools (identify + compare): %.1f pairs/s\n", t);
  std::printf("engine (one decode per chunk): %.1f pairs/s\n", e);
  std::printf("ratio: %.2f\n", e / t);
  std::printf("engine peak RSS: %.1f MiB\n", static_cast<double>(self.ru_maxrss) / 1024.0);
  for (int k = 0; k < frames; ++k) (void)unlink((dir + "/" + frameName(k)).c_str());
  (void)unlink((dir + "/scene.png").c_str());
  (void)rmdir(dir.c_str());
  return 0;
}
