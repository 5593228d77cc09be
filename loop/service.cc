/*
 * Connects the process to systemd through the environment it was started with: whether stderr goes
 * to the journal, how log lines carry their priority, and where and how often to send watchdog
 * pings. openNotifier reads the settings once into a Notifier, which the other calls share. The
 * caller sleeps no longer than untilPing says and then calls pingIfDue, which sends through notify
 * and starts the next interval.
 */
#include "loop/service.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace camsweep {

// JOURNAL_STREAM holds the device and inode of the journal's stream as "device:inode". Comparing
// them with stderr's own catches a variable that was inherited while stderr was redirected
// elsewhere.
bool stderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  struct stat st;
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  const std::string want = std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
                           std::to_string(static_cast<unsigned long long>(st.st_ino));
  return want == stream;
}

// Each line gets its own mark, since the journal reads a priority per line: "a\nb" with priority 4
// becomes "<4>a\n<4>b\n". A missing last newline is added, and empty text stays empty.
std::string withPriority(std::string_view text, Priority p, bool prefixed) {
  std::string out;
  const std::string mark = "<" + std::to_string(static_cast<int>(p)) + ">";
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (prefixed) out += mark;
    out.append(line).append("\n");
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return out;
}

Notifier openNotifier(double now) {
  Notifier n;
  n.lastPing = now;
  const char* usec = std::getenv("WATCHDOG_USEC");
  const char* pid = std::getenv("WATCHDOG_PID");
  unsigned long long us = 0;
  if (usec != nullptr) {
    const char* end = usec + std::strlen(usec);
    auto [p, ec] = std::from_chars(usec, end, us);
    // Trailing characters or an overflow turn the watchdog off rather than leave a half-read
    // interval.
    if (ec != std::errc() || p != end) us = 0;
  }
  // WATCHDOG_PID naming another process means the pings are not asked of this one. 30000000
  // microseconds give a ping every 15 s.
  if (us > 0 && (pid == nullptr || std::to_string(::getpid()) == pid)) {
    // Twice per interval, as systemd advises.
    n.pingEvery = static_cast<double>(us) / 2e6;
  }
  const char* address = std::getenv("NOTIFY_SOCKET");
  // The length must stay below sun_path's size, because notify copies the address without checking
  // and a path needs its closing zero.
  if (address == nullptr || (address[0] != '/' && address[0] != '@') ||
      std::strlen(address) >= sizeof(sockaddr_un::sun_path)) {
    return n;
  }
  n.address = address;
  n.socket = Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  return n;
}

void notify(Notifier& n, std::string_view message) {
  if (!n.socket.valid()) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, n.address.data(), n.address.size());
  // An address that begins with "@" is in the abstract namespace.
  if (addr.sun_path[0] == '@') addr.sun_path[0] = 0;
  // The length covers just the bytes of the name: in the abstract namespace, trailing zeros would
  // count as part of it.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n.address.size());
  for (;;) {
    // Never waits: a service manager that stops reading must not stop the sweep.
    ssize_t sent =
        ::sendto(n.socket.get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&addr), len);
    if (sent < 0 && errno == EINTR) continue;
    return;  // a datagram goes whole or not at all; a failure is dropped (see the header)
  }
}

double untilPing(const Notifier& n, double now) {
  // With no pings wanted, a wait this long never decides the minimum the caller takes.
  if (n.pingEvery <= 0) return 1e9;
  double left = n.lastPing + n.pingEvery - now;
  return left > 0 ? left : 0;
}

void pingIfDue(Notifier& n, double now) {
  if (n.pingEvery <= 0 || now < n.lastPing + n.pingEvery) return;
  notify(n, "WATCHDOG=1");
  // Moves on even if the send failed, so the next try comes a full interval later instead of at
  // once.
  n.lastPing = now;
}

}  // namespace camsweep
