// Fuzzes the reader of the windows file against an independent one: the same texts accepted,
// the same windows read from them, and what is read written back to a text that reads the
// same again. The independent reader matches each line with a regular expression and decodes
// names on its own; a name is taken only in the form that the writer gives it.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>

#include "base/path.h"
#include "sweep/windows.h"

namespace {

using camsweep::Instant;
using camsweep::Windows;

constexpr Instant kNow{.sec = 1'800'000'000, .nsec = 0};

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

// What the independent reader makes of `text`; false when it refuses it.
bool oracle(const std::string& text, Windows& w) {
  static const std::regex line(R"(^(0|-?[1-9][0-9]{0,18})\.([0-9]{9}) (.+)$)");
  if (text.empty() || text.back() != '\n') return false;
  size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    const std::string l = text.substr(start, nl - start);
    start = nl + 1;
    if (first) {
      if (l != "camsweep windows 1") return false;
      first = false;
      continue;
    }
    std::smatch m;
    if (!std::regex_match(l, m, line)) return false;
    errno = 0;
    char* end = nullptr;
    long long sec = std::strtoll(m[1].str().c_str(), &end, 10);
    if (errno == ERANGE) return false;
    Instant t{.sec = sec, .nsec = std::stol(m[2].str())};
    const std::string name = decode(m[3].str());
    // Only the writer's own form: escaping the name again gives the text.
    if (camsweep::escapeControls(name) != m[3].str()) return false;
    if (name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
      return false;
    }
    if (kNow < t) return false;
    if (!w.emplace(name, t).second) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  auto got = camsweep::parseWindows(in, "w", kNow);
  Windows want;
  const bool accepted = oracle(in, want);
  if (got.has_value() != accepted) fail(in, accepted ? "refused a good file" : "took a bad file");
  if (!got) {
    if (got.error().text.rfind("read windows w: line ", 0) != 0) fail(in, "error text");
    return 0;
  }
  if (*got != want) fail(in, "read other windows than the independent reader");
  const std::string again = camsweep::formatWindows(*got);
  auto back = camsweep::parseWindows(again, "w", kNow);
  if (!back || *back != *got) fail(in, "what it wrote does not read the same");
  return 0;
}
