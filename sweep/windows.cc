#include "sweep/windows.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>

#include "base/clock.h"
#include "base/durable.h"
#include "base/fd.h"
#include "base/path.h"

namespace camsweep {
namespace {

constexpr std::string_view kVersionLine = "camsweep windows 1";
// A file for a few hundred cameras is a few kilobytes; anything near this is not ours.
constexpr size_t kMaxSize = 1 << 20;

// "SECONDS.NANOSECONDS", nine digits after the point.
bool parseInstant(std::string_view s, Instant& t) {
  size_t dot = s.find('.');
  if (dot == std::string_view::npos || s.size() - dot - 1 != 9 || dot == 0) return false;
  std::string_view sec = s.substr(0, dot), nsec = s.substr(dot + 1);
  if (sec == "-" || (sec.size() > 1 && sec[0] == '0') || sec.substr(0, 2) == "-0") return false;
  for (char c : nsec) {
    if (c < '0' || c > '9') return false;
  }
  auto [endSec, ecSec] = std::from_chars(sec.data(), sec.data() + sec.size(), t.sec);
  if (ecSec != std::errc() || endSec != sec.data() + sec.size()) return false;
  auto [endNs, ecNs] = std::from_chars(nsec.data(), nsec.data() + nsec.size(), t.nsec);
  return ecNs == std::errc() && endNs == nsec.data() + nsec.size();
}

bool isCameraName(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos &&
         n.find('\0') == std::string::npos;
}

}  // namespace

Result<Windows> parseWindows(std::string_view text, std::string_view file, Instant now) {
  Windows w;
  size_t lineNo = 0;
  auto bad = [&](std::string_view what) {
    return fail(newError("read windows " + escapeControls(file) + ": line " +
                         std::to_string(lineNo) + ": " + std::string(what)));
  };
  while (!text.empty()) {
    ++lineNo;
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return bad("no newline at its end");
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (lineNo == 1) {
      if (line != kVersionLine) return bad("not \"" + std::string(kVersionLine) + "\"");
      continue;
    }
    size_t space = line.find(' ');
    Instant t;
    if (space == std::string_view::npos || !parseInstant(line.substr(0, space), t)) {
      return bad("not a time and a camera folder's name");
    }
    auto name = unescapeControls(line.substr(space + 1));
    if (!name || !isCameraName(*name)) return bad("not a camera folder's name");
    if (now < t) return bad("a time later than the present");
    if (!w.emplace(std::move(*name), t).second) return bad("a camera folder named twice");
  }
  if (lineNo == 0) return bad("empty");
  return w;
}

std::string formatWindows(const Windows& w) {
  std::string out(kVersionLine);
  out += '\n';
  for (const auto& [name, t] : w) {
    char nsec[16];
    std::snprintf(nsec, sizeof nsec, "%09ld", t.nsec);
    out.append(std::to_string(t.sec)).append(".").append(nsec).append(" ");
    out.append(escapeControls(name)).append("\n");
  }
  return out;
}

Result<Windows> readWindows(const std::string& file, Instant now) {
  auto failed = [&](int err) { return fail(fileError("read windows", file, err)); };
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    if (errno == ENOENT) return Windows{};
    return failed(errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return failed(errno);
  if (!S_ISREG(st.st_mode)) {
    return fail(newError("read windows " + escapeControls(file) + ": not a regular file"));
  }
  if (static_cast<size_t>(st.st_size) > kMaxSize) return failed(EFBIG);
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxSize) return failed(EFBIG);
  }
  return parseWindows(text, file, now);
}

Status writeWindows(const std::string& file, const Windows& w) {
  auto written = replaceFile(file, formatWindows(w));
  if (written) return {};
  int err = EIO;
  for (const Error* p = &written.error(); p != nullptr; p = p->cause.get()) {
    if (p->sysErrno != 0) err = p->sysErrno;
  }
  return fail(fileError("write windows", file, err));
}

Instant nowInstant() {
  const struct timespec ts = realTime();
  return Instant{.sec = ts.tv_sec, .nsec = ts.tv_nsec};
}

}  // namespace camsweep
