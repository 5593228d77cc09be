#include "motion/text.h"

#include <cstdio>

namespace camsweep {
namespace {

// Length of a well-formed UTF-8 sequence at the start of `s`, or 0: the lead byte gives the
// length and the range of the second byte (narrower after E0, ED, F0 and F4, which would
// otherwise allow overlong forms, surrogates or code points past U+10FFFF).
size_t utf8Length(std::string_view s) {
  const auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return 1;
  struct Lead {
    unsigned char first, last;
    size_t length;
    unsigned char secondLow, secondHigh;
  };
  static constexpr Lead kLeads[] = {
      {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
      {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
      {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
  };
  for (const Lead& l : kLeads) {
    if (c < l.first || c > l.last) continue;
    if (s.size() < l.length) return 0;
    const auto second = static_cast<unsigned char>(s[1]);
    if (second < l.secondLow || second > l.secondHigh) return 0;
    for (size_t i = 2; i < l.length; ++i) {
      if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0;
    }
    return l.length;
  }
  return 0;
}

}  // namespace

size_t whiteSpaceAt(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  switch (b(0)) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return 1;
    case 0xC2:  // U+0085, U+00A0
      return b(1) == 0x85 || b(1) == 0xA0 ? 2 : 0;
    case 0xE1:  // U+1680
      return b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
    case 0xE2:  // U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F
      if (b(1) == 0x80 &&
          ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
        return 3;
      }
      return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;
    case 0xE3:  // U+3000
      return b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

std::vector<std::string_view> splitFields(std::string_view s) {
  // A white-space sequence starts with a lead byte, never a continuation byte, so matching
  // at every byte finds exactly the characters a UTF-8 decoder would.
  std::vector<std::string_view> fields;
  size_t start = 0, i = 0;
  bool inField = false;
  while (i < s.size()) {
    size_t ws = whiteSpaceAt(s.substr(i));
    if (ws > 0) {
      if (inField) fields.push_back(s.substr(start, i - start));
      inField = false;
      i += ws;
    } else {
      if (!inField) start = i;
      inField = true;
      ++i;
    }
  }
  if (inField) fields.push_back(s.substr(start));
  return fields;
}

std::string quoteText(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = utf8Length(s.substr(i));
    char buf[8];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F || len == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string quoteByte(unsigned char c) {
  char buf[16];
  switch (c) {
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) {
    std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
  } else if (c < 0x80) {
    std::snprintf(buf, sizeof buf, "'%c'", c);
  } else if (c < 0xA1 || c == 0xAD) {
    // Controls, the no-break space and the soft hyphen are not printable.
    std::snprintf(buf, sizeof buf, "'\\u%04x'", c);
  } else {
    // The character U+00A1..U+00FF, in UTF-8.
    std::snprintf(buf, sizeof buf, "'%c%c'", 0xC0 | (c >> 6), 0x80 | (c & 0x3F));
  }
  return buf;
}

}  // namespace camsweep
