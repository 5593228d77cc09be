// The child-process runner: the one way a child is started (startJoined for a program,
// startWorker for work in a copy of this process), watched in a ChildSet (base/children.h); and
// the tool runs, which find a tool on the search path, capture its standard output and standard
// error together, and kill it when the token is cancelled.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/children.h"
#include "base/error.h"

namespace camsweep {

// Finds `name` on PATH: entries in order, an empty entry meaning the current directory; a
// match must be an executable regular file. A first match reached through a relative entry
// is refused. Errors: exec: "NAME": executable file not found in $PATH, or
// exec: "NAME": cannot run executable found relative to current directory.
Result<std::string> lookPath(std::string_view name);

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

// A tool run under way: its child (what it wrote in `child.out`, up to the limit, the rest
// counted in `child.dropped`), how it was ended.
struct ToolRun {
  std::string path;
  WatchedChild child;
  bool cancelSeen = false;
  bool killed = false;
  std::optional<Error> failure;  // the wait itself failed
};

// A tool run that the caller watches among others, in its own ChildSet: started by startTool,
// followed by stepTool after each of the caller's waits, ended by cancelTool when the token is
// cancelled, and judged by toolOutcome once toolDone.
Result<ToolRun> startTool(CancelToken& ctx, std::string_view name,
                          std::span<const std::string> args, int folderFd = -1,
                          bool usePidfd = true);
// Takes in what the caller's wait brought: a failed look at the tool's end ends the run.
void stepTool(ToolRun& r);
void cancelTool(ToolRun& r);
bool toolDone(const ToolRun& r);
// The run's outcome, as runTool gives it; reaps the tool.
Status toolOutcome(ToolRun& r);

// How a child is started, beyond the process's own: the signal mask it starts with (null: this
// process's), a descriptor to have as its descriptor 3 (when >= 0; the caller keeps its own end
// of it as the child's `extra`), a folder to run in, open as `folderFd` (when >= 0), environment
// variables ("NAME=VALUE") that take the place of the process's own of that name, and whether
// its end is seen through a pidfd (where the kernel has them; false: waitid is polled, the
// tests' way to that path).
struct ChildOptions {
  const sigset_t* mask = nullptr;
  int fd3 = -1;
  int folderFd = -1;
  std::span<const std::string> env;
  bool pidfd = true;
};

// Starts the program at `path` with the arguments `argv0` and `args`, standard input
// /dev/null, standard output and standard error into one pipe (the child's `output`, which does
// not block), SIGINT and SIGCHLD at their default dispositions, in a process group of its own,
// with the process's environment and `opts`. The child is killed (SIGKILL) should this process
// end before it: it never outlives the one that waits for it. Error: "fork/exec PATH: REASON".
Result<WatchedChild> startJoined(const std::string& path, std::string_view argv0,
                                 std::span<const std::string> args, const ChildOptions& opts = {});

// Starts a child that runs `work` in a copy of this process and exits with the status it
// returns. As startJoined's children, it has a process group of its own and is killed (SIGKILL)
// should this process end before it (it does not start at all when this one has ended
// already). Every descriptor but the standard ones is closed in it; `work` gets the write end
// of a pipe, as its descriptor 3, of which the child's `output` is the read end. Standard output
// and error stay this process's; of `opts` only `pidfd` counts. For work that must not run in
// this process (a keep-aside's copy), never for a program: that is startJoined's. Error:
// "fork: REASON".
Result<WatchedChild> startWorker(const std::function<int(int out)>& work,
                                 const ChildOptions& opts = {});

// The error for a child's end: "exit status N" (of kind toolExited), or "signal: NAME" with
// " (core dumped)" when it left a core (of kind toolSignalled, recording the signal for
// endingSignal).
Error statusError(const ChildEnd& end);

// The lower-case description of a signal: "killed", "segmentation fault".
std::string signalName(int sig);

}  // namespace camsweep
