// Reading the numbers the image tools print: integers and the count of changed pixels.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "motion/text.h"

namespace camsweep {

// A signed decimal integer that fits in `bits` bits: an optional + or -, then digits only.
// Errors: parseInt: parsing "S": invalid syntax, or ...: value out of range.
Result<int64_t> parseInt(std::string_view s, int bits);

// The count of changed pixels that compare prints: the whole text as one number, rounded to a
// 64-bit mantissa (ties to even), truncated toward zero, and cut to the low 64 bits of its
// magnitude (negated for a negative count). An infinity gives 0. Errors: "EOF",
// "number has no digits", "expected end of string, found 'C'", "exponent overflow", and
// parseInt's error for an exponent beyond 64 bits.
Result<int64_t> parseCount(std::string_view s);

}  // namespace camsweep
