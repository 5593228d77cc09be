#include "motion/exact.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace camsweep {
namespace {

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

}  // namespace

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

uint64_t exactBinaryForm(const Decimal& d, int64_t log2Floor) {
  Limbs n = fromDecimal(d.digits);
  const int64_t afterPoint = d.afterPoint;
  const int64_t exp = d.exp;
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

}  // namespace camsweep
