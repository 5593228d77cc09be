#include "base/cancel.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace camsweep {

CancelToken unboundToken() {
  CancelToken t;
  sigprocmask(SIG_SETMASK, nullptr, &t.childMask);
  return t;
}

Result<CancelToken> bindInterrupt() {
  CancelToken t;
  sigset_t intr;
  sigemptyset(&intr);
  sigaddset(&intr, SIGINT);
  if (sigprocmask(SIG_BLOCK, &intr, &t.childMask) != 0) {
    return fail(errorf("bind interrupt: %w", sysError(errno)));
  }
  // An ignored signal is dropped rather than left pending, so make sure it is not ignored.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGINT, &dfl, nullptr);
  int fd = signalfd(-1, &intr, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    sigprocmask(SIG_SETMASK, &t.childMask, nullptr);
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
  sigset_t intr;
  sigemptyset(&intr);
  sigaddset(&intr, SIGINT);
  // Discard an interrupt that arrived after the last read, so unblocking does not act on it.
  struct timespec zero {};
  while (sigtimedwait(&intr, nullptr, &zero) == SIGINT) ctx.cancelled = true;
  sigprocmask(SIG_SETMASK, &ctx.childMask, nullptr);
  ctx.bound = false;
}

}  // namespace camsweep
