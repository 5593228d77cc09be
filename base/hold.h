// A camera folder held as every pass and keep-aside holds it: the folder opened once (never
// through a link), its flock, and, with a lock file of hosts that share the tree, its byte of
// that file. One pass at a time works on a camera.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/lock.h"
#include "base/siphash.h"

namespace camsweep {

// The byte of the lock file that stands for the camera folder `name`, under the lock file's
// key (openLockFile): above its header, placed by a keyed hash, so that whoever cannot read the
// file cannot choose a name that shares another camera's byte (two names that share one would
// only ever wait for each other), and a byte shared by chance is one in 2^40.
// 40 bits of the keyed hash: far within any file system's range.
off_t cameraLockOffset(const SipKey& key, std::string_view name);

// Let go in the reverse order of taking: the byte (its member is destroyed first), then the
// folder, whose closing drops its flock. The lock file stays open with its owner, which must
// outlive the hold.
struct CameraHold {
  Fd folder;
  ByteLock byte;
};

// How a hold waits for a lock that another holds: not at all (false is returned), or, after
// `beforeWait` has run, until it is free or the interrupt ends the wait.
struct HoldWait {
  bool wait = false;
  std::function<void()> beforeWait;
};

// Holds the camera folder open as `folder` (named `name` in its root, `shown` in messages):
// takes its flock, then its byte of `lockFile` (when not null), each tried first and, when
// another holds it, waited for as `how` says. True with `out` holding all of it; false, with
// nothing held, when another holds a lock and `how` does not wait. Errors: those of tryLock,
// waitLock, tryByteLock and waitByteLock.
Result<bool> holdCamera(CancelToken& ctx, Fd folder, std::string_view name,
                        const std::string& shown, const LockFile* lockFile, const HoldWait& how,
                        CameraHold& out);

}  // namespace camsweep
