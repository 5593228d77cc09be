// The lines of the windows file: each version's lines read, the check of version 3, the
// version line.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "sweep/windows.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using testsupport::windowsLine;
using W = std::map<std::string, Instant>;

// What the lines of `text` (after its version line) hold.
WindowsText linesOf(std::string_view text, const std::string& rootKey = "/srv/record") {
  WindowsText w;
  auto version = windowsVersion(text, "w");
  EXPECT_TRUE(version.has_value()) << text;
  w.version = version.value_or(0);
  text.remove_prefix(text.find('\n') + 1);
  EXPECT_EQ(readWindowLines(text, 2, rootKey, w), text.size()) << "every whole line is taken";
  return w;
}

TEST(Windows, TheLinesRoundTrip) {
  const W w = {
      {"/srv/record/door", Instant{.sec = 1'766'200'000, .nsec = 5}},
      {"/srv/record/front gate", Instant{.sec = 0, .nsec = 999'999'999}},
      {"/srv/record/old", Instant{.sec = -10, .nsec = 500'000'000}},
      {"/srv/record/tab\tnew\nline\\back\x01\x7f", Instant{.sec = 12, .nsec = 0}},
      {"/other/root/caf\xc3\xa9 \xff", Instant{.sec = 1, .nsec = 1}},
  };
  const std::string text = formatWindows(w);
  EXPECT_EQ(text.substr(0, text.find('\n', 19) + 1),
            "camsweep windows 3\n" + windowsLine("1.000000001 /other/root/caf\xc3\xa9 \xff"));
  EXPECT_NE(
      text.find("\n" + windowsLine("12.000000000 /srv/record/tab\\tnew\\nline\\\\back\\x01\\x7f")),
      std::string::npos)
      << text;
  const WindowsText back = linesOf(text);
  EXPECT_EQ(back.windows, w);
  EXPECT_EQ(back.skipped, 0u);
  EXPECT_EQ(formatWindows(W{}), "camsweep windows 3\n");
}

// A line that cannot be read is left out and costs only its own folder a window; a time later
// than the present is what a pass saw, and the last line for a folder is its window. Each case
// is read as a line of version 2, and with its check as one of version 3.
TEST(Windows, WhatCannotBeReadIsLeftOut) {
  const struct {
    std::string line;
    std::string why;  // "" when it is read
  } cases[] = {
      {"1.000000000 /srv/record/door", ""},
      {"99999999999.000000000 /srv/record/ahead", ""},
      {"1.00000000 /srv/record/a", "not a time and a camera folder's path"},
      {"1.0000000000 /srv/record/a", "not a time and a camera folder's path"},
      {"1 /srv/record/a", "not a time and a camera folder's path"},
      {"01.000000000 /srv/record/a", "not a time and a camera folder's path"},
      {"-0.000000000 /srv/record/a", "not a time and a camera folder's path"},
      {"+1.000000000 /srv/record/a", "not a time and a camera folder's path"},
      {"99999999999999999999.000000000 /srv/record/a", "not a time and a camera folder's path"},
      {"1.000000000/srv/record/a", "not a time and a camera folder's path"},
      {"1.000000000 ", "not a camera folder's path"},
      {"1.000000000 door", "not a camera folder's path"},
      {"1.000000000 /", "not a camera folder's path"},
      {"1.000000000 /srv/record/", "not a camera folder's path"},
      {"1.000000000 /srv//record/a", "not a camera folder's path"},
      {"1.000000000 /srv/record/..", "not a camera folder's path"},
      {"1.000000000 /srv/record/a\\q", "not a camera folder's path"},
      {"1.000000000 /srv/record/a\\x41", "not a camera folder's path"},
      {"1.000000000 /srv/record/a\\x00", "not a camera folder's path"},
      {"1.000000000 /srv/record/a\rb", "not a camera folder's path"},
      {std::string("1.000000000 /srv/record/a\0b", 27), "not a camera folder's path"},
      {"1.000000000 /srv/re\\x00cord/a", "not a camera folder's path"},
  };
  for (const int version : {2, 3}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(version) + ": " + c.line);
      auto line = [&](const std::string& rest) {
        return version == 2 ? rest + "\n" : windowsLine(rest);
      };
      const std::string text = "camsweep windows " + std::to_string(version) + "\n" +
                               line("5.000000000 /srv/record/kept") + line(c.line) +
                               line("6.000000000 /srv/record/after");
      const WindowsText w = linesOf(text);
      EXPECT_EQ(w.lines, 3u);
      EXPECT_EQ(w.windows.at("/srv/record/kept"), (Instant{.sec = 5, .nsec = 0}));
      EXPECT_EQ(w.windows.at("/srv/record/after"), (Instant{.sec = 6, .nsec = 0}));
      EXPECT_EQ(w.skipped, c.why.empty() ? 0u : 1u);
      EXPECT_EQ(w.windows.size(), c.why.empty() ? 3u : 2u);
      if (!c.why.empty()) {
        EXPECT_EQ(w.firstSkipped, 3u);
        EXPECT_EQ(w.whySkipped, c.why);
      }
    }
  }
  const WindowsText twice = linesOf("camsweep windows 2\n9.000000000 /r/a\n3.000000000 /r/a\n");
  EXPECT_EQ(twice.windows, (W{{"/r/a", Instant{.sec = 3, .nsec = 0}}})) << "the last one counts";
  // A last line without its newline may be being written: it is left for later.
  WindowsText cut;
  cut.version = 2;
  EXPECT_EQ(readWindowLines("1.000000000 /r/a\n2.00000", 2, "/r", cut), 17u);
  EXPECT_EQ(cut.lines, 1u);
  // Version 1 names folders of the root that reads it.
  const WindowsText v1 = linesOf("camsweep windows 1\n7.000000000 door\n8.000000000 a/b\n");
  EXPECT_EQ(v1.windows, (W{{"/srv/record/door", Instant{.sec = 7, .nsec = 0}}}));
  EXPECT_EQ(v1.whySkipped, "not a camera folder's name");
}

// A line of version 3 is read only where its check holds: a line cut short anywhere (cam10's
// cut just after ".../cam1" among them), or damaged, is left out and never read as another.
TEST(Windows, ALineIsReadOnlyWhereItsCheckHolds) {
  const std::string whole = windowsLine("1000000.000000000 /srv/record/cam10");
  ASSERT_EQ(whole.substr(0, 12), "35 c63be746 ") << "the check as the file format gives it";
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  std::vector<std::string> bad;
  for (size_t n = 0; n + 1 < whole.size(); ++n) bad.push_back(whole.substr(0, n));
  const std::string rest = "1000000.000000000 /srv/record/cam1";
  const std::string check = windowsLine(rest).substr(0, 12);  // "34 ........ "
  for (const std::string& b : std::vector<std::string>{
           rest,                                                         // version 2's form
           "35 " + check.substr(3, 9) + rest,                            // a size too large
           "33 " + check.substr(3, 9) + rest,                            // and too small
           "034 " + check.substr(3, 9) + rest,                           // a leading zero
           "+34 " + check.substr(3, 9) + rest,                           // a sign
           "34 00000000 " + rest,                                        // another CRC
           "34 " + upper(check.substr(3, 9)) + rest,                     // upper-case hex
           "34 " + check.substr(4, 8) + rest,                            // seven digits
           "34  " + check.substr(3, 9) + rest,                           // two spaces
           "34 " + check.substr(3, 9) + rest + "0",                      // a byte more
           whole.substr(0, 12) + "1000000.000000000 /srv/record/cam11",  // one byte other
       }) {
    bad.push_back(b);
  }
  for (const std::string& line : bad) {
    SCOPED_TRACE(line);
    const WindowsText w =
        linesOf("camsweep windows 3\n" + windowsLine("5.000000000 /srv/record/cam1") + line + "\n");
    EXPECT_EQ(w.lines, 2u);
    EXPECT_EQ(w.skipped, 1u);
    EXPECT_EQ(w.firstSkipped, 3u);
    EXPECT_EQ(w.whySkipped, "its check does not hold");
    EXPECT_EQ(w.windows, (W{{"/srv/record/cam1", Instant{.sec = 5, .nsec = 0}}}));
  }
  EXPECT_EQ(linesOf("camsweep windows 3\n" + whole).windows,
            (W{{"/srv/record/cam10", Instant{.sec = 1'000'000, .nsec = 0}}}));
}

// A gone line says since when its folder has been seen gone, until a window line of the folder
// says it was there after all; it is written after its folder's window, and one of a folder
// without a window holds nothing. Version 2 has no gone lines: such a line is left out there,
// as is a gone line whose fields do not read, or whose check does not hold.
TEST(Windows, GoneLines) {
  const W w = {{"/srv/record/door", Instant{.sec = 5, .nsec = 0}},
               {"/srv/record/gate", Instant{.sec = 6, .nsec = 0}}};
  const W gone = {{"/srv/record/door", Instant{.sec = 1'766'200'000, .nsec = 7}}};
  const std::string text = formatWindows(w, gone);
  EXPECT_EQ(text, "camsweep windows 3\n" + windowsLine("5.000000000 /srv/record/door") +
                      windowsLine("gone 1766200000.000000007 /srv/record/door") +
                      windowsLine("6.000000000 /srv/record/gate"));
  const WindowsText back = linesOf(text);
  EXPECT_EQ(back.windows, w);
  EXPECT_EQ(back.goneSince, gone);
  EXPECT_EQ(back.skipped, 0u);
  EXPECT_EQ(back.lines, 3u);

  const WindowsText again = linesOf(text + windowsLine("gone 9.000000000 /srv/record/gate") +
                                    windowsLine("7.000000000 /srv/record/door") +
                                    windowsLine("gone 8.000000000 /srv/record/yard"));
  EXPECT_EQ(again.goneSince, (W{{"/srv/record/gate", Instant{.sec = 9, .nsec = 0}}}))
      << "door's window line after its gone line, and yard without a window";
  EXPECT_EQ(again.windows.at("/srv/record/door"), (Instant{.sec = 7, .nsec = 0}));
  EXPECT_EQ(again.skipped, 0u);

  const struct {
    int version;
    std::string line;
    std::string why;
  } cases[] = {
      {2, "gone 9.000000000 /srv/record/door", "not a time and a camera folder's path"},
      {3, "gone  9.000000000 /srv/record/door", "not a time and a camera folder's path"},
      {3, "gone 9 /srv/record/door", "not a time and a camera folder's path"},
      {3, "gone9.000000000 /srv/record/door", "not a time and a camera folder's path"},
      {3, "Gone 9.000000000 /srv/record/door", "not a time and a camera folder's path"},
      {3, "gone 9.000000000 door", "not a camera folder's path"},
      {3, "gone 9.000000000 /srv/record/../door", "not a camera folder's path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto line = [&](const std::string& rest) {
      return c.version == 2 ? rest + "\n" : windowsLine(rest);
    };
    const WindowsText read = linesOf("camsweep windows " + std::to_string(c.version) + "\n" +
                                     line("5.000000000 /srv/record/door") + line(c.line));
    EXPECT_EQ(read.skipped, 1u);
    EXPECT_EQ(read.whySkipped, c.why);
    EXPECT_TRUE(read.goneSince.empty());
    EXPECT_EQ(read.windows, (W{{"/srv/record/door", Instant{.sec = 5, .nsec = 0}}}));
  }
  // Cut short anywhere, a gone line is left out, and never read as a window.
  const std::string whole = windowsLine("gone 1000000.000000000 /srv/record/cam10");
  for (size_t n = 1; n + 1 < whole.size(); ++n) {
    const WindowsText cut =
        linesOf("camsweep windows 3\n" + windowsLine("5.000000000 /srv/record/cam1") +
                whole.substr(0, n) + "\n");
    EXPECT_EQ(cut.whySkipped, "its check does not hold") << n;
    EXPECT_TRUE(cut.goneSince.empty()) << n;
  }
}

TEST(Windows, TheVersionLine) {
  const struct {
    std::string text;
    std::string error;  // "" for a version
  } cases[] = {
      {"camsweep windows 3\n", ""},
      {"camsweep windows 2\n", ""},
      {"camsweep windows 1\n", ""},
      {"", "line 1: empty"},
      {"camsweep windows 3", "line 1: no newline at its end"},
      {"camsweep windows 4\n", "line 1: not \"camsweep windows 3\""},
      {"\x7f"
       "ELF\n",
       "line 1: not \"camsweep windows 3\""},
  };
  for (const auto& c : cases) {
    auto got = windowsVersion(c.text, "/var/lib/camsweep/w\n");
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().text, "read windows /var/lib/camsweep/w\\n: " + c.error);
    }
  }
}

}  // namespace
}  // namespace camsweep
