// Runs two or more commands side by side, alternating, and reports the median wall time and
// peak memory of each, and each one's ratio to the last (the baseline).
//
//   harness RUNS NAME SETUP COMMAND [NAME SETUP COMMAND]...
//
// SETUP is run untimed through /bin/sh before every timed run ("" for none); COMMAND is split
// at spaces and started directly, its output sent to /dev/null.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Entry {
  std::string name, setup, command;
  std::vector<double> ms;
  std::vector<double> rssMiB;
};

double nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

int spawnWait(std::vector<std::string> argv, bool quiet, struct rusage* ru) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  wait4(pid, &status, 0, ru);
  return status;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || (argc - 2) % 3 != 0) {
    std::fprintf(stderr, "usage: harness RUNS NAME SETUP COMMAND [NAME SETUP COMMAND]...\n");
    return 2;
  }
  int runs = std::atoi(argv[1]);
  std::vector<Entry> entries;
  for (int i = 2; i + 2 < argc; i += 3)
    entries.push_back({argv[i], argv[i + 1], argv[i + 2], {}, {}});
  for (int r = 0; r < runs; ++r) {
    // Alternate, and reverse the order every other round so neither side always goes first.
    std::vector<size_t> order(entries.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = r % 2 ? order.size() - 1 - i : i;
    for (size_t i : order) {
      Entry& e = entries[i];
      if (!e.setup.empty()) spawnWait({"/bin/sh", "-c", e.setup}, false, nullptr);
      std::vector<std::string> cmd;
      std::istringstream words(e.command);
      for (std::string w; words >> w;) cmd.push_back(w);
      struct rusage ru {};
      double t0 = nowMs();
      spawnWait(cmd, true, &ru);
      e.ms.push_back(nowMs() - t0);
      e.rssMiB.push_back(static_cast<double>(ru.ru_maxrss) / 1024.0);
    }
  }
  double base = median(entries.back().ms);
  std::printf("%-28s %12s %12s %10s %8s\n", "command", "median ms", "min ms", "peak MiB", "ratio");
  for (const Entry& e : entries) {
    std::printf("%-28s %12.2f %12.2f %10.1f %8.3f\n", e.name.c_str(), median(e.ms),
                *std::min_element(e.ms.begin(), e.ms.end()), median(e.rssMiB), median(e.ms) / base);
  }
  return 0;
}
