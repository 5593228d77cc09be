// The children a process watches, and the one wait for all of them: each child's joined output
// pipe, its end (through a pidfd; where the kernel has none, before Linux 5.3, waitid is polled
// every 5 ms), and an extra descriptor of the caller's beside it (a pass's record pipe; a
// worker's reply pipe or socket, which the caller also writes its requests to), together with
// the caller's own descriptors (a signalfd, an inotify descriptor), in one ppoll. The tool runs,
// the tests run ahead, and camsweep-loop's passes and keep-asides all wait this way; what each
// does with what came is its own, and none of them reads a child's descriptors itself.
//
// A child that has ended is left unreaped (a zombie) until the caller reaps it: while it is
// not reaped, its process ID and its process group's ID cannot be given to another process, so
// that a signal sent to either can only reach the child and what it started.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace camsweep {

// How much of a child's output is kept: what the report shows and every count a tool can
// sensibly print fit many times over; a tool that writes without end cannot grow the pass.
inline constexpr size_t kOutputLimit = size_t{1} << 20;

// How a child ended: by its exit, with a status, or by a signal, with or without a core.
struct ChildEnd {
  bool exited = true;
  int code = 0;    // the exit status, when it exited
  int signal = 0;  // the signal that ended it, when it did not exit
  bool core = false;
};

inline ChildEnd exitedWith(int code) {
  return ChildEnd{.exited = true, .code = code, .signal = 0, .core = false};
}
inline ChildEnd killedBy(int signal, bool core = false) {
  return ChildEnd{.exited = false, .code = 0, .signal = signal, .core = core};
}
// Whether it exited with status 0.
inline bool succeeded(const ChildEnd& end) {
  return end.exited && end.code == 0;
}
// Whether it exited with status `code`.
inline bool exitedWithCode(const ChildEnd& end, int code) {
  return end.exited && end.code == code;
}
// Whether the signal `sig` ended it.
inline bool endedBy(const ChildEnd& end, int sig) {
  return !end.exited && end.signal == sig;
}

// The end that a wait status (waitpid's) stands for.
ChildEnd childEndOf(int waitStatus);

// One child watched: started by startJoined or startWorker (base/run.h), which set its pipes
// not to block.
struct WatchedChild {
  pid_t pid = -1;
  Fd output;  // the joined pipe's read end; reset at its end
  Fd exitFd;  // a pidfd of the child; invalid: waitid is polled
  // The caller's other descriptor of this child, read as it comes into `extraIn`; reset at its
  // end; invalid: none. Set by the caller after the start, not blocking.
  Fd extra;
  bool ended = false;   // the child has ended; `end` tells how
  bool reaped = false;  // and has been reaped: nothing may be sent to it any more
  ChildEnd end;         // how, once ended
  // The errno of a look at its end that failed (ECHILD: someone else reaped it, and it counts
  // as reaped); 0: none. Its end is then never seen by a wait: the caller ends it.
  int waitErr = 0;
  // What the pipe gave, kept up to `limit` bytes (the caller may take lines out as it goes);
  // the rest is counted in `dropped`.
  std::string out;
  size_t limit = kOutputLimit;
  size_t dropped = 0;
  // What the extra descriptor gave, all of it: the caller takes out what it has read.
  std::string extraIn;
};

// Whether a wait can tell anything more of it: its end not seen yet, or its pipe still open.
bool stillWatched(const WatchedChild& c);

// The children one wait watches (the caller's, which stay where they are) and the caller's own
// descriptors beside them, whose `revents` the wait sets.
struct ChildSet {
  std::vector<WatchedChild*> children;
  std::vector<struct pollfd> own;
};

// Adds the caller's descriptor `fd` (nothing when it is invalid) to be waited on for input; the
// slot for ownReady.
int addOwn(ChildSet& set, int fd);
// Whether the wait found the caller's descriptor of `slot` readable (or at its end).
bool ownReady(const ChildSet& set, int slot);

// Waits up to `timeout` seconds (< 0: without limit; 0: only looks) for any child of the set to
// write or end, or for any of the caller's descriptors, and takes in what came: what each
// child's pipe and extra descriptor hold now (within the child's limit), and each child's end
// (it is not reaped: `ended`, or `waitErr` where the look failed). Error: ppoll's (EINTR is an
// earlier return, not an error).
Status waitChildren(ChildSet& set, double timeout);

// Takes in what the child's pipe and extra descriptor hold now, without waiting and without
// looking at its end: what a caller takes once the child has ended. A process the child
// started may hold them open for ever, so nothing more is waited for.
void takeInAvailable(WatchedChild& c);

// Waits for the child's end without limit, and reaps it. Error: waitpid's.
Status reapChild(WatchedChild& c);

// Sends `sig` to the child itself, through its pidfd where there is one; nothing once it is
// reaped. False when it could not be sent (the child is gone).
bool signalChild(WatchedChild& c, int sig);

// Sends SIGKILL to the child's process group (startJoined made it the child's own), so that
// what the child started goes too; nothing once the child is reaped.
void killGroup(WatchedChild& c);

// Reads the descriptor `fd`, which must not block, until it has nothing more for now (EAGAIN),
// appending to `out` while it is shorter than `limit` and counting the bytes beyond in
// `*dropped` (when given). True when it will give nothing more: its end, or a read error.
bool drainAvailable(int fd, std::string& out, size_t limit, size_t* dropped);

}  // namespace camsweep
