// The child-process runner: starts a tool found on the search path, captures its standard
// output and standard error together, and kills it when the token is cancelled.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "base/fd.h"

namespace camsweep {

// Finds `name` on PATH: entries in order, an empty entry meaning the current directory; a
// match must be an executable regular file. A first match reached through a relative entry
// is refused. Errors: exec: "NAME": executable file not found in $PATH, or
// exec: "NAME": cannot run executable found relative to current directory.
Result<std::string> lookPath(std::string_view name);

// How much of a child's output is kept: what the report shows and every count a tool can
// sensibly print fit many times over; a tool that writes without end cannot grow the pass.
inline constexpr size_t kOutputLimit = size_t{1} << 20;

// Runs the tool `name` with `args`, argv[0] being the bare name, standard input /dev/null,
// standard output and standard error into one pipe read into `output` (appended, in write
// order, up to kOutputLimit bytes; `dropped`, when given, counts the rest). The run has ended
// once the tool has ended and every holder of the pipe has closed it. Fails when the tool is not
// found, cannot be started ("fork/exec PATH: REASON"), is refused because `ctx` is cancelled
// ("context canceled"), is killed because `ctx` was cancelled while it ran ("signal: killed"), or
// ends with a non-zero status ("exit status N") or by a signal ("signal: NAME", with " (core
// dumped)" when it left a core).
//
// With `folderFd` >= 0 the tool runs in that folder (its working folder, set through the
// descriptor): names handed to it relative are read there, whatever path leads to the folder
// meanwhile.
Status runTool(CancelToken& ctx, std::string_view name, std::span<const std::string> args,
               std::string& output, size_t* dropped = nullptr, int folderFd = -1);

// A tool run that the caller watches itself, among others, in a ppoll of its own (the waiter's
// descriptors, see base/wait.h): started by startTool, taken in by stepTool without waiting,
// ended by cancelTool when the token is cancelled, and judged by toolOutcome once toolDone.
struct Waiter;
struct ToolRun;
Result<ToolRun> startTool(CancelToken& ctx, std::string_view name,
                          std::span<const std::string> args, int folderFd = -1,
                          bool usePidfd = true);
void stepTool(ToolRun& r);
void cancelTool(ToolRun& r);
bool toolDone(const ToolRun& r);
// The run's outcome, as runTool gives it; reaps the tool.
Status toolOutcome(ToolRun& r);

// A child process whose standard output and standard error are joined into one pipe, of which
// `output` is the read end.
struct Child {
  pid_t pid = -1;
  Fd output;
};

// What a child gets beyond the process's own: a descriptor to have as its descriptor 3 (when
// >= 0), a folder to run in, open as `folderFd` (when >= 0), and environment variables
// ("NAME=VALUE") that take the place of the process's own of that name.
struct ChildExtras {
  int fd3 = -1;
  int folderFd = -1;
  std::span<const std::string> env;
};

// Starts the program at `path` with the arguments `argv0` and `args`, standard input
// /dev/null, standard output and standard error into one pipe, the signal mask `mask`, SIGINT
// and SIGCHLD at their default dispositions, in a process group of its own, with the
// process's environment and `extras`. The child is killed (SIGKILL) should this process end
// before it: it never outlives the one that waits for it. Error: "fork/exec PATH: REASON".
Result<Child> startJoined(const std::string& path, std::string_view argv0,
                          std::span<const std::string> args, const sigset_t& mask,
                          const ChildExtras& extras = {});

// Starts a child that runs `work` in a copy of this process and exits with the status it
// returns. As startJoined's children, it has a process group of its own and is killed (SIGKILL)
// should this process end before it (it does not start at all when this one has ended
// already). Every descriptor but the standard ones is closed in it; `work` gets the write end
// of a pipe, as its descriptor 3, of which `output` is the read end. Standard output and error
// stay this process's. For work that must not run in this process (a keep-aside's copy), never
// for a program: that is startJoined's. Error: "fork: REASON".
Result<Child> startWorker(const std::function<int(int out)>& work);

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
// Whether the signal `sig` ended it.
inline bool endedBy(const ChildEnd& end, int sig) {
  return !end.exited && end.signal == sig;
}

// The end that a wait status (waitpid's) stands for.
ChildEnd childEndOf(int waitStatus);

// The error for a child's end: "exit status N" (of kind toolExited), or "signal: NAME" with
// " (core dumped)" when it left a core (of kind toolSignalled, recording the signal for
// endingSignal).
Error statusError(const ChildEnd& end);

// The lower-case description of a signal: "killed", "segmentation fault".
std::string signalName(int sig);

}  // namespace camsweep
