// Watching a started child: its joined output pipe, its end and a descriptor that asks the
// watcher to stop, in one ppoll. The end is seen through a pidfd; where the kernel has none
// (before Linux 5.3), waitpid is polled every 5 ms. Both the movement test's tool runs and
// camsweep-loop's passes wait this way; what they do with what comes is their own.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "base/run.h"

namespace camsweep {

struct Waiter {
  pid_t pid = -1;
  Fd output;        // the joined pipe's read end; reset once at its end
  Fd exitFd;        // a pidfd of the child; invalid: waitpid is polled
  int stopFd = -1;  // readable when the watcher is to stop; -1: none
  bool reaped = false;
  int status = 0;  // the wait status, once reaped
};

// A waiter for `child`, through a pidfd when `usePidfd` and the kernel has them.
Waiter watchChild(Child child, int stopFd, bool usePidfd = true);

// What one wait saw.
struct WaitEvents {
  bool output = false;    // output was read into the caller's buffer (or the pipe ended)
  bool ended = false;     // the child has ended, and is reaped
  bool stop = false;      // the stop descriptor is readable (the caller reads it)
  bool timedOut = false;  // nothing came within the timeout
};

// Waits up to `timeout` seconds (< 0: without limit) for output, the child's end or the stop
// descriptor; appends what one read gives to `out` and reaps the child once it has ended.
// Error: the system's (ppoll's; waitpid's, ECHILD when someone else reaped the child).
Result<WaitEvents> waitOnce(Waiter& w, double timeout, std::string& out);

// Waits for the child's end without limit, and reaps it. Error: waitpid's.
Status reapChild(Waiter& w);

// Appends what `fd` holds now to `out`, without waiting for more; closes `fd` at its end or on
// a read error.
void readAvailable(Fd& fd, std::string& out);

}  // namespace camsweep
