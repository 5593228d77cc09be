// The windows file opened by name, locked, and read on from where a pass read it before: what
// sweep/windows.cc reads and writes through. A file that hosts share (GlusterFS, NFS) is read as
// its server holds it (base/fresh.h), never as this host's caches do.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "base/cancel.h"
#include "base/error.h"
#include "base/fd.h"
#include "sweep/windows.h"

namespace camsweep {

// "read windows FILE: REASON", of the kind windowsUnread but where REASON says that the file's
// server is out of reach (ENOTCONN, ETIMEDOUT: the file may be whole); "write windows FILE:
// REASON".
Error windowsReadError(const std::string& file, int err);
Error windowsWriteError(const std::string& file, int err);

// A file opened and locked; the lock is let go at the end, also where the open file is held
// on (WindowsFile::fd shares it). `st` is its status as its server holds it once locked.
struct LockedWindows {
  Fd fd;
  struct stat st {};
  LockedWindows() = default;
  LockedWindows(const LockedWindows&) = delete;
  LockedWindows& operator=(const LockedWindows&) = delete;
  ~LockedWindows();
};

// Opens the file `f.path` (for writing, made where it is missing, when `write`), takes its
// flock (LOCK_EX to write, LOCK_SH to read) on the file that the path names once the lock is
// held, and takes in what it holds beyond what was read of it: all of it again when it is
// another file than the one read before. A file replaced meanwhile is opened again by name. The
// descriptor is invalid where there is no file and `write` is false. Errors: those of the kind
// `write` says, "lock FILE: context canceled".
Status openAndTakeIn(CancelToken& ctx, WindowsFile& f, bool write, LockedWindows& l);

}  // namespace camsweep
