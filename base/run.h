// The child-process runner: starts a tool found on the search path, captures its standard
// output and standard error together, and kills it when the token is cancelled.
#pragma once

#include <signal.h>
#include <sys/types.h>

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

// Runs the tool `name` with `args`, argv[0] being the bare name, standard input /dev/null,
// standard output and standard error into one pipe read into `output` (appended, in write
// order). The run has ended once the tool has ended and every holder of the pipe has closed
// it. Fails when the tool is not found, cannot be started ("fork/exec PATH: REASON"), is
// refused because `ctx` is cancelled ("context canceled"), is killed because `ctx` was
// cancelled while it ran ("signal: killed"), or ends with a non-zero status ("exit status N")
// or by a signal ("signal: NAME", with " (core dumped)" when it left a core).
Status runTool(CancelToken& ctx, std::string_view name, std::span<const std::string> args,
               std::string& output);

// A child process whose standard output and standard error are joined into one pipe, of which
// `output` is the read end.
struct Child {
  pid_t pid = -1;
  Fd output;
};

// Starts the program at `path` with the arguments `argv0` and `args`, standard input
// /dev/null, standard output and standard error into one pipe, the signal mask `mask`, SIGINT
// and SIGCHLD at their default dispositions, in a process group of its own, with the
// process's environment. Error: "fork/exec PATH: REASON".
Result<Child> startJoined(const std::string& path, std::string_view argv0,
                          std::span<const std::string> args, const sigset_t& mask);

// Sends SIGKILL to the process group of `pid`, which startJoined made the child's own, or to
// `pid` alone when the group is gone.
void killGroup(pid_t pid);

// The error for a child's wait status: "exit status N", or "signal: NAME" with
// " (core dumped)" when it left a core; the latter records the signal (endingSignal).
Error statusError(int status);

// The lower-case description of a signal: "killed", "segmentation fault".
std::string signalName(int sig);

}  // namespace camsweep
