// How many CPUs this process may use: the ones its affinity allows, and no more than its
// control group's CPU quota gives (cgroup v2 cpu.max, or v1 cpu.cfs_quota_us), counted up
// from the process's own group to the top, where the tightest quota holds.
#pragma once

#include <string>

namespace camsweep {

// At least 1.
int usableCpus();

// The CPUs a quota file gives: "max 100000" none (0), "150000 100000" 2 (rounded up); for v1,
// the quota and period files' numbers (a quota of -1 none). 0 when there is no quota.
int cpusOfQuota(const std::string& cpuMax);
int cpusOfQuota(long long quotaUs, long long periodUs);

}  // namespace camsweep
