#include "base/wait.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace camsweep {
namespace {

constexpr long kPollNanos = 5'000'000;
constexpr size_t kReadBuffer = size_t{64} * 1024;

// The end that waitid saw.
ChildEnd endOf(const siginfo_t& si) {
  switch (si.si_code) {
    case CLD_EXITED:
      return exitedWith(si.si_status & 0xff);
    case CLD_DUMPED:
      return killedBy(si.si_status & 0x7f, true);
    default:
      return killedBy(si.si_status & 0x7f);
  }
}

// Looks whether the child has ended (`flags` WNOHANG), or waits until it has (0), leaving it
// unreaped.
Status observe(Waiter& w, int flags) {
  for (;;) {
    siginfo_t si{};
    if (::waitid(P_PID, static_cast<id_t>(w.pid), &si, WEXITED | WNOWAIT | flags) == 0) {
      if (si.si_pid == w.pid) {
        w.ended = true;
        w.end = endOf(si);
      }
      return {};
    }
    if (errno == EINTR) continue;
    // Reaped by someone else (an ignored SIGCHLD): it is gone, and nothing may be sent to it.
    if (errno == ECHILD) w.reaped = true;
    return fail(sysError(errno));
  }
}

// Keeps what fits within `limit` and counts the rest in `dropped` (when given).
void keep(std::string& out, const char* buf, size_t n, size_t limit, size_t* dropped) {
  const size_t room = out.size() < limit ? limit - out.size() : 0;
  out.append(buf, std::min(room, n));
  if (dropped != nullptr) *dropped += n - std::min(room, n);
}

// One read of the pipe; its end, or a read error, closes it.
void readOnce(Waiter& w, std::string& out) {
  char buf[kReadBuffer];
  const ssize_t got = ::read(w.output.get(), buf, sizeof buf);
  if (got > 0) {
    keep(out, buf, static_cast<size_t>(got), w.limit, &w.dropped);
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

// What one wait polls: the pipe while it is open, the pidfd until the child has ended, the
// stop descriptor; and where each of them is in `fds` (-1: not polled).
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
  if (!w.ended && w.exitFd.valid()) p.exitSlot = add(p, w.exitFd.get());
  if (w.stopFd >= 0) p.stopSlot = add(p, w.stopFd);
  return p;
}

bool isReady(const PollSet& p, int slot) {
  return slot >= 0 && p.fds[slot].revents != 0;
}

// The wait's limit: `timeout` seconds, and no more than the polling interval while waitid is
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
  const bool polling = !w.ended && !w.exitFd.valid();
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
  if (!w.ended && (polling || (ready > 0 && isReady(p, p.exitSlot)))) {
    if (auto seen = observe(w, polling ? WNOHANG : 0); !seen) return fail(seen.error());
    ev.ended = w.ended;
  }
  return ev;
}

Status reapChild(Waiter& w) {
  while (!w.reaped) {
    int status = 0;
    const pid_t r = ::waitpid(w.pid, &status, 0);
    if (r == w.pid) {
      w.end = childEndOf(status);
      w.ended = w.reaped = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == ECHILD) w.reaped = true;
    return fail(sysError(errno));
  }
  return {};
}

bool signalChild(Waiter& w, int sig) {
  if (w.reaped) return false;
  if (w.exitFd.valid()) {
    return ::syscall(SYS_pidfd_send_signal, w.exitFd.get(), sig, nullptr, 0) == 0;
  }
  // Not reaped: the ID is still the child's.
  return ::kill(w.pid, sig) == 0;
}

void killGroup(Waiter& w) {
  if (w.reaped) return;
  // The group is the child's own, and its ID is held by the child until it is reaped.
  if (::kill(-w.pid, SIGKILL) != 0) (void)signalChild(w, SIGKILL);
}

void addPollFds(const Waiter& w, std::vector<struct pollfd>& fds) {
  if (w.output.valid()) fds.push_back({w.output.get(), POLLIN, 0});
  if (!w.ended && w.exitFd.valid()) fds.push_back({w.exitFd.get(), POLLIN, 0});
}

bool needsPolling(const Waiter& w) {
  return !w.ended && !w.exitFd.valid();
}

Status takeInNow(Waiter& w, std::string& out) {
  readAvailable(w, out);
  if (w.ended) return {};
  return observe(w, WNOHANG);
}

bool drainAvailable(int fd, std::string& out, size_t limit, size_t* dropped) {
  char buf[kReadBuffer];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      keep(out, buf, static_cast<size_t>(got), limit, dropped);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return got == 0 || errno != EAGAIN;
  }
}

void readAvailable(Waiter& w, std::string& out) {
  if (!w.output.valid()) return;
  if (::fcntl(w.output.get(), F_SETFL, O_NONBLOCK) != 0) return;
  if (drainAvailable(w.output.get(), out, w.limit, &w.dropped)) w.output.reset();
}

}  // namespace camsweep
