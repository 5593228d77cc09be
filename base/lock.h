// Advisory locks (flock) taken while the interrupt is watched: a lock that another pass holds is
// waited for, and the wait ends at the first interrupt.
#pragma once

#include <string>

#include "base/cancel.h"
#include "base/error.h"

namespace camsweep {

// Takes the lock `op` (LOCK_EX or LOCK_SH) on the file open as `fd`, looking again every few
// milliseconds while another holds it. Where the file system cannot lock at all, nothing is
// taken and nothing is waited for. Errors: "lock PATH: context canceled" when an interrupt ends
// the wait, "lock PATH: REASON".
Status waitLock(CancelToken& ctx, int fd, int op, const std::string& path);

// Tries the lock `op` once. True when taken (or when the file system cannot lock at all);
// false when another holds it. Error: "lock PATH: REASON".
Result<bool> tryLock(int fd, int op, const std::string& path);

}  // namespace camsweep
