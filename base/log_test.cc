#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace camsweep {
namespace {

// The zone is read once per process, so this is the only test here that formats a line.
TEST(LogLine, LocalTimeFromTheZoneSettingAndWordsJoinedBySpaces) {
  setenv("TZ", "XYZ-5:30", 1);  // five and a half hours east of UTC
  // 2023-11-14 22:13:20 UTC is 2023-11-15 03:43:20 there; 1970-01-01 00:00:09 is 05:30:09.
  EXPECT_EQ(formatLogLine(1700000000, {"moving", "/r/a b", "to", "/m/a b"}),
            "2023/11/15 03:43:20 moving /r/a b to /m/a b\n");
  EXPECT_EQ(formatLogLine(9, {"deleting", "x"}), "1970/01/01 05:30:09 deleting x\n");
  EXPECT_EQ(formatLogLine(9, {}), "1970/01/01 05:30:09\n");
  // A name's control bytes are escaped: the line stays one line.
  EXPECT_EQ(formatLogLine(9, {"deleting", "r/1\npanic: x.jpg"}),
            "1970/01/01 05:30:09 deleting r/1\\npanic: x.jpg\n");
}

}  // namespace
}  // namespace camsweep
