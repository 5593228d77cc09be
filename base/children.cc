#include "base/children.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>

namespace camsweep {
namespace {

constexpr long kPollNanos = 5'000'000;
constexpr size_t kReadBuffer = size_t{64} * 1024;
// The reads of one descriptor that one wait makes at most: a child that writes without pause
// cannot keep the wait from the others (what is left is there at the next).
constexpr int kReadsAWait = 16;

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

// Looks whether the child has ended (`flags` WNOHANG), or waits until it has (0: its pidfd is
// readable, which it may be a moment before waitid can see the end), leaving it unreaped.
void observe(WatchedChild& c, int flags) {
  for (;;) {
    siginfo_t si{};
    if (::waitid(P_PID, static_cast<id_t>(c.pid), &si, WEXITED | WNOWAIT | flags) == 0) {
      if (si.si_pid == c.pid) {
        c.ended = true;
        c.end = endOf(si);
      }
      return;
    }
    if (errno == EINTR) continue;
    // Reaped by someone else (an ignored SIGCHLD): it is gone, and nothing may be sent to it.
    if (errno == ECHILD) c.reaped = true;
    c.waitErr = errno;
    return;
  }
}

// Whether its end is still to be looked for, and whether through waitid polled.
bool endAwaited(const WatchedChild& c) {
  return !c.ended && !c.reaped && c.waitErr == 0;
}
bool endPolled(const WatchedChild& c) {
  return endAwaited(c) && !c.exitFd.valid();
}

// Keeps what fits within `limit` and counts the rest in `dropped` (when given).
void keep(std::string& out, const char* buf, size_t n, size_t limit, size_t* dropped) {
  const size_t room = out.size() < limit ? limit - out.size() : 0;
  out.append(buf, std::min(room, n));
  if (dropped != nullptr) *dropped += n - std::min(room, n);
}

// Reads `fd` as drainAvailable does, `reads` times at most (< 0: without bound).
bool readSome(int fd, std::string& out, size_t limit, size_t* dropped, int reads) {
  char buf[kReadBuffer];
  for (int n = 0; reads < 0 || n < reads;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      keep(out, buf, static_cast<size_t>(got), limit, dropped);
      ++n;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return got == 0 || errno != EAGAIN;
  }
  return false;
}

// Reads the child's pipe (and extra descriptor), each reset at its end or on a read error.
void readPipe(WatchedChild& c, int reads) {
  if (c.output.valid() && readSome(c.output.get(), c.out, c.limit, &c.dropped, reads)) {
    c.output.reset();
  }
}
void readExtra(WatchedChild& c, int reads) {
  if (c.extra.valid() && readSome(c.extra.get(), c.extraIn, SIZE_MAX, nullptr, reads)) {
    c.extra.reset();
  }
}

// Where a child's descriptors are in the wait's list (-1: not there).
struct Slots {
  int output = -1, extra = -1, exit = -1;
};

int add(std::vector<struct pollfd>& fds, int fd) {
  fds.push_back({fd, POLLIN, 0});
  return static_cast<int>(fds.size() - 1);
}

bool isReady(const std::vector<struct pollfd>& fds, int slot) {
  return slot >= 0 && fds[static_cast<size_t>(slot)].revents != 0;
}

// The wait's limit: `timeout` seconds, and no more than the polling interval while waitid is
// polled; nothing (false) for a wait without limit.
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

ChildEnd childEndOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return exitedWith(WEXITSTATUS(waitStatus));
  return killedBy(WTERMSIG(waitStatus), WCOREDUMP(waitStatus));
}

bool stillWatched(const WatchedChild& c) {
  return endAwaited(c) || c.output.valid();
}

int addOwn(ChildSet& set, int fd) {
  if (fd < 0) return -1;
  return add(set.own, fd);
}

bool ownReady(const ChildSet& set, int slot) {
  return isReady(set.own, slot);
}

Status waitChildren(ChildSet& set, double timeout) {
  std::vector<struct pollfd> fds = set.own;
  std::vector<Slots> slots(set.children.size());
  bool polling = false;
  for (size_t i = 0; i < set.children.size(); ++i) {
    const WatchedChild& c = *set.children[i];
    if (c.output.valid()) slots[i].output = add(fds, c.output.get());
    if (c.extra.valid()) slots[i].extra = add(fds, c.extra.get());
    if (endAwaited(c) && c.exitFd.valid()) slots[i].exit = add(fds, c.exitFd.get());
    polling = polling || endPolled(c);
  }
  struct timespec wait {};
  const bool limited = waitLimit(timeout, polling, wait);
  const int ready = ::ppoll(fds.data(), fds.size(), limited ? &wait : nullptr, nullptr);
  if (ready < 0 && errno != EINTR) return fail(sysError(errno));
  if (ready < 0) {
    for (struct pollfd& p : fds) p.revents = 0;
  }
  for (size_t i = 0; i < set.own.size(); ++i) set.own[i].revents = fds[i].revents;
  for (size_t i = 0; i < set.children.size(); ++i) {
    WatchedChild& c = *set.children[i];
    if (isReady(fds, slots[i].output)) readPipe(c, kReadsAWait);
    if (isReady(fds, slots[i].extra)) readExtra(c, kReadsAWait);
    if (endPolled(c)) {
      observe(c, WNOHANG);
    } else if (endAwaited(c) && isReady(fds, slots[i].exit)) {
      observe(c, 0);
    }
  }
  return {};
}

void takeInAvailable(WatchedChild& c) {
  readPipe(c, -1);
  readExtra(c, -1);
}

Status reapChild(WatchedChild& c) {
  while (!c.reaped) {
    int status = 0;
    const pid_t r = ::waitpid(c.pid, &status, 0);
    if (r == c.pid) {
      c.end = childEndOf(status);
      c.ended = c.reaped = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == ECHILD) c.reaped = true;
    return fail(sysError(errno));
  }
  return {};
}

bool signalChild(WatchedChild& c, int sig) {
  if (c.reaped) return false;
  if (c.exitFd.valid()) {
    return ::syscall(SYS_pidfd_send_signal, c.exitFd.get(), sig, nullptr, 0) == 0;
  }
  // Not reaped: the ID is still the child's.
  return ::kill(c.pid, sig) == 0;
}

void killGroup(WatchedChild& c) {
  if (c.reaped) return;
  // The group is the child's own, and its ID is held by the child until it is reaped.
  if (::kill(-c.pid, SIGKILL) != 0) (void)signalChild(c, SIGKILL);
}

bool drainAvailable(int fd, std::string& out, size_t limit, size_t* dropped) {
  return readSome(fd, out, limit, dropped, -1);
}

}  // namespace camsweep
