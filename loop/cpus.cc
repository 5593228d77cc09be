/*
 * Takes the size of the process's affinity mask and lowers it to the tightest CPU quota found on
 * its control groups. The group paths come from /proc/self/cgroup; each is walked upwards, reading
 * quota files at every level. Throughout, 0 means no quota, so unreadable or malformed files leave
 * the affinity count standing.
 */
#include "loop/cpus.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "base/path.h"

namespace camsweep {
namespace {

// Empty when the file cannot be opened, which the parsers below turn into 0.
std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

int affinityCpus() {
  // Sets large enough for any machine; the first size the kernel takes is the count.
  for (size_t cpus = 1024; cpus <= size_t{1} << 16; cpus *= 4) {
    // The kernel refuses a mask smaller than its own, so a failed call is tried again with four
    // times the room.
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 1;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const bool got = ::sched_getaffinity(0, size, set) == 0;
    const int n = got ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (got) return std::max(1, n);
  }
  return 1;
}

// The process's own control group: the v2 path ("0::/system.slice/x.service"), or the v1 path
// of the cpu controller.
void ownGroups(std::string& v2, std::string& v1cpu) {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    // Only the first two colons separate fields, as the path may hold more: "4:cpu,cpuacct:/x"
    // sets v1cpu to "/x".
    const size_t a = line.find(':');
    const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    const std::string path = line.substr(b + 1);
    if (line.substr(0, a) == "0" && controllers.empty()) v2 = path;
    std::stringstream list(controllers);
    for (std::string c; std::getline(list, c, ',');) {
      if (c == "cpu") v1cpu = path;
    }
  }
}

// The tightest quota from `group` up to the top of the hierarchy mounted at `mount`.
template <class Read>
int tightestQuota(const std::string& mount, std::string group, Read read) {
  int best = 0;
  for (;;) {
    const int q = read(joinPath(mount, group));
    if (q > 0) best = best == 0 ? q : std::min(best, q);
    if (group.empty() || group == "/") return best;
    const std::string up = dirName(group);
    // A name that is its own parent becomes "/", so the walk ends after reading the top.
    group = up == group ? "/" : up;
  }
}

long long number(const std::string& s) {
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing characters make the whole text 0, not a partial number.
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

}  // namespace

int cpusOfQuota(long long quotaUs, long long periodUs) {
  if (quotaUs <= 0 || periodUs <= 0) return 0;
  // Rounding up keeps a small quota from becoming 0: 50000 of 100000 gives 149999 / 100000 = 1.
  return static_cast<int>((quotaUs + periodUs - 1) / periodUs);
}

int cpusOfQuota(const std::string& cpuMax) {
  const size_t space = cpuMax.find(' ');
  if (space == std::string::npos) return 0;
  const std::string quota = cpuMax.substr(0, space);
  if (quota == "max") return 0;
  return cpusOfQuota(number(quota), number(cpuMax.substr(space + 1)));
}

int usableCpus() {
  int cpus = affinityCpus();
  std::string v2, v1;
  ownGroups(v2, v1);
  int quota = 0;
  if (!v2.empty()) {
    quota = tightestQuota("/sys/fs/cgroup", v2, [](const std::string& dir) {
      return cpusOfQuota(firstLine(dir + "/cpu.max"));
    });
  }
  // Both hierarchies can be listed at once, so v1 is asked when v2 sets no limit.
  if (quota == 0 && !v1.empty()) {
    quota = tightestQuota("/sys/fs/cgroup/cpu", v1, [](const std::string& dir) {
      return cpusOfQuota(number(firstLine(dir + "/cpu.cfs_quota_us")),
                         number(firstLine(dir + "/cpu.cfs_period_us")));
    });
  }
  if (quota > 0) cpus = std::min(cpus, quota);
  return std::max(1, cpus);
}

}  // namespace camsweep
