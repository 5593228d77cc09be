#include "base/run.h"
#include "base/seams.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/fd.h"
#include "base/path.h"

namespace camsweep {
namespace {

bool isExecutableFile(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return false;
  return ::faccessat(AT_FDCWD, p.c_str(), X_OK, AT_EACCESS) == 0;
}

Error execError(std::string_view name, std::string_view why) {
  std::string s = "exec: \"";
  s.append(name).append("\": ").append(why);
  return ofKind(newError(std::move(s)), ErrorKind::toolNotRun);
}

// Moves a descriptor above the standard ones, so that wiring the child's 0, 1 and 2 cannot
// overwrite it. -1 with errno set when it cannot be moved.
int aboveStdio(int fd) {
  if (fd > STDERR_FILENO) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int err = errno;
  (void)::close(fd);  // a pipe end not used yet: nothing to lose
  errno = err;
  return moved;
}

// What the child does between vfork and exec: only system calls, on memory that the waiting
// parent keeps as it is. Its error, if any, is left in `err`.
struct SpawnPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int writeFd;
  int extraFd;
  int folderFd;
  const sigset_t* mask;
  pid_t parent;
  int err = 0;
};

[[noreturn]] __attribute__((noinline)) void childSide(SpawnPlan& plan) {
  auto failed = [&plan] {
    plan.err = errno;
    ::_exit(127);
  };
  // SIGINT is the tool's to take as it would without us, and SIGCHLD, should it have been
  // ignored when we were started, is not passed on ignored.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  if (::sigaction(SIGINT, &dfl, nullptr) != 0 || ::sigaction(SIGCHLD, &dfl, nullptr) != 0) {
    failed();
  }
  // A process group of its own, so that a kill reaches whatever it starts too; killed when the
  // one that waits for it ends, also by SIGKILL; and not started at all when that one has
  // ended already.
  if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failed();
  if (::getppid() != plan.parent) {
    errno = ESRCH;
    failed();
  }
  // Its working folder, before any descriptor is wired or closed.
  if (plan.folderFd >= 0 && ::fchdir(plan.folderFd) != 0) failed();
  const int null = ::open("/dev/null", O_RDONLY);
  if (null < 0 || ::dup2(null, STDIN_FILENO) < 0) failed();
  if (::dup2(plan.writeFd, STDOUT_FILENO) < 0 || ::dup2(plan.writeFd, STDERR_FILENO) < 0) {
    failed();
  }
  // The extra descriptor was placed above the standard ones; dup2 clears its close-on-exec.
  if (plan.extraFd >= 0 && ::dup2(plan.extraFd, 3) < 0) failed();
  // Every other descriptor is closed now, while the parent still waits, rather than by exec
  // itself, which lets the parent go on first: a lock of the parent's (a camera folder's
  // flock) is then never held for a moment by its child after the parent has let it go.
  // Where the kernel cannot (before Linux 5.9), close-on-exec closes them all the same.
  (void)::syscall(SYS_close_range, plan.extraFd >= 0 ? 4U : 3U, ~0U, 0U);
  if (::sigprocmask(SIG_SETMASK, plan.mask, nullptr) != 0) failed();
  ::execve(plan.path, plan.argv, plan.envp);
  failed();
  ::_exit(127);
}

// vfork, in a function of its own that holds nothing the child could clobber: the parent waits
// until the child has called exec (or failed), so `plan` holds the child's error once this
// returns.
__attribute__((noinline)) pid_t spawn(SpawnPlan& plan) {
  // posix_spawn cannot ask for the parent-death kill; the child below makes only system calls
  // before exec, as posix_spawn's own does.
  const pid_t pid = ::vfork();    // NOLINT(clang-analyzer-security.insecureAPI.vfork)
  if (pid == 0) childSide(plan);  // NOLINT(clang-analyzer-unix.Vfork)
  return pid;
}

// The child just started, to be watched: through a pidfd when `pidfd` and the kernel has them.
WatchedChild watched(pid_t pid, Fd output, bool pidfd) {
  WatchedChild c;
  c.pid = pid;
  c.output = std::move(output);
  if (pidfd) c.exitFd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return c;
}

}  // namespace

Error statusError(const ChildEnd& end) {
  if (end.exited) {
    return ofKind(newError("exit status " + std::to_string(end.code)), ErrorKind::toolExited);
  }
  std::string s = "signal: " + signalName(end.signal);
  if (end.core) s += " (core dumped)";
  Error e = ofKind(newError(std::move(s)), ErrorKind::toolSignalled);
  e.termSignal = end.signal;
  return e;
}

std::string signalName(int sig) {
  return lowerDescription(sigdescr_np(sig), "signal " + std::to_string(sig));
}

Result<std::string> lookPath(std::string_view name) {
  const char* env = std::getenv("PATH");
  std::string_view list = env != nullptr ? env : "";
  if (!list.empty()) {
    for (;;) {
      size_t colon = list.find(':');
      std::string_view dir = list.substr(0, colon);
      std::string candidate = joinPath(dir.empty() ? "." : dir, name);
      if (isExecutableFile(candidate)) {
        if (candidate.empty() || candidate[0] != '/') {
          return fail(execError(name, "cannot run executable found relative to current directory"));
        }
        return candidate;
      }
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
  return fail(execError(name, "executable file not found in $PATH"));
}

Result<WatchedChild> startJoined(const std::string& path, std::string_view argv0,
                                 std::span<const std::string> args, const ChildOptions& opts) {
  const int extraFd = opts.fd3;
  auto startError = [&](int err) {
    return fail(ofKind(errorf("fork/exec %s: %w", escapeControls(path), sysError(err)),
                       ErrorKind::toolNotRun));
  };
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return startError(errno);
  const int readFd = aboveStdio(p[0]);
  const int readErr = errno;
  const int writeFd = aboveStdio(p[1]);
  Fd readEnd(readFd);
  Fd writeEnd(writeFd);
  if (!readEnd.valid()) return startError(readErr);
  if (!writeEnd.valid()) return startError(errno);
  // The parent's end does not block: the set reads what is there and waits for more.
  if (::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK) != 0) return startError(errno);
  // Above 3 as well, so that wiring 0 to 3 in the child cannot overwrite it first.
  Fd extra;
  if (extraFd >= 0) {
    extra = Fd(::fcntl(extraFd, F_DUPFD_CLOEXEC, 4));
    if (!extra.valid()) return startError(errno);
  }

  std::vector<char*> argv;
  std::string first(argv0);
  argv.push_back(first.data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The environment: the process's own, but for the names that `opts` gives anew.
  std::vector<char*> envp;
  auto named = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view name = named(*e);
    bool replaced = false;
    for (const std::string& x : opts.env) replaced = replaced || named(x) == name;
    if (!replaced) envp.push_back(*e);
  }
  for (const std::string& x : opts.env) envp.push_back(const_cast<char*>(x.c_str()));
  envp.push_back(nullptr);

  // The mask asked for, or this process's own.
  sigset_t mask;
  if (opts.mask != nullptr) {
    mask = *opts.mask;
  } else if (::pthread_sigmask(SIG_BLOCK, nullptr, &mask) != 0) {
    return startError(EINVAL);
  }
  SpawnPlan plan{.path = path.c_str(),
                 .argv = argv.data(),
                 .envp = envp.data(),
                 .writeFd = writeEnd.get(),
                 .extraFd = extra.get(),
                 .folderFd = opts.folderFd,
                 .mask = &mask,
                 .parent = ::getpid()};
  const pid_t pid = spawn(plan);
  if (pid < 0) return startError(errno);
  if (plan.err != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return startError(plan.err);
  }
  return watched(pid, std::move(readEnd), opts.pidfd);
}

Result<WatchedChild> startWorker(const std::function<int(int out)>& work,
                                 const ChildOptions& opts) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(errorf("fork: %w", sysError(errno)));
  Fd readEnd(p[0]);
  Fd writeEnd(p[1]);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail(errorf("fork: %w", sysError(errno)));
  if (pid == 0) {
    if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
      ::_exit(127);
    }
    // Its pipe as 3, nothing else of this process's beyond the standard three: no lock, no
    // pipe of another child is held a moment longer by it.
    if (writeEnd.get() != 3 && ::dup2(writeEnd.get(), 3) < 0) ::_exit(127);
    if (::fcntl(3, F_SETFD, 0) != 0) ::_exit(127);
    (void)::syscall(SYS_close_range, 4U, ~0U, 0U);
    ::_exit(work(3));
  }
  writeEnd.reset();
  if (::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK) != 0) {
    // Cannot be watched without blocking: it goes, and nothing of it was done by halves that
    // the caller would rely on.
    const int err = errno;
    (void)::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(errorf("fork: %w", sysError(err)));
  }
  return watched(pid, std::move(readEnd), opts.pidfd);
}

Status runTool(CancelToken& ctx, std::string_view name, std::span<const std::string> args,
               std::string& output, size_t* dropped, int folderFd) {
  return runToolWaiting(ctx, name, args, output, true, dropped, folderFd);
}

namespace {

// The outcome of a run whose wait has ended: "context canceled" when the token was cancelled
// before the tool ended by itself, else its exit status.
Status runOutcome(const WatchedChild& c, bool cancelSeen, bool killed) {
  if (cancelSeen && !killed) return fail(canceledError());
  if (succeeded(c.end)) {
    if (killed) return fail(canceledError());
    return {};
  }
  Error e = statusError(c.end);
  // A kill of ours, not an ending of the tool's own.
  if (killed && endedBy(c.end, SIGKILL)) e.sysErrno = ECANCELED;
  return fail(std::move(e));
}

// Kills the tool's group (the tool not reaped yet: its group's ID is still its own), then reaps
// the tool. True when the tool was still running.
bool killAndReap(WatchedChild& c) {
  killGroup(c);
  const bool running = !c.ended;
  (void)reapChild(c);  // the kill ends it: nothing else to wait for
  return running;
}

}  // namespace

Result<ToolRun> startTool(CancelToken& ctx, std::string_view name,
                          std::span<const std::string> args, int folderFd, bool usePidfd) {
  auto path = lookPath(name);
  if (!path) return fail(path.error());
  if (isCancelled(ctx)) return fail(canceledError());
  // The tool gets the signal mask and dispositions it would have had without us.
  auto child = startJoined(
      *path, name, args,
      ChildOptions{
          .mask = &ctx.childMask, .fd3 = -1, .folderFd = folderFd, .env = {}, .pidfd = usePidfd});
  if (!child) return fail(child.error());
  ToolRun r;
  r.path = std::move(*path);
  r.child = std::move(*child);
  return r;
}

bool toolDone(const ToolRun& r) {
  return r.failure.has_value() || r.cancelSeen || (r.child.ended && !r.child.output.valid());
}

void cancelTool(ToolRun& r) {
  if (toolDone(r)) return;
  // Whatever the tool started goes with it, also when the tool itself has ended; and what it
  // wrote before it ended is kept, nothing more is waited for: a process that the tool started
  // may hold the pipe open for as long as it likes.
  r.cancelSeen = true;
  r.killed = killAndReap(r.child);
  takeInAvailable(r.child);
}

namespace {

// Cannot wait any longer: ends the tool (unless someone else reaped it, when nothing may be sent
// to its IDs) and says why.
void waitFailed(ToolRun& r, const Error& why) {
  (void)killAndReap(r.child);  // the run fails with the wait's error whatever the kill found
  r.failure = errorf("wait %s: %w", escapeControls(r.path), why);
}

}  // namespace

void stepTool(ToolRun& r) {
  if (toolDone(r) || r.child.waitErr == 0) return;
  waitFailed(r, sysError(r.child.waitErr));
}

Status toolOutcome(ToolRun& r) {
  if (r.failure) return fail(*r.failure);
  if (auto reaped = reapChild(r.child); !reaped) {
    return fail(errorf("wait %s: %w", escapeControls(r.path), reaped.error()));
  }
  return runOutcome(r.child, r.cancelSeen, r.killed);
}

Status runToolWaiting(CancelToken& ctx, std::string_view name, std::span<const std::string> args,
                      std::string& output, bool usePidfd, size_t* dropped, int folderFd) {
  auto started = startTool(ctx, name, args, folderFd, usePidfd);
  if (!started) return fail(started.error());
  ToolRun& r = *started;
  r.child.out = std::move(output);
  r.child.limit = r.child.out.size() + kOutputLimit;
  ChildSet set;
  set.children.push_back(&r.child);
  const int interrupt = addOwn(set, ctx.signalFd.get());
  while (!toolDone(r)) {
    if (auto waited = waitChildren(set, -1); !waited) {
      waitFailed(r, waited.error());
      break;
    }
    stepTool(r);
    if (ownReady(set, interrupt) && isCancelled(ctx)) cancelTool(r);
  }
  Status outcome = toolOutcome(r);
  output = std::move(r.child.out);
  if (dropped != nullptr) *dropped += r.child.dropped;
  return outcome;
}

}  // namespace camsweep
