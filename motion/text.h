// Reading and showing what the image tools print: fields split at white space as a UTF-8
// decoder sees it, and texts and bytes quoted for messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

}  // namespace camsweep
