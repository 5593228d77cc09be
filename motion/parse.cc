#include "motion/parse.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "motion/exact.h"

namespace camsweep {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

Error syntaxError(std::string_view s) {
  return newError("parseInt: parsing " + quoteText(s) + ": invalid syntax");
}
Error rangeError(std::string_view s) {
  return newError("parseInt: parsing " + quoteText(s) + ": value out of range");
}

// The count's mantissa: digits with at most one point, leading zeros dropped from `digits`.
struct Mantissa {
  std::string digits;
  size_t digitCount = 0;
  int64_t afterPoint = 0;
};

Mantissa readMantissa(std::string_view s, size_t& i) {
  Mantissa m;
  bool point = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (isDigit(c)) {
      ++m.digitCount;
      if (point) ++m.afterPoint;
      if (!m.digits.empty() || c != '0') m.digits += c;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  return m;
}

// The count's exponent: a power of ten (e, E) or of two (p, P), when there is one.
struct Exponent {
  int64_t value = 0;
  bool binary = false;
};

bool isExponentMark(char c) {
  return c == 'e' || c == 'E' || c == 'p' || c == 'P';
}

Result<Exponent> readExponent(std::string_view s, size_t& i) {
  Exponent e;
  if (i >= s.size() || !isExponentMark(s[i])) return e;
  e.binary = s[i] == 'p' || s[i] == 'P';
  ++i;
  std::string digits;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    if (s[i] == '-') digits += '-';
    ++i;
  }
  const size_t first = i;
  while (i < s.size() && isDigit(s[i])) digits += s[i++];
  if (i == first) return fail(newError("number has no digits"));
  auto v = parseInt(digits, 64);
  if (!v) return fail(v.error());
  e.value = *v;
  return e;
}

// The magnitude's low 64 bits of a count with a power of ten. Only values from about 0.1 up to
// 2^128 have low bits left after truncation; everything else gives 0 unconverted.
uint64_t decimalMagnitude(const Mantissa& m, int64_t exp) {
  // digits * 10^(exp - afterPoint) lies in [10^(x-1), 10^x).
  const long double x = static_cast<long double>(m.digits.size()) + static_cast<long double>(exp) -
                        static_cast<long double>(m.afterPoint);
  if (x <= -1 || x - 1 >= 39) return 0;
  const std::string text = m.digits + "e" + std::to_string(exp - m.afterPoint);
  return low64(std::strtold(text.c_str(), nullptr));
}

// The same with a power of two: the decimal part is converted once and the power of two is
// exact; a decimal part beyond the range of a long double is worked out exactly.
uint64_t binaryMagnitude(const Mantissa& m, int64_t exp) {
  const auto x = static_cast<long double>(static_cast<int64_t>(m.digits.size()) - m.afterPoint);
  const long double lo = (x - 1) * kLog2Of10 + static_cast<long double>(exp);
  const long double hi = x * kLog2Of10 + static_cast<long double>(exp);
  if (hi < -4 || lo > 130) return 0;
  if (x < -4900 || x > 4900) {
    return exactBinaryForm(Decimal{.digits = m.digits, .afterPoint = m.afterPoint, .exp = exp},
                           static_cast<int64_t>(lo));
  }
  const std::string text = m.digits + "e" + std::to_string(-m.afterPoint);
  return low64(std::ldexp(std::strtold(text.c_str(), nullptr), static_cast<int>(exp)));
}

bool isInfinity(std::string_view s) {
  if (s.size() == 4 && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return s == "Inf" || s == "inf";
}

}  // namespace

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
  if (isInfinity(s)) return 0;
  if (s.empty()) return fail(newError("EOF"));
  size_t i = 0;
  const bool neg = s[0] == '-';
  if (s[0] == '+' || s[0] == '-') i = 1;
  const Mantissa m = readMantissa(s, i);
  if (m.digitCount == 0) return fail(newError("number has no digits"));
  auto e = readExponent(s, i);
  if (!e) return fail(e.error());
  const bool zero = m.digits.empty();
  // The binary exponent, counting a decimal exponent as if it were binary, must fit in 32 bits.
  if (!zero && !binaryExponentInRange(m.digits, static_cast<long double>(e->value) -
                                                    static_cast<long double>(m.afterPoint))) {
    return fail(newError("exponent overflow"));
  }
  if (i < s.size()) {
    return fail(
        newError("expected end of string, found " + quoteByte(static_cast<unsigned char>(s[i]))));
  }
  if (zero) return 0;
  const uint64_t magnitude =
      e->binary ? binaryMagnitude(m, e->value) : decimalMagnitude(m, e->value);
  return static_cast<int64_t>(neg ? 0 - magnitude : magnitude);
}

}  // namespace camsweep
