// Watching a started child: its joined output pipe, its end and a descriptor that asks the
// watcher to stop, in one ppoll. The end is seen through a pidfd; where the kernel has none
// (before Linux 5.3), waitid is polled every 5 ms. Both the movement test's tool runs and
// camsweep-loop's passes wait this way; what they do with what comes is their own.
//
// A child that has ended is left unreaped (a zombie) until the caller reaps it: while it is
// not reaped, its process ID and its process group's ID cannot be given to another process, so
// that a signal sent to either can only reach the child and what it started.
#pragma once

#include <sys/types.h>

#include <poll.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/run.h"

namespace camsweep {

struct Waiter {
  pid_t pid = -1;
  Fd output;            // the joined pipe's read end; reset once at its end
  Fd exitFd;            // a pidfd of the child; invalid: waitid is polled
  int stopFd = -1;      // readable when the watcher is to stop; -1: none
  bool ended = false;   // the child has ended; `end` tells how
  bool reaped = false;  // and has been reaped: nothing may be sent to it any more
  ChildEnd end;         // how, once ended
  // What is read of the pipe is kept up to this many bytes; the rest is counted in `dropped`.
  size_t limit = kOutputLimit;
  size_t dropped = 0;
};

// A tool run under way (base/run.h): its waiter, what it wrote, how it ended.
struct ToolRun {
  std::string path;
  Waiter w;
  std::string output;  // up to the waiter's limit; w.dropped counts the rest
  bool cancelSeen = false;
  bool killed = false;
  std::optional<Error> failure;  // the wait itself failed
};

// A waiter for `child`, through a pidfd when `usePidfd` and the kernel has them.
Waiter watchChild(Child child, int stopFd, bool usePidfd = true);

// What one wait saw.
struct WaitEvents {
  bool output = false;    // output was read into the caller's buffer (or the pipe ended)
  bool ended = false;     // the child has ended (it is not reaped yet)
  bool stop = false;      // the stop descriptor is readable (the caller reads it)
  bool timedOut = false;  // nothing came within the timeout
};

// Waits up to `timeout` seconds (< 0: without limit) for output, the child's end or the stop
// descriptor; appends what one read gives to `out` (within the waiter's limit). Error: the
// system's (ppoll's; waitid's, ECHILD when someone else reaped the child, which then counts
// as reaped).
Result<WaitEvents> waitOnce(Waiter& w, double timeout, std::string& out);

// Waits for the child's end without limit, and reaps it. Error: waitpid's.
Status reapChild(Waiter& w);

// Sends `sig` to the child itself, through its pidfd where there is one; nothing once it is
// reaped. False when it could not be sent (the child is gone).
bool signalChild(Waiter& w, int sig);

// Sends SIGKILL to the child's process group (startJoined made it the child's own), so that
// what the child started goes too; nothing once the child is reaped.
void killGroup(Waiter& w);

// Reads the descriptor `fd`, which must not block, until it has nothing more for now (EAGAIN),
// appending to `out` while it is shorter than `limit` and counting the bytes beyond in
// `*dropped` (when given). True when it will give nothing more: its end, or a read error.
bool drainAvailable(int fd, std::string& out, size_t limit, size_t* dropped);

// Appends what the child's pipe holds now to `out`, without waiting for more and keeping no
// more than the waiter's limit; closes the pipe at its end or on a read error.
void readAvailable(Waiter& w, std::string& out);

// For a caller that waits for many children in one ppoll of its own: the descriptors to watch
// for `w` (the pipe while it is open, the pidfd until the child has ended), and whether the
// caller must look again within 5 ms (no pidfd: waitid is polled).
void addPollFds(const Waiter& w, std::vector<struct pollfd>& fds);
bool needsPolling(const Waiter& w);

// Takes in what the pipe holds now and whether the child has ended, without waiting. Error: as
// waitOnce.
Status takeInNow(Waiter& w, std::string& out);

}  // namespace camsweep
