#include "base/cancel.h"
#include "base/seams.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace camsweep {

sigset_t signalSet(std::initializer_list<int> signals) {
  sigset_t set;
  // Both fail only for a signal number the system lacks; these are the system's own.
  (void)sigemptyset(&set);
  for (int s : signals) (void)sigaddset(&set, s);
  return set;
}

CancelToken unboundToken() {
  CancelToken t;
  // Reading the mask alone cannot fail.
  (void)sigprocmask(SIG_SETMASK, nullptr, &t.childMask);
  return t;
}

Result<CancelToken> bindInterrupt() {
  CancelToken t;
  const sigset_t intr = signalSet({SIGINT});
  if (sigprocmask(SIG_BLOCK, &intr, &t.childMask) != 0) {
    return fail(errorf("bind interrupt: %w", sysError(errno)));
  }
  // An ignored signal is dropped rather than left pending, so make sure it is not ignored.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  dfl.sa_mask = signalSet({});
  const int fd =
      sigaction(SIGINT, &dfl, nullptr) == 0 ? signalfd(-1, &intr, SFD_NONBLOCK | SFD_CLOEXEC) : -1;
  if (fd < 0) {
    const int err = errno;
    // Back to the mask it had: the mask sigprocmask gave cannot be refused.
    (void)sigprocmask(SIG_SETMASK, &t.childMask, nullptr);
    return fail(errorf("bind interrupt: %w", sysError(err)));
  }
  t.signalFd = Fd(fd);
  t.bound = true;
  return t;
}

void cancelToken(CancelToken& ctx) {
  ctx.cancelled = true;
}

bool isCancelled(CancelToken& ctx) {
  if (ctx.cancelled || !ctx.signalFd.valid()) return ctx.cancelled;
  signalfd_siginfo info;
  for (;;) {
    ssize_t n = ::read(ctx.signalFd.get(), &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) {
      ctx.cancelled = true;
      continue;  // take in every pending interrupt at once
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return ctx.cancelled;
}

bool waitCancelled(CancelToken& ctx, int timeoutMs) {
  if (isCancelled(ctx)) return true;
  struct timespec wait {
    timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1'000'000
  };
  if (!ctx.signalFd.valid()) {
    nanosleep(&wait, nullptr);
    return isCancelled(ctx);
  }
  struct pollfd p {
    ctx.signalFd.get(), POLLIN, 0
  };
  // A wait cut short (EINTR) is only an earlier look: the token decides.
  (void)::ppoll(&p, 1, &wait, nullptr);
  return isCancelled(ctx);
}

Error canceledError() {
  Error e = newError("context canceled");
  e.sysErrno = ECANCELED;
  return e;
}

bool isCancellation(const Error& e) {
  return isErrno(e, ECANCELED);
}

void releaseInterrupt(CancelToken& ctx) {
  if (!ctx.bound) return;
  isCancelled(ctx);
  ctx.signalFd.reset();
  const sigset_t intr = signalSet({SIGINT});
  // Discard an interrupt that arrived after the last read, so unblocking does not act on it.
  struct timespec zero {};
  while (sigtimedwait(&intr, nullptr, &zero) == SIGINT) ctx.cancelled = true;
  // The mask that sigprocmask gave when the token was bound cannot be refused.
  (void)sigprocmask(SIG_SETMASK, &ctx.childMask, nullptr);
  ctx.bound = false;
}

}  // namespace camsweep
