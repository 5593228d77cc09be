// Reading what the image tools print: fields, sizes and the count of changed pixels.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace camsweep {

// Splits at runs of white space: ASCII space, tab, newline, carriage return, vertical tab,
// form feed, and the Unicode white-space characters in UTF-8. No empty fields.
std::vector<std::string_view> splitFields(std::string_view s);

// The length of the white-space character at the start of `s`, or 0 when there is none.
size_t whiteSpaceAt(std::string_view s);

// `s` in double quotes, with quotes, backslashes, control bytes and bytes that are not UTF-8
// escaped.
std::string quoteText(std::string_view s);

// A byte as a quoted character: 'a', '\n', '\'', '\x01'; bytes from 0x80 as the characters
// U+0080 to U+00FF.
std::string quoteByte(unsigned char c);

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
