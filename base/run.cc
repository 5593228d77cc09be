#include "base/run.h"
#include "base/seams.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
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
#include "base/wait.h"

namespace camsweep {
namespace {

bool isExecutableFile(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return false;
  return ::faccessat(AT_FDCWD, p.c_str(), X_OK, AT_EACCESS) == 0;
}

std::string execError(std::string_view name, std::string_view why) {
  std::string s = "exec: \"";
  s.append(name).append("\": ").append(why);
  return s;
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

// The spawn attributes and file actions, destroyed on every way out. `rc` holds the first
// failure of their initialisation.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int rc = 0;
  bool actionsMade = false;
  bool attrMade = false;
  SpawnSetup() {
    rc = posix_spawn_file_actions_init(&actions);
    actionsMade = rc == 0;
    if (rc == 0) rc = posix_spawnattr_init(&attr);
    attrMade = actionsMade && rc == 0;
  }
  ~SpawnSetup() {
    if (actionsMade) posix_spawn_file_actions_destroy(&actions);
    if (attrMade) posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  // Keeps the first failure of a chain of setup calls.
  void check(int result) {
    if (rc == 0) rc = result;
  }
};

}  // namespace

Error statusError(int status) {
  if (WIFEXITED(status)) return newError("exit status " + std::to_string(WEXITSTATUS(status)));
  std::string s = "signal: " + signalName(WTERMSIG(status));
  if (WCOREDUMP(status)) s += " (core dumped)";
  Error e = newError(std::move(s));
  e.termSignal = WTERMSIG(status);
  return e;
}

namespace {}  // namespace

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
          return fail(newError(
              execError(name, "cannot run executable found relative to current directory")));
        }
        return candidate;
      }
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
  return fail(newError(execError(name, "executable file not found in $PATH")));
}

Result<Child> startJoined(const std::string& path, std::string_view argv0,
                          std::span<const std::string> args, const sigset_t& mask) {
  auto startError = [&](int err) {
    return fail(errorf("fork/exec %s: %w", escapeControls(path), sysError(err)));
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

  SpawnSetup setup;
  if (setup.rc != 0) return startError(setup.rc);
  setup.check(
      posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
  setup.check(posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), STDOUT_FILENO));
  setup.check(posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), STDERR_FILENO));
  // SIGINT is the tool's to take as it would without us, and SIGCHLD, should it have been
  // ignored when we were started, is not passed on ignored.
  const sigset_t dfl = signalSet({SIGINT, SIGCHLD});
  setup.check(posix_spawnattr_setsigmask(&setup.attr, &mask));
  setup.check(posix_spawnattr_setsigdefault(&setup.attr, &dfl));
  // A process group of its own, so that a kill reaches whatever the tool started too.
  setup.check(posix_spawnattr_setpgroup(&setup.attr, 0));
  setup.check(posix_spawnattr_setflags(
      &setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP));
  if (setup.rc != 0) return startError(setup.rc);

  std::vector<char*> argv;
  std::string first(argv0);
  argv.push_back(first.data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  Child child;
  int rc = posix_spawn(&child.pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return startError(rc);
  child.output = std::move(readEnd);
  return child;
}

void killGroup(pid_t pid) {
  // The group is the tool's own; where it is already gone, the tool itself still is not
  // reaped and gets the kill.
  if (::kill(-pid, SIGKILL) != 0) (void)::kill(pid, SIGKILL);
}

Status runTool(CancelToken& ctx, std::string_view name, std::span<const std::string> args,
               std::string& output) {
  return runToolWaiting(ctx, name, args, output, true);
}

namespace {

// The outcome of a run whose wait has ended: "context canceled" when the token was cancelled
// before the tool ended by itself, else its exit status.
Status runOutcome(const Waiter& w, bool cancelSeen, bool killed) {
  if (cancelSeen && !killed) return fail(canceledError());
  if (WIFEXITED(w.status) && WEXITSTATUS(w.status) == 0) {
    if (killed) return fail(canceledError());
    return {};
  }
  Error e = statusError(w.status);
  // A kill of ours, not an ending of the tool's own.
  if (killed && WIFSIGNALED(w.status) && WTERMSIG(w.status) == SIGKILL) e.sysErrno = ECANCELED;
  return fail(std::move(e));
}

// Kills the tool's group and, unless it has ended already, waits for it. True when the tool
// was still running.
bool killAndReap(Waiter& w) {
  killGroup(w.pid);
  const bool running = !w.reaped;
  if (running) (void)reapChild(w);  // the kill ends it: nothing else to wait for
  return running;
}

}  // namespace

Status runToolWaiting(CancelToken& ctx, std::string_view name, std::span<const std::string> args,
                      std::string& output, bool usePidfd) {
  auto path = lookPath(name);
  if (!path) return fail(path.error());
  if (isCancelled(ctx)) return fail(canceledError());

  // The tool gets the signal mask and dispositions it would have had without us.
  auto child = startJoined(*path, name, args, ctx.childMask);
  if (!child) return fail(child.error());
  Waiter w = watchChild(std::move(*child), ctx.signalFd.get(), usePidfd);
  bool killed = false;
  // Once the token is cancelled the run stops waiting for the pipe: a process that the tool
  // started may hold it open for as long as it likes.
  bool cancelSeen = false;
  while (!w.reaped || w.output.valid()) {
    auto ev = waitOnce(w, -1, output);
    if (!ev) {
      // Cannot wait any longer (ECHILD: someone else reaped it): end the tool and say why.
      if (isErrno(ev.error(), ECHILD)) {
        killGroup(w.pid);
      } else {
        (void)killAndReap(w);  // the run fails with the wait's error whatever the kill found
      }
      return fail(errorf("wait %s: %w", escapeControls(*path), ev.error()));
    }
    if (ev->stop && isCancelled(ctx)) {
      // Whatever the tool started goes with it, also when the tool itself has ended.
      cancelSeen = true;
      killed = killAndReap(w);
      // What the tool wrote before it ended is kept; nothing more is waited for.
      readAvailable(w.output, output);
      break;
    }
  }
  return runOutcome(w, cancelSeen, killed);
}

}  // namespace camsweep
