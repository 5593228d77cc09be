#include "sweep/windows.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using testsupport::TempDir;

constexpr Instant kNow{.sec = 1'800'000'000, .nsec = 0};

TEST(Windows, TheFileRoundTrips) {
  const Windows w = {
      {"door", Instant{.sec = 1'766'200'000, .nsec = 5}},
      {"front gate", Instant{.sec = 0, .nsec = 999'999'999}},
      {"old", Instant{.sec = -10, .nsec = 500'000'000}},
      {"tab\tnew\nline\\back\x01\x7f", Instant{.sec = 12, .nsec = 0}},
      {"caf\xc3\xa9 \xff", Instant{.sec = 1, .nsec = 1}},
  };
  const std::string text = formatWindows(w);
  EXPECT_EQ(text.substr(0, text.find('\n', 19) + 1),
            "camsweep windows 1\n1.000000001 caf\xc3\xa9 \xff\n");
  EXPECT_NE(text.find("\n12.000000000 tab\\tnew\\nline\\\\back\\x01\\x7f\n"), std::string::npos)
      << text;
  auto back = parseWindows(text, "w", kNow);
  ASSERT_TRUE(back.has_value()) << back.error().text;
  EXPECT_EQ(*back, w);
  EXPECT_EQ(formatWindows(Windows{}), "camsweep windows 1\n");
  EXPECT_EQ(parseWindows("camsweep windows 1\n", "w", kNow).value(), Windows{});
}

// Anything that the writer would not have written fails, naming the file and the line; so
// does a time later than the present, which would save everything that comes.
TEST(Windows, WhatDoesNotParse) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "line 0: empty"},
      {"camsweep windows 2\n", "line 1: not \"camsweep windows 1\""},
      {"camsweep windows 1", "line 1: no newline at its end"},
      {"camsweep windows 1\n1.000000000 door", "line 2: no newline at its end"},
      {"camsweep windows 1\n1.00000000 door\n", "line 2: not a time and a camera folder's name"},
      {"camsweep windows 1\n1.0000000000 door\n", "line 2: not a time and a camera folder's name"},
      {"camsweep windows 1\n1 door\n", "line 2: not a time and a camera folder's name"},
      {"camsweep windows 1\n01.000000000 door\n", "line 2: not a time and a camera folder's name"},
      {"camsweep windows 1\n-0.000000000 door\n", "line 2: not a time and a camera folder's name"},
      {"camsweep windows 1\n+1.000000000 door\n", "line 2: not a time and a camera folder's name"},
      {"camsweep windows 1\n1.00000000x door\n", "line 2: not a time and a camera folder's name"},
      {"camsweep windows 1\n99999999999999999999.000000000 door\n",
       "line 2: not a time and a camera folder's name"},
      {"camsweep windows 1\n1.000000000door\n", "line 2: not a time and a camera folder's name"},
      {"camsweep windows 1\n1.000000000 \n", "line 2: not a camera folder's name"},
      {"camsweep windows 1\n1.000000000 a/b\n", "line 2: not a camera folder's name"},
      {"camsweep windows 1\n1.000000000 ..\n", "line 2: not a camera folder's name"},
      {"camsweep windows 1\n1.000000000 a\\q\n", "line 2: not a camera folder's name"},
      {"camsweep windows 1\n1.000000000 a\\x41\n", "line 2: not a camera folder's name"},
      {"camsweep windows 1\n1.000000000 a\\x0a\n", "line 2: not a camera folder's name"},
      {"camsweep windows 1\n1.000000000 a\\x0\n", "line 2: not a camera folder's name"},
      {"camsweep windows 1\n1.000000000 a\\x00\n", "line 2: not a camera folder's name"},
      {"camsweep windows 1\n1.000000000 a\\\n", "line 2: not a camera folder's name"},
      {"camsweep windows 1\n1.000000000 a\rb\n", "line 2: not a camera folder's name"},
      {"camsweep windows 1\n1.000000000 a\n2.000000000 a\n", "line 3: a camera folder named twice"},
      {"camsweep windows 1\n1800000000.000000001 a\n", "line 2: a time later than the present"},
  };
  for (const auto& c : cases) {
    auto got = parseWindows(c.text, "/var/lib/camsweep/w\n", kNow);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().text, "read windows /var/lib/camsweep/w\\n: " + c.error) << c.text;
  }
  EXPECT_TRUE(parseWindows("camsweep windows 1\n1800000000.000000000 a\n", "w", kNow));
}

TEST(Windows, ReadAndWriteTheFile) {
  TempDir t;
  const std::string file = t / "windows";
  auto none = readWindows(file, kNow);
  ASSERT_TRUE(none.has_value()) << none.error().text;
  EXPECT_EQ(*none, Windows{}) << "a missing file holds no window";
  const Windows w = {{"door", Instant{.sec = 100, .nsec = 7}}};
  ASSERT_TRUE(writeWindows(file, w).has_value());
  EXPECT_EQ(testsupport::readFile(file), "camsweep windows 1\n100.000000007 door\n");
  EXPECT_EQ(readWindows(file, kNow).value(), w);
  ASSERT_TRUE(writeWindows(file, Windows{}).has_value());
  EXPECT_EQ(testsupport::readFile(file), "camsweep windows 1\n");
  // Written under a temporary and renamed: nothing else is left in the folder.
  EXPECT_EQ(testsupport::listTree(t.path), std::vector<std::string>{"windows"});

  ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0600), 0);
  auto fifo = readWindows(t / "fifo", kNow);
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().text, "read windows " + (t / "fifo") + ": not a regular file");
  auto missingFolder = writeWindows(t / "no/such/windows", w);
  ASSERT_FALSE(missingFolder.has_value());
  EXPECT_EQ(missingFolder.error().text,
            "write windows " + (t / "no/such/windows") + ": no such file or directory");
}

}  // namespace
}  // namespace camsweep
