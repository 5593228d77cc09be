// Fuzzes the reader of the windows file against an independent one: the same lines left out,
// the same windows and gone lines read from the rest, the last whole line taken as far as the
// reader went, and what is read written back to a text that reads the same again. Each input is
// read as the lines of version 2 and as those of version 3 (which alone has gone lines). The
// independent reader matches each line with a regular expression, checks a version 3 line's size
// and CRC-32 (computed bit by bit) and decodes paths on its own; a path is taken only in the form
// that the writer gives it.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "base/path.h"
#include "sweep/windows.h"

namespace {

using camsweep::Instant;
using W = std::map<std::string, Instant>;

[[noreturn]] void fail(const std::string& in, const char* what) {
  std::fprintf(stderr, "windows file \"%s\": %s\n", in.c_str(), what);
  std::abort();
}

std::string decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char e = s[++i];
    if (e == 'n') {
      out += '\n';
    } else if (e == 't') {
      out += '\t';
    } else if (e == 'r') {
      out += '\r';
    } else if (e == 'x' && i + 2 < s.size() &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += e;
    }
  }
  return out;
}

// What the independent reader makes of the lines of a version 2 file after its version line:
// the windows, how many lines it left out, and the bytes of whole lines.
struct Seen {
  W windows;
  W goneSince;  // a folder's gone line after its last window line
  size_t skipped = 0;
  size_t taken = 0;
};

bool cleanRooted(const std::string& p) {
  if (p.size() < 2 || p[0] != '/' || p.back() == '/') return false;
  size_t start = 1;
  for (;;) {
    const size_t slash = p.find('/', start);
    const std::string part = p.substr(start, slash == std::string::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

uint32_t crc32(const std::string& s) {
  uint32_t crc = 0xffffffffU;
  for (unsigned char b : s) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1U) != 0 ? (crc >> 1) ^ 0xedb88320U : crc >> 1;
  }
  return ~crc;
}

// A version 3 line's "TIME PATH" into `rest`, where its check holds.
bool checked(const std::string& l, std::string& rest) {
  static const std::regex check(R"(^(0|[1-9][0-9]{0,8}) ([0-9a-f]{8}) )");
  std::smatch m;
  if (!std::regex_search(l, m, check)) return false;
  rest = l.substr(static_cast<size_t>(m.length(0)));
  return std::stoul(m[1].str()) == rest.size() &&
         std::stoul(m[2].str(), nullptr, 16) == crc32(rest);
}

Seen oracle(const std::string& text, int version) {
  static const std::regex line(R"(^(0|-?[1-9][0-9]{0,18})\.([0-9]{9}) (.+)$)");
  Seen seen;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string::npos) break;
    std::string l = text.substr(start, nl - start);
    start = nl + 1;
    seen.taken = start;
    bool gone = false;
    if (version == 3) {
      std::string rest;
      if (!checked(l, rest)) {
        ++seen.skipped;
        continue;
      }
      gone = rest.rfind("gone ", 0) == 0;
      l = gone ? rest.substr(5) : rest;
    }
    std::smatch m;
    errno = 0;
    if (!std::regex_match(l, m, line)) {
      ++seen.skipped;
      continue;
    }
    const long long sec = std::strtoll(m[1].str().c_str(), nullptr, 10);
    const std::string path = decode(m[3].str());
    // Only the writer's own form: escaping the path again gives the text.
    if (errno == ERANGE || camsweep::escapeControls(path) != m[3].str() || !cleanRooted(path) ||
        path.find('\0') != std::string::npos) {
      ++seen.skipped;
      continue;
    }
    const Instant t{.sec = sec, .nsec = std::stol(m[2].str())};
    if (!gone) {
      seen.windows[path] = t;
      seen.goneSince.erase(path);
    } else if (seen.windows.count(path) != 0) {
      seen.goneSince[path] = t;
    }
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  for (const int v : {2, 3}) {
    camsweep::WindowsText got;
    got.version = v;
    const size_t taken = camsweep::readWindowLines(in, 2, "/srv/record", got);
    const Seen want = oracle(in, v);
    if (taken != want.taken) fail(in, "took other lines than the independent reader");
    if (got.skipped != want.skipped) fail(in, "left out other lines than the independent reader");
    if (got.windows != want.windows) fail(in, "read other windows than the independent reader");
    if (got.goneSince != want.goneSince) {
      fail(in, "read other gone lines than the independent reader");
    }
    const std::string again = camsweep::formatWindows(got.windows, got.goneSince);
    auto version = camsweep::windowsVersion(again, "w");
    if (!version || *version != camsweep::kWindowsVersion) {
      fail(in, "what it wrote has no version line");
    }
    camsweep::WindowsText back;
    const std::string lines = again.substr(again.find('\n') + 1);
    if (camsweep::readWindowLines(lines, 2, "/srv/record", back) != lines.size() ||
        back.windows != got.windows || back.goneSince != got.goneSince || back.skipped != 0 ||
        oracle(lines, 3).windows != got.windows || oracle(lines, 3).goneSince != got.goneSince) {
      fail(in, "what it wrote does not read the same");
    }
  }
  return 0;
}
