// What camsweep-loop tells the service manager: the journal priority of each line it writes,
// its readiness and a status line after every pass, and the watchdog's pings.
#pragma once

#include <string>
#include <string_view>

#include "base/fd.h"

namespace camsweep {

// Syslog priorities, as journald reads them from a "<N>" in front of a line.
enum class Priority { error = 3, warning = 4, notice = 5, info = 6, debug = 7 };

// Whether standard error is a stream to the journal: systemd names its device and inode in
// JOURNAL_STREAM. Only then are priorities written in front of lines.
bool stderrIsJournal();

// `text`, each of its lines with "<N>" in front when `prefixed`. A last line without its
// newline gets one.
std::string withPriority(std::string_view text, Priority p, bool prefixed);

// The service manager's notification socket (NOTIFY_SOCKET) and the watchdog's interval
// (WATCHDOG_USEC, for this process when WATCHDOG_PID names it).
struct Notifier {
  Fd socket;
  std::string address;
  double pingEvery = 0;  // seconds between pings; 0: no watchdog
  double lastPing = 0;   // monotonic seconds
};

// The notifier the environment describes; one that does nothing where none is set.
Notifier openNotifier(double now);

// Sends `message` ("READY=1", "STATUS=...", "WATCHDOG=1"); nothing where there is no socket.
// It never waits: a message that cannot be sent at once (a service manager that has stopped
// reading) is dropped, and the sweep goes on without the service manager.
void notify(Notifier& n, std::string_view message);

// Seconds until the next ping is due, at least 0; a large number where there is no watchdog.
double untilPing(const Notifier& n, double now);

// Pings the watchdog when a ping is due.
void pingIfDue(Notifier& n, double now);

}  // namespace camsweep
