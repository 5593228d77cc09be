// The lines of the windows file: the version line, a window's line and a gone line with their
// check, and the reading of lines of every version camsweep has written.
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>

#include "base/path.h"
#include "sweep/windows.h"

namespace camsweep {
namespace {

constexpr std::string_view kVersion1 = "camsweep windows 1";
constexpr std::string_view kVersion2 = "camsweep windows 2";

// What starts the rest of a line that says since when a folder has been seen gone.
constexpr std::string_view kGoneWord = "gone ";

// The CRC-32 of zlib and Ethernet (reflected polynomial 0xedb88320, all ones in and out).
constexpr std::array<uint32_t, 256> kCrcTable = [] {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? 0xedb88320U ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}();

uint32_t crc32(std::string_view s) {
  uint32_t c = 0xffffffffU;
  for (unsigned char b : s) c = kCrcTable[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffU;
}

bool isCameraName(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos &&
         n.find('\0') == std::string_view::npos;
}

// A camera folder's path as versions 2 and 3 write it: rooted, cleaned, and a folder's name at
// its end.
bool isCameraPath(const std::string& p) {
  return p.size() > 1 && p[0] == '/' && p.find('\0') == std::string::npos && cleanPath(p) == p &&
         isCameraName(baseName(p));
}

// A decimal number of at most nine digits, without leading zeros.
bool parseSize(std::string_view s, size_t& n) {
  if (s.empty() || s.size() > 9 || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && end == s.data() + s.size();
}

// Eight lower-case hex digits.
bool parseCrc(std::string_view s, uint32_t& crc) {
  if (s.size() != 8) return false;
  for (char c : s) {
    if ((c < '0' || c > '9') && (c < 'a' || c > 'f')) return false;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), crc, 16);
  return ec == std::errc() && end == s.data() + s.size();
}

// The window that a version 3 line carries, "SIZE CRC REST", into `rest` when its check holds:
// REST is SIZE bytes long and its CRC-32 is CRC. A line cut short anywhere is shorter than its
// SIZE says, so it never holds.
bool checkHolds(std::string_view line, std::string_view& rest) {
  const size_t first = line.find(' ');
  if (first == std::string_view::npos) return false;
  const size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  size_t size = 0;
  uint32_t crc = 0;
  if (!parseSize(line.substr(0, first), size) ||
      !parseCrc(line.substr(first + 1, second - first - 1), crc)) {
    return false;
  }
  rest = line.substr(second + 1);
  return rest.size() == size && crc32(rest) == crc;
}

// A line with its check: "SIZE CRC REST\n".
std::string checkedLine(const std::string& rest) {
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(crc32(rest)));
  std::string out = std::to_string(rest.size());
  out.append(" ").append(crc).append(" ").append(rest).append("\n");
  return out;
}

// "SECONDS.NANOSECONDS PATH", the path escaped.
std::string timeAndPath(const std::string& path, Instant t) {
  return instantText(t) + " " + escapeControls(path);
}

}  // namespace

std::string windowKey(const std::string& rootKey, std::string_view name) {
  return joinPath(rootKey, name);
}

Result<int> windowsVersion(std::string_view text, std::string_view file) {
  auto bad = [&](std::string_view what) {
    Error e = newError("read windows " + escapeControls(file) + ": line 1: " + std::string(what));
    e.kind = ErrorKind::windowsUnread;
    e.path = std::string(file);
    return fail(std::move(e));
  };
  if (text.empty()) return bad("empty");
  const size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return bad("no newline at its end");
  const std::string_view line = text.substr(0, nl);
  if (line == kVersion1) return 1;
  if (line == kVersion2) return 2;
  if (line == kWindowsVersionLine) return kWindowsVersion;
  return bad("not \"" + std::string(kWindowsVersionLine) + "\"");
}

namespace {

// Takes in one whole line (without its newline) of a file of `into.version`; returns why it
// cannot be read, or empty where it was read.
std::string_view takeLine(std::string_view line, const std::string& rootKey, WindowsText& into) {
  if (into.version >= 3 && !checkHolds(line, line)) return "its check does not hold";
  // A folder seen gone: the same fields after the word, the time the box's clock's.
  const bool isGone = into.version >= 3 && line.starts_with(kGoneWord);
  if (isGone) line.remove_prefix(kGoneWord.size());
  const size_t space = line.find(' ');
  const bool v1 = into.version == 1;
  const std::optional<Instant> at =
      space == std::string_view::npos ? std::nullopt : parseInstant(line.substr(0, space));
  if (!at) {
    return v1 ? "not a time and a camera folder's name" : "not a time and a camera folder's path";
  }
  const Instant t = *at;
  auto key = unescapeControls(line.substr(space + 1));
  if (v1) {
    if (!key || !isCameraName(*key)) return "not a camera folder's name";
    into.windows[windowKey(rootKey, *key)] = t;
    return {};
  }
  if (!key || !isCameraPath(*key)) return "not a camera folder's path";
  if (isGone) {
    // Only a folder that has a window has anything to lose.
    if (into.windows.contains(*key)) into.goneSince[*key] = t;
    return {};
  }
  // A window found since: the folder was there then.
  into.goneSince.erase(*key);
  into.windows[*key] = t;
  return {};
}

}  // namespace

size_t readWindowLines(std::string_view text, size_t firstLine, const std::string& rootKey,
                       WindowsText& into) {
  size_t taken = 0;
  for (size_t lineNo = firstLine;; ++lineNo) {
    const size_t nl = text.find('\n', taken);
    if (nl == std::string_view::npos) return taken;
    const std::string_view line = text.substr(taken, nl - taken);
    taken = nl + 1;
    ++into.lines;
    const std::string_view why = takeLine(line, rootKey, into);
    if (!why.empty() && into.skipped++ == 0) {
      into.firstSkipped = lineNo;
      into.whySkipped = std::string(why);
    }
  }
}

std::string windowLine(const std::string& path, Instant t) {
  return checkedLine(timeAndPath(path, t));
}

std::string goneLine(const std::string& path, Instant since) {
  return checkedLine(std::string(kGoneWord) + timeAndPath(path, since));
}

std::string formatWindows(const std::map<std::string, Instant>& w,
                          const std::map<std::string, Instant>& goneSince) {
  std::string out(kWindowsVersionLine);
  out += '\n';
  for (const auto& [path, t] : w) {
    out += windowLine(path, t);
    if (auto it = goneSince.find(path); it != goneSince.end()) out += goneLine(path, it->second);
  }
  return out;
}

}  // namespace camsweep
