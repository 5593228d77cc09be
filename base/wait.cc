#include "base/wait.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

namespace camsweep {
namespace {

constexpr long kPollNanos = 5'000'000;
constexpr size_t kReadBuffer = size_t{64} * 1024;

// Reaps the child if it has ended (`flags` WNOHANG), or once it ends (0).
Status reap(Waiter& w, int flags) {
  for (;;) {
    const pid_t r = ::waitpid(w.pid, &w.status, flags);
    if (r == w.pid) {
      w.reaped = true;
      return {};
    }
    if (r == 0) return {};
    if (errno == EINTR) continue;
    return fail(sysError(errno));
  }
}

// One read of the pipe; its end, or a read error, closes it.
void readOnce(Waiter& w, std::string& out) {
  char buf[kReadBuffer];
  const ssize_t got = ::read(w.output.get(), buf, sizeof buf);
  if (got > 0) {
    out.append(buf, static_cast<size_t>(got));
  } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
    w.output.reset();
  }
}

}  // namespace

Waiter watchChild(Child child, int stopFd, bool usePidfd) {
  Waiter w;
  w.pid = child.pid;
  w.output = std::move(child.output);
  w.stopFd = stopFd;
  if (usePidfd) w.exitFd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
  return w;
}

namespace {

// What one wait polls: the pipe while it is open, the pidfd until the child is reaped, the stop
// descriptor; and where each of them is in `fds` (-1: not polled).
struct PollSet {
  struct pollfd fds[3] = {};
  nfds_t n = 0;
  int outSlot = -1, exitSlot = -1, stopSlot = -1;
};

int add(PollSet& p, int fd) {
  p.fds[p.n] = {fd, POLLIN, 0};
  return static_cast<int>(p.n++);
}

PollSet pollSet(const Waiter& w) {
  PollSet p;
  if (w.output.valid()) p.outSlot = add(p, w.output.get());
  if (!w.reaped && w.exitFd.valid()) p.exitSlot = add(p, w.exitFd.get());
  if (w.stopFd >= 0) p.stopSlot = add(p, w.stopFd);
  return p;
}

bool isReady(const PollSet& p, int slot) {
  return slot >= 0 && p.fds[slot].revents != 0;
}

// The wait's limit: `timeout` seconds, and no more than the polling interval while waitpid is
// polled; nothing (-1 in, false out) for a wait without limit.
bool waitLimit(double timeout, bool polling, struct timespec& wait) {
  const struct timespec tick = {0, kPollNanos};
  if (timeout < 0) {
    wait = tick;
    return polling;
  }
  const double whole = std::floor(timeout);
  wait = {static_cast<time_t>(whole), static_cast<long>((timeout - whole) * 1e9)};
  if (polling && (wait.tv_sec > 0 || wait.tv_nsec > kPollNanos)) wait = tick;
  return true;
}

}  // namespace

Result<WaitEvents> waitOnce(Waiter& w, double timeout, std::string& out) {
  PollSet p = pollSet(w);
  const bool polling = !w.reaped && !w.exitFd.valid();
  struct timespec wait {};
  const bool limited = waitLimit(timeout, polling, wait);
  const int ready = ::ppoll(p.fds, p.n, limited ? &wait : nullptr, nullptr);
  if (ready < 0 && errno != EINTR) return fail(sysError(errno));
  WaitEvents ev;
  ev.timedOut = ready == 0;
  ev.stop = ready > 0 && isReady(p, p.stopSlot);
  if (ready > 0 && isReady(p, p.outSlot)) {
    readOnce(w, out);
    ev.output = true;
  }
  if (!w.reaped && (polling || (ready > 0 && isReady(p, p.exitSlot)))) {
    if (auto r = reap(w, polling ? WNOHANG : 0); !r) return fail(r.error());
    ev.ended = w.reaped;
  }
  return ev;
}

Status reapChild(Waiter& w) {
  if (w.reaped) return {};
  return reap(w, 0);
}

void readAvailable(Fd& fd, std::string& out) {
  if (!fd.valid()) return;
  if (::fcntl(fd.get(), F_SETFL, O_NONBLOCK) != 0) return;
  char buf[kReadBuffer];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got > 0) {
      out.append(buf, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got == 0 || errno != EAGAIN) fd.reset();
    return;
  }
}

}  // namespace camsweep
