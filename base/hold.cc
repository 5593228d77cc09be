/*
 * Takes a camera's locks in a fixed order, the folder's flock and then, given a lock file, one
 * byte of it. Both go through the same steps: try, and wait only if asked. The caller's hold is
 * filled only once everything is taken.
 */
#include "base/hold.h"

#include <sys/file.h>

#include <cstdint>
#include <utility>

namespace camsweep {
namespace {

// Takes one lock: tried, and where another holds it, waited for when `how` says so.
template <class Try, class Wait>
Result<bool> takeLock(const HoldWait& how, Try attempt, Wait wait) {
  auto taken = attempt();
  // An error, a lock taken or a refusal without waiting is final here, so `beforeWait` runs only
  // when a wait follows.
  if (!taken || *taken || !how.wait) return taken;
  if (how.beforeWait) how.beforeWait();
  if (auto locked = wait(); !locked) return fail(locked.error());
  return true;
}

}  // namespace

off_t cameraLockOffset(const SipKey& key, std::string_view name) {
  return kLockHeaderBytes + static_cast<off_t>(sipHash24(key, name) & ((uint64_t{1} << 40) - 1));
}

Result<bool> holdCamera(CancelToken& ctx, Fd folder, std::string_view name,
                        const std::string& shown, const LockFile* lockFile, const HoldWait& how,
                        CameraHold& out) {
  const int camFd = folder.get();
  auto flocked = takeLock(
      how, [&] { return tryLock(camFd, LOCK_EX, shown); },
      [&] { return waitLock(ctx, camFd, LOCK_EX, shown); });
  // Returning early destroys `folder`, and closing it drops any flock already taken.
  if (!flocked || !*flocked) return flocked;
  ByteLock byte;
  if (lockFile != nullptr) {
    const int fd = lockFile->fd.get();
    const off_t at = cameraLockOffset(lockFile->key, name);
    const std::string& file = lockFile->path;
    auto taken = takeLock(
        how, [&] { return tryByteLock(fd, at, file); },
        [&] { return waitByteLock(ctx, fd, at, file); });
    if (!taken || !*taken) return taken;
    byte.fd = fd;
    byte.at = at;
  }
  // An older hold in `out` gives up its byte before its folder is replaced.
  out.byte = ByteLock{};
  out.folder = std::move(folder);
  out.byte = std::move(byte);
  return true;
}

}  // namespace camsweep
