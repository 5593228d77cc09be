// Locks taken while the interrupt is watched: a folder's or file's flock, and the byte locks of
// the lock file that hosts sharing a tree use (open file description locks, at places a keyed
// hash gives, under a key the file's header holds). A lock that another holds is waited for,
// and the wait ends at the first interrupt; a byte taken in a file that its path no longer
// names is let go.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/cancel.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/siphash.h"

namespace camsweep {

// Takes the lock `op` (LOCK_EX or LOCK_SH) on the file open as `fd`, looking again every few
// milliseconds while another holds it. Where the file system cannot lock at all, nothing is
// taken and nothing is waited for. Errors: "lock PATH: context canceled" when an interrupt ends
// the wait, "lock PATH: REASON".
Status waitLock(CancelToken& ctx, int fd, int op, const std::string& path);

// Tries the lock `op` once. True when taken (or when the file system cannot lock at all);
// false when another holds it. Error: "lock PATH: REASON".
Result<bool> tryLock(int fd, int op, const std::string& path);

// The lock file of hosts that share a tree. It begins with a header, written once by whichever
// host meets the file empty: kLockFileMagic and a key of random bytes, kept from whoever cannot
// read the file; every camera's byte lies above it, at a place the key decides.
inline constexpr char kLockFileMagic[] = "camsweep locks1\n";
inline constexpr off_t kLockHeaderBytes = 32;
struct LockFile {
  Fd fd;
  std::string path;  // as opened, for messages and the checks after each lock
  SipKey key{};
  mode_t mode = 0;  // the file's permission bits
  // The same file opened anew (through /proc/self/fd), a description of its own that asks
  // whether a byte is free (byteStillOurs); invalid where it could not be opened.
  Fd probe;
};

// Opens (or makes, mode 0660 less the umask) the lock file, never through a link, never waiting
// on a pipe, and reads its key, under a write lock of the header's bytes: a file empty (as one
// made by an earlier version is) gets its header there, so that hosts that meet it at once agree
// on one key. Errors: "lock FILE: REASON", "lock FILE: not a regular file", "lock FILE: not a
// lock file (it holds other data)", "lock FILE: context canceled".
Result<LockFile> openLockFile(CancelToken& ctx, const std::string& file);

// The same for a write lock of one byte at `at` of the file open (for writing) as `fd`: an
// open file description's lock (F_OFD_SETLK), which NFS carries to its server, so that it holds
// between hosts; let go when the descriptor is closed, or the process ends. Once taken, `path`
// must still name the file open as `fd` (a host that meets the file replaced or removed locks
// another file than the hosts that opened it before): where it does not, the byte is let go.
// Error, besides the others: "lock FILE: the lock file was replaced" (or "removed"), which stands
// for ESTALE.
Result<bool> tryByteLock(int fd, off_t at, const std::string& path);
Status waitByteLock(CancelToken& ctx, int fd, off_t at, const std::string& path);
// Lets the byte's lock go.
void unlockByte(int fd, off_t at);

// Whether the lock of the byte at `at` that the open file description of `fd` took is still
// held, and by it alone: false where another (another process, another host's through a shared
// file system) holds the byte, where no one holds it (a shared file system's server dropped the
// lock of a host it stopped hearing; a description of the file's own, opened anew, asks), and
// where that cannot be told (F_OFD_GETLK failed: a lost connection). `probe`: that description
// of the file's own, kept open (LockFile::probe); -1: one is opened for the question.
bool byteStillOurs(int fd, off_t at, int probe = -1);

// A byte's lock held: let go at the end (fd -1: none held).
struct ByteLock {
  int fd = -1;
  off_t at = 0;
  ByteLock() = default;
  ByteLock(const ByteLock&) = delete;
  ByteLock& operator=(const ByteLock&) = delete;
  ByteLock(ByteLock&& o) noexcept : fd(o.fd), at(o.at) { o.fd = -1; }
  ByteLock& operator=(ByteLock&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) unlockByte(fd, at);
      fd = o.fd;
      at = o.at;
      o.fd = -1;
    }
    return *this;
  }
  ~ByteLock() {
    if (fd >= 0) unlockByte(fd, at);
  }
};

}  // namespace camsweep
