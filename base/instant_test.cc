/*
 * Pins the text form of instants from both sides: accepted texts must parse and be written back
 * unchanged, while near misses must give nothing.
 */
#include "base/instant.h"

#include <gtest/gtest.h>

namespace camsweep {
namespace {

TEST(ParseInstant, Accepted) {
  // The last two rows are the ends of long long; the lowest is spelled as a subtraction because
  // its digits without the sign don't fit the type.
  const struct {
    const char* text;
    Instant want;
  } cases[] = {
      {"0.000000000", {.sec = 0, .nsec = 0}},
      {"5.000000001", {.sec = 5, .nsec = 1}},
      {"1766200000.999999999", {.sec = 1'766'200'000, .nsec = 999'999'999}},
      {"-10.500000000", {.sec = -10, .nsec = 500'000'000}},
      {"9223372036854775807.000000000", {.sec = 9'223'372'036'854'775'807, .nsec = 0}},
      {"-9223372036854775808.000000000", {.sec = -9'223'372'036'854'775'807 - 1, .nsec = 0}},
  };
  for (const auto& c : cases) {
    const std::optional<Instant> got = parseInstant(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
    EXPECT_EQ(instantText(c.want), c.text) << "written as it is read";
  }
}

// Some rows get past one check to reach another: "5.-00000000" has nine characters after the dot
// but not nine digits, and "5.000.000000" leaves ten characters after its first dot.
TEST(ParseInstant, Refused) {
  const char* const cases[] = {
      "",
      ".",
      "5",
      "5.",
      ".000000000",
      "-.000000000",
      "5.0",
      "5.00000000",
      "5.0000000000",
      "5.1234567890",
      "05.000000000",
      "00.000000000",
      "-0.000000000",
      "-05.000000000",
      "+5.000000000",
      " 5.000000000",
      "5.000000000 ",
      "5.-00000000",
      "5.+00000000",
      "5.00000000a",
      "5a.000000000",
      "5.000.000000",
      "0x5.000000000",
      "9223372036854775808.000000000",
      "-9223372036854775809.000000000",
  };
  for (const char* text : cases) EXPECT_EQ(parseInstant(text), std::nullopt) << text;
}

// Small nanosecond values show the padding: without it, 5 would read as half a second.
TEST(InstantText, NineDigitsAfterThePoint) {
  EXPECT_EQ(instantText(Instant{}), "0.000000000");
  EXPECT_EQ(instantText(Instant{.sec = 12, .nsec = 5}), "12.000000005");
  const struct timespec ts { .tv_sec = 1'766'214'945, .tv_nsec = 42 };
  EXPECT_EQ(instantText(instantOf(ts)), "1766214945.000000042");
}

}  // namespace
}  // namespace camsweep
