// The exact conversion behind the count: the binary form of a decimal number, worked out in
// integers where a long double cannot hold it, and the low 64 bits of a truncated value.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

namespace camsweep {

// The conversion rounds to the 64-bit mantissa of the x87 extended format, as the tools'
// own conversion does; a long double of any other width would give other counts.
static_assert(std::numeric_limits<long double>::digits == 64,
              "the count needs a long double with a 64-bit mantissa (x87 extended)");

constexpr long double kLog2Of10 = 3.32192809488736234787L;

// digits * 10^-afterPoint * 2^exp, `digits` decimal digits without leading zeros.
struct Decimal {
  std::string_view digits;
  int64_t afterPoint = 0;
  int64_t exp = 0;
};

// Whether the bit length of `digits` plus `adjust` lies in the 32-bit signed range; the exact
// bit length is worked out only when the estimate from the digit count leaves it open.
bool binaryExponentInRange(std::string_view digits, long double adjust);

// The low 64 bits of trunc(d) after rounding to a 64-bit mantissa, ties to even, computed
// exactly. `log2Floor` is a lower bound of the value's binary logarithm, used to keep the
// quotient between 2^66 and 2^80 or so.
uint64_t exactBinaryForm(const Decimal& d, int64_t log2Floor);

// The low 64 bits of the magnitude of trunc(v), for v >= 0 with a 64-bit mantissa.
uint64_t low64(long double v);

}  // namespace camsweep
