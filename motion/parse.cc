#include "motion/parse.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace camsweep {
namespace {

constexpr long double kLog2Of10 = 3.32192809488736234787L;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Length of a well-formed UTF-8 sequence at the start of `s`, or 0.
size_t utf8Length(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

Error syntaxError(std::string_view s) {
  return newError("parseInt: parsing " + quoteText(s) + ": invalid syntax");
}
Error rangeError(std::string_view s) {
  return newError("parseInt: parsing " + quoteText(s) + ": value out of range");
}

// A non-negative integer in little-endian 32-bit limbs, with just what the exact conversion
// below needs.
using Limbs = std::vector<uint32_t>;

void trim(Limbs& n) {
  while (!n.empty() && n.back() == 0) n.pop_back();
}

int64_t bitsOf(const Limbs& n) {
  if (n.empty()) return 0;
  return static_cast<int64_t>(n.size() - 1) * 32 + (32 - __builtin_clz(n.back()));
}

// n = n * mul + add.
void mulAdd(Limbs& n, uint32_t mul, uint32_t add) {
  uint64_t carry = add;
  for (uint32_t& l : n) {
    uint64_t v = static_cast<uint64_t>(l) * mul + carry;
    l = static_cast<uint32_t>(v);
    carry = v >> 32;
  }
  if (carry != 0) n.push_back(static_cast<uint32_t>(carry));
}

// The value of the decimal digits `digits`.
Limbs fromDecimal(std::string_view digits) {
  Limbs n;
  for (size_t i = 0; i < digits.size(); i += 9) {
    uint32_t mul = 1, add = 0;
    for (char c : digits.substr(i, 9)) {
      mul *= 10;
      add = add * 10 + static_cast<uint32_t>(c - '0');
    }
    mulAdd(n, mul, add);
  }
  return n;
}

// Whether the bit length of `digits` plus `adjust` lies in the 32-bit signed range; the exact bit
// length is worked out only when the estimate from the digit count leaves it open.
bool binaryExponentInRange(std::string_view digits, long double adjust) {
  constexpr long double lo = -2147483648.0L, hi = 2147483647.0L;
  const long double nd = static_cast<long double>(digits.size());
  // 10^(nd-1) <= value < 10^nd, so (nd-1)*log2(10) < bits <= nd*log2(10) + 1.
  long double minBits = (nd - 1) * kLog2Of10 - 1, maxBits = nd * kLog2Of10 + 2;
  if (minBits + adjust >= lo && maxBits + adjust <= hi) return true;
  if (maxBits + adjust < lo || minBits + adjust > hi) return false;
  long double e2 = static_cast<long double>(bitsOf(fromDecimal(digits))) + adjust;
  return e2 >= lo && e2 <= hi;
}

// The low 64 bits of m * 2^k, truncated toward zero.
uint64_t lowBits(uint64_t m, int64_t k) {
  if (k >= 64 || k <= -64) return 0;
  return k >= 0 ? m << k : m >> -k;
}

// n = floor(n / d); returns whether the remainder was non-zero.
bool divSmall(Limbs& n, uint32_t d) {
  uint64_t rem = 0;
  for (size_t i = n.size(); i-- > 0;) {
    uint64_t cur = (rem << 32) | n[i];
    n[i] = static_cast<uint32_t>(cur / d);
    rem = cur % d;
  }
  trim(n);
  return rem != 0;
}

void shiftLeft(Limbs& n, int64_t bits) {
  if (n.empty() || bits <= 0) return;
  size_t words = static_cast<size_t>(bits / 32);
  int rest = static_cast<int>(bits % 32);
  n.insert(n.begin(), words, 0);
  if (rest != 0) {
    uint32_t carry = 0;
    for (size_t i = words; i < n.size(); ++i) {
      uint32_t v = n[i];
      n[i] = (v << rest) | carry;
      carry = v >> (32 - rest);
    }
    if (carry != 0) n.push_back(carry);
  }
}

// n = floor(n / 2^bits); returns whether a one bit was shifted out.
bool shiftRight(Limbs& n, int64_t bits) {
  if (bits <= 0) return false;
  bool lost = false;
  size_t words = static_cast<size_t>(bits / 32);
  int rest = static_cast<int>(bits % 32);
  for (size_t i = 0; i < words && i < n.size(); ++i) lost |= n[i] != 0;
  n.erase(n.begin(), n.begin() + static_cast<std::ptrdiff_t>(std::min(words, n.size())));
  if (rest != 0 && !n.empty()) {
    lost |= (n[0] & ((1u << rest) - 1)) != 0;
    for (size_t i = 0; i < n.size(); ++i) {
      uint32_t next = i + 1 < n.size() ? n[i + 1] : 0;
      n[i] = (n[i] >> rest) | (next << (32 - rest));
    }
  }
  trim(n);
  return lost;
}

bool bitAt(const Limbs& n, int64_t i) {
  size_t w = static_cast<size_t>(i / 32);
  return w < n.size() && ((n[w] >> (i % 32)) & 1) != 0;
}

// The low 64 bits of trunc(digits * 2^exp / 10^afterPoint) after rounding to a 64-bit
// mantissa, ties to even, computed exactly. `log2Floor` is a lower bound of the value's
// binary logarithm, used to keep the quotient between 2^66 and 2^80 or so.
uint64_t exactBinaryForm(std::string_view digits, int64_t afterPoint, int64_t exp,
                         int64_t log2Floor) {
  Limbs n = fromDecimal(digits);
  // q = floor(n * 2^(exp + s) / 10^afterPoint), with `sticky` noting an inexact quotient.
  const int64_t s = 70 - log2Floor;
  const int64_t shift = exp + s;
  shiftLeft(n, shift);
  bool sticky = false;
  int64_t tens = afterPoint;
  for (; tens >= 9; tens -= 9) sticky |= divSmall(n, 1000000000u);
  uint32_t lastTens = 1;
  for (; tens > 0; --tens) lastTens *= 10;
  if (lastTens > 1) sticky |= divSmall(n, lastTens);
  sticky |= shiftRight(n, -shift);
  const int64_t bits = bitsOf(n);
  if (bits <= 64) return 0;  // not reached for values in range; nothing to round
  int64_t drop = bits - 64;
  bool guard = bitAt(n, drop - 1);
  for (int64_t i = 0; i < drop - 1 && !sticky; ++i) sticky |= bitAt(n, i);
  shiftRight(n, drop);
  uint64_t m = n.empty() ? 0 : n[0];
  if (n.size() > 1) m |= static_cast<uint64_t>(n[1]) << 32;
  if (guard && (sticky || (m & 1) != 0)) {
    ++m;
    if (m == 0) {
      m = uint64_t{1} << 63;
      ++drop;
    }
  }
  return lowBits(m, drop - s);
}

// The low 64 bits of the magnitude of trunc(v), for v >= 0 with a 64-bit mantissa.
uint64_t low64(long double v) {
  if (!(v >= 1.0L)) return 0;
  int ex = 0;
  long double f = std::frexp(v, &ex);  // v = f * 2^ex, 0.5 <= f < 1
  return lowBits(static_cast<uint64_t>(std::ldexp(f, 64)), ex - 64);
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
      len = 1;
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

Result<int64_t> parseInt(std::string_view s, int bits) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail(syntaxError(s));
  const uint64_t maxMagnitude = bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  uint64_t n = 0;
  for (char c : digits) {
    if (!isDigit(c)) return fail(syntaxError(s));
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Out of range is reported as soon as the digits read so far overflow.
    if (n > (maxMagnitude - d) / 10) return fail(rangeError(s));
    n = n * 10 + d;
  }
  const uint64_t limit = uint64_t{1} << (bits - 1);
  if (!neg && n >= limit) return fail(rangeError(s));
  if (neg && n > limit) return fail(rangeError(s));
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

Result<int64_t> parseCount(std::string_view s) {
  if (s == "Inf" || s == "inf") return 0;
  if (s.size() == 4 && (s[0] == '+' || s[0] == '-') &&
      (s.substr(1) == "Inf" || s.substr(1) == "inf")) {
    return 0;
  }
  if (s.empty()) return fail(newError("EOF"));
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  // Mantissa: digits with at most one point; leading zeros dropped from `digits`.
  std::string digits;
  size_t digitCount = 0;
  int64_t afterPoint = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (isDigit(c)) {
      ++digitCount;
      if (point) ++afterPoint;
      if (!digits.empty() || c != '0') digits += c;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digitCount == 0) return fail(newError("number has no digits"));
  // Exponent: a power of ten (e, E) or of two (p, P).
  int64_t exp = 0;
  bool binary = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E' || s[i] == 'p' || s[i] == 'P')) {
    binary = s[i] == 'p' || s[i] == 'P';
    ++i;
    std::string expDigits;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      if (s[i] == '-') expDigits += '-';
      ++i;
    }
    size_t first = i;
    while (i < s.size() && isDigit(s[i])) expDigits += s[i++];
    if (i == first) return fail(newError("number has no digits"));
    auto e = parseInt(expDigits, 64);
    if (!e) return fail(e.error());
    exp = *e;
  }
  const bool zero = digits.empty();
  // The binary exponent, counting a decimal exponent as if it were binary, must fit in 32 bits.
  if (!zero && !binaryExponentInRange(
                   digits, static_cast<long double>(exp) - static_cast<long double>(afterPoint))) {
    return fail(newError("exponent overflow"));
  }
  if (i < s.size()) {
    return fail(
        newError("expected end of string, found " + quoteByte(static_cast<unsigned char>(s[i]))));
  }
  if (zero) return 0;

  // Only values from about 0.1 up to 2^128 have low bits left after truncation; everything
  // else gives 0 without being converted.
  const int64_t nd = static_cast<int64_t>(digits.size());
  long double value = 0;
  if (!binary) {
    // digits * 10^(exp - afterPoint) lies in [10^(x-1), 10^x).
    long double x = static_cast<long double>(nd) + static_cast<long double>(exp) -
                    static_cast<long double>(afterPoint);
    if (x <= -1 || x - 1 >= 39) return 0;
    std::string text = digits + "e" + std::to_string(exp - afterPoint);
    value = std::strtold(text.c_str(), nullptr);
  } else {
    // digits * 10^-afterPoint * 2^exp; the decimal part is converted once, the power of two
    // is exact.
    long double x = static_cast<long double>(nd - afterPoint);
    long double lo = (x - 1) * kLog2Of10 + static_cast<long double>(exp);
    long double hi = x * kLog2Of10 + static_cast<long double>(exp);
    if (hi < -4 || lo > 130) return 0;
    if (x < -4900 || x > 4900) {
      // The decimal part alone is beyond the range of a long double: work it out exactly.
      uint64_t magnitude = exactBinaryForm(digits, afterPoint, exp, static_cast<int64_t>(lo));
      return static_cast<int64_t>(neg ? 0 - magnitude : magnitude);
    }
    std::string text = digits + "e" + std::to_string(-afterPoint);
    value = std::ldexp(std::strtold(text.c_str(), nullptr), static_cast<int>(exp));
  }
  uint64_t magnitude = low64(value);
  return static_cast<int64_t>(neg ? 0 - magnitude : magnitude);
}

}  // namespace camsweep
