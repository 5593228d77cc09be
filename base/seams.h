// Test seams: entry points of base/ that only the tests call, kept out of the product headers
// so that product code cannot come to depend on them. Product code never includes this file.
#pragma once

#include <sys/types.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"

namespace camsweep {

// A token that only cancelToken() cancels.
CancelToken unboundToken();

// Cancels the token by hand.
void cancelToken(CancelToken& ctx);

// Takes in a pending interrupt, if any, and puts the signal mask back as it was before the
// binding. For callers that go on running afterwards; the command itself just exits.
void releaseInterrupt(CancelToken& ctx);

// runTool, waiting for the tool's exit through a pidfd when `usePidfd` (and the kernel has
// them, from Linux 5.3), else by polling waitpid every 5 ms.
Status runToolWaiting(CancelToken& ctx, std::string_view name, std::span<const std::string> args,
                      std::string& output, bool usePidfd, size_t* dropped = nullptr,
                      int folderFd = -1);

// Unlinks `path`; when that fails, tries removing an empty directory of that name. When both
// fail the unlinking's reason is reported, unless the directory removal failed for a reason
// other than the entry not being a directory. Error: "remove PATH: REASON".
Status removePath(const std::string& path);

// Has `gate` run with the lock file's path before every try of a byte lock (tryByteLock, each
// look of waitByteLock), in this process and in those it forks: a test replaces or removes the
// lock file there, between its opening and its locking. An empty one: nothing runs.
void setByteLockGate(std::function<void(const std::string& file)> gate);

// Has `view` give the size up to which this host's caches hand out the file open as `fd`: with
// `direct` false, as a FUSE client's attribute cache and page cache hold it for a second after
// another host wrote to it (cachedStatus says that size, and plain reads, readFresh's where the
// file system has no O_DIRECT, stop there); with `direct` true, as GlusterFS's quick-read hands
// out a small file's bytes of a moment ago to O_DIRECT reads too (readFresh's reads stop there).
// -1, or an empty view: the file's own.
void setCachedView(std::function<off_t(int fd, bool direct)> view);

// Has O_DIRECT reads of the file open as `fd` hand out NUL bytes from the offset `view` gives
// onwards, up to the size they read, as a FUSE client's kernel fills from its page of the file of
// a moment ago what the daemon's answer lacked; -1, or an empty view: the file's own bytes.
void setFilledView(std::function<off_t(int fd)> view);

}  // namespace camsweep
