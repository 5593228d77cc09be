/*
 * Runs the number readers over tables of inputs, and checks the field splitter and the text
 * quoting with single calls. Each table row pairs an input with its value or its whole error text,
 * so a change of wording in a message fails here too. In the loops an ASSERT first settles whether
 * a result holds a value or an error, and the EXPECT after it reads that side. The splitter and
 * the quoting are declared in motion/text.h, which comes in through parse.h.
 */
#include "motion/parse.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace camsweep {
namespace {

// Shared by the two tests below: rows that succeed leave `error` empty, and rows that fail carry a
// `delta` of 0 that is not compared.
struct CountCase {
  std::string in;
  int64_t delta;      // when `error` is empty
  std::string error;  // the whole error text
};

// An e scales by ten and a p by two: 3P-1 is 3 / 2 = 1.5, cut to 1. From 2^64 on, a 64-bit
// mantissa steps by 2, so 2^64 + 3 is a tie that goes to 2^64 + 4, whose low bits are 4. From
// 2^127 on the step is at least 2^64, which is why 1e40 leaves 0.
TEST(ParseCount, NumbersAndTheirChangedPixels) {
  const CountCase cases[] = {
      {"99", 99, ""},
      {"98.9", 98, ""},
      {"-98.9", -98, ""},
      {"-5", -5, ""},
      {"+7", 7, ""},
      {"1e2", 100, ""},
      {"1.5E1", 15, ""},
      {".5e1", 5, ""},
      {"5.", 5, ""},
      {"1e-1", 0, ""},
      {"0", 0, ""},
      {"-0", 0, ""},
      {"000120", 120, ""},
      {"1p4", 16, ""},
      {"3P-1", 1, ""},
      {"1.5p1", 3, ""},
      {"2.0736e+06", 2073600, ""},
      {"Inf", 0, ""},
      {"inf", 0, ""},
      {"+Inf", 0, ""},
      {"-inf", 0, ""},
      // 2^64 + 100 keeps its low 64 bits; 2^63 reads as the most negative count.
      {"18446744073709551715", 100, ""},
      {"9223372036854775808", INT64_MIN, ""},
      // Rounded to a 64-bit mantissa before truncation: a hair under 1 reads as 1.
      {"0.99999999999999999999999", 1, ""},
      {"0.9999999999999999", 0, ""},
      // 2^64 + 1 is a tie between 2^64 and 2^64 + 2: ties go to the even mantissa.
      {"18446744073709551617", 0, ""},
      {"18446744073709551619", 4, ""},
      // Too large for any low bits, but within the exponent range.
      {"1e2147483646", 0, ""},
      {"1e40", 0, ""},
      {"0e99999999999", 0, ""},
      {"1e-2147483649", 0, ""},
  };
  for (const auto& c : cases) {
    auto r = parseCount(c.in);
    // The error text is read only when the assertion fails, that is, when there is one. A failure
    // here ends the test, so later rows do not run.
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().text;
    EXPECT_EQ(*r, c.delta) << c.in;
  }
}

// The exponent limits fit a number written as 0.1 times a power of ten held in 32 signed bits:
// 1e2147483646 has the power 2147483647 and passes, while 10e2147483646 needs one more and
// overflows. An overflow is reported ahead of trailing text, as 1e2147483647x shows.
TEST(ParseCount, Errors) {
  const CountCase cases[] = {
      {"", 0, "EOF"},
      {" 5", 0, "number has no digits"},
      {"+", 0, "number has no digits"},
      {"-", 0, "number has no digits"},
      {".", 0, "number has no digits"},
      {"e5", 0, "number has no digits"},
      {"5e", 0, "number has no digits"},
      {"5e+", 0, "number has no digits"},
      {"5p-x", 0, "number has no digits"},
      {"infinity", 0, "number has no digits"},
      {"5\n", 0, "expected end of string, found '\\n'"},
      {"5 ", 0, "expected end of string, found ' '"},
      {"5\t", 0, "expected end of string, found '\\t'"},
      {"0x10", 0, "expected end of string, found 'x'"},
      {"1_000", 0, "expected end of string, found '_'"},
      {"1.5.3", 0, "expected end of string, found '.'"},
      {"1e5x", 0, "expected end of string, found 'x'"},
      {"12'", 0, "expected end of string, found '\\''"},
      {"12\\", 0, "expected end of string, found '\\\\'"},
      {"12\x01", 0, "expected end of string, found '\\x01'"},
      {"12\x7f", 0, "expected end of string, found '\\x7f'"},
      {"12\xc3\xa9", 0, "expected end of string, found '\xc3\x83'"},
      {"12\x85", 0, "expected end of string, found '\\u0085'"},
      {"1e2147483647", 0, "exponent overflow"},
      {"10e2147483646", 0, "exponent overflow"},
      {"1e-2147483650", 0, "exponent overflow"},
      {"1e2147483647x", 0, "exponent overflow"},
      {"1e99999999999999999999", 0,
       "parseInt: parsing \"99999999999999999999\": value out of range"},
      {"1e-99999999999999999999", 0,
       "parseInt: parsing \"-99999999999999999999\": value out of range"},
      {"1e+9223372036854775808", 0,
       "parseInt: parsing \"9223372036854775808\": value out of range"},
  };
  for (const auto& c : cases) {
    auto r = parseCount(c.in);
    ASSERT_FALSE(r.has_value()) << c.in << " gave " << *r;
    EXPECT_EQ(r.error().text, c.error) << c.in;
  }
}

// Binary exponents whose decimal part alone lies beyond the range of a long double are worked
// out exactly (the expected values come from exact rational arithmetic).
TEST(ParseCount, BinaryExponentWithAHugeDecimalPart) {
  // The first row is 10^-5000 times 2^16610, about 1.28, so 1; a long double would already have
  // lost the decimal part to 0.
  const struct {
    std::string in;
    int64_t delta;
  } cases[] = {
      {"0." + std::string(4999, '0') + "1p16610", 1},
      {"0." + std::string(4999, '0') + "123456789p16640", 1700759187},
      {"1" + std::string(5000, '0') + "p-16600", 798},
      {"1" + std::string(5000, '0') + "p-20000", 0},
  };
  for (const auto& c : cases) {
    auto r = parseCount(c.in);
    ASSERT_TRUE(r.has_value()) << c.in.size() << ": " << r.error().text;
    // The inputs run to thousands of characters, so a failure shows just the start and the
    // exponent end.
    EXPECT_EQ(*r, c.delta) << c.in.substr(0, 12) << "..." << c.in.substr(c.in.size() - 8);
  }
}

// The range error wins once the digits read are too large, as in 70000abc; in 30X30 the value
// still fits when the X is met, so the syntax error is given.
TEST(ParseInt, SixteenBitSizes) {
  const struct {
    const char* in;
    int64_t want;
    const char* error;
  } cases[] = {
      {"30", 30, nullptr},
      {"+030", 30, nullptr},
      {"-32768", -32768, nullptr},
      {"32767", 32767, nullptr},
      {"0", 0, nullptr},
      {"32768", 0, "parseInt: parsing \"32768\": value out of range"},
      {"-32769", 0, "parseInt: parsing \"-32769\": value out of range"},
      {"70000abc", 0, "parseInt: parsing \"70000abc\": value out of range"},
      {"", 0, "parseInt: parsing \"\": invalid syntax"},
      {"+", 0, "parseInt: parsing \"+\": invalid syntax"},
      {"30X30", 0, "parseInt: parsing \"30X30\": invalid syntax"},
      {" 30", 0, "parseInt: parsing \" 30\": invalid syntax"},
      {"3\"0", 0, "parseInt: parsing \"3\\\"0\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = parseInt(c.in, 16);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().text;
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().text, c.error) << c.in;
    }
  }
}

TEST(SplitFields, AsciiAndUnicodeWhiteSpace) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(splitFields("  a b\t\tc\n"), (V{"a", "b", "c"}));
  EXPECT_EQ(splitFields(""), V{});
  EXPECT_EQ(splitFields(" \r\n\v\f "), V{});
  // U+00A0, U+3000, U+2028, U+0085 separate; a lone 0x85 byte or U+200B does not.
  EXPECT_EQ(splitFields("a\xc2\xa0"
                        "b\xe3\x80\x80"
                        "c\xe2\x80\xa8"
                        "d\xc2\x85"
                        "e"),
            (V{"a", "b", "c", "d", "e"}));
  // The literals are cut in pieces because a hex escape takes as many hex digits as follow, and b
  // and c are hex digits. U+200B ends in 0x8B, one past the last byte accepted after E2 80 in that
  // range.
  EXPECT_EQ(splitFields("a\x85"
                        "b\xe2\x80\x8b"
                        "c"),
            (V{"a\x85"
               "b\xe2\x80\x8b"
               "c"}));
}

TEST(QuoteText, EscapesWhatCannotBeShown) {
  EXPECT_EQ(quoteText("plain"), "\"plain\"");
  EXPECT_EQ(quoteText("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\x01\"");
  // C3 A9 is well-formed UTF-8 and is copied as it stands; FF can start no sequence, so it is
  // escaped.
  EXPECT_EQ(quoteText("caf\xc3\xa9 \xff"), "\"caf\xc3\xa9 \\xff\"");
}

}  // namespace
}  // namespace camsweep
