#include "sweep/windows.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "base/seams.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;
using W = std::map<std::string, Instant>;

// What the lines of `text` (after its version line) hold.
WindowsText linesOf(std::string_view text, const std::string& rootKey = "/srv/record") {
  WindowsText w;
  w.version = text.starts_with("camsweep windows 1\n") ? 1 : 2;
  text.remove_prefix(text.find('\n') + 1);
  EXPECT_EQ(readWindowLines(text, 2, rootKey, w), text.size()) << "every whole line is taken";
  return w;
}

bool never(std::string_view) {
  return false;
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
            "camsweep windows 2\n1.000000001 /other/root/caf\xc3\xa9 \xff\n");
  EXPECT_NE(text.find("\n12.000000000 /srv/record/tab\\tnew\\nline\\\\back\\x01\\x7f\n"),
            std::string::npos)
      << text;
  const WindowsText back = linesOf(text);
  EXPECT_EQ(back.windows, w);
  EXPECT_EQ(back.skipped, 0u);
  EXPECT_EQ(formatWindows(W{}), "camsweep windows 2\n");
}

// A line that cannot be read is left out and costs only its own folder a window; a time later
// than the present is what a pass saw, and the last line for a folder is its window.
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string text = "camsweep windows 2\n5.000000000 /srv/record/kept\n" + c.line + "\n" +
                             "6.000000000 /srv/record/after\n";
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
  const WindowsText twice = linesOf("camsweep windows 2\n9.000000000 /r/a\n3.000000000 /r/a\n");
  EXPECT_EQ(twice.windows, (W{{"/r/a", Instant{.sec = 3, .nsec = 0}}})) << "the last one counts";
  // A last line without its newline may be being written: it is left for later.
  WindowsText cut;
  EXPECT_EQ(readWindowLines("1.000000000 /r/a\n2.00000", 2, "/r", cut), 17u);
  EXPECT_EQ(cut.lines, 1u);
  // Version 1 names folders of the root that reads it.
  const WindowsText v1 = linesOf("camsweep windows 1\n7.000000000 door\n8.000000000 a/b\n");
  EXPECT_EQ(v1.windows, (W{{"/srv/record/door", Instant{.sec = 7, .nsec = 0}}}));
  EXPECT_EQ(v1.whySkipped, "not a camera folder's name");
}

TEST(Windows, TheVersionLine) {
  const struct {
    std::string text;
    std::string error;  // "" for a version
  } cases[] = {
      {"camsweep windows 2\n", ""},
      {"camsweep windows 1\n", ""},
      {"", "line 1: empty"},
      {"camsweep windows 2", "line 1: no newline at its end"},
      {"camsweep windows 3\n", "line 1: not \"camsweep windows 2\""},
      {"\x7f"
       "ELF\n",
       "line 1: not \"camsweep windows 2\""},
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

class WindowsFileTest : public ::testing::Test {
 protected:
  Result<WindowsFile> open(const std::string& root = "/srv/record") {
    return openWindows(ctx, file, root);
  }
  TempDir t;
  std::string file = t / "windows";
  CancelToken ctx = unboundToken();
};

// Each window is one line added at the end; another pass's lines are read on refresh.
TEST_F(WindowsFileTest, WindowsAreAddedAtTheEnd) {
  auto a = open();
  ASSERT_TRUE(a.has_value()) << a.error().text;
  EXPECT_TRUE(a->text.windows.empty()) << "a missing file holds no window";
  ASSERT_TRUE(keepWindow(ctx, *a, "door", Instant{.sec = 100, .nsec = 7}, never).has_value());
  EXPECT_EQ(readFile(file), "camsweep windows 2\n100.000000007 /srv/record/door\n");
  auto b = open();
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE(keepWindow(ctx, *b, "door", Instant{.sec = 90, .nsec = 0}, never).has_value());
  ASSERT_TRUE(keepWindow(ctx, *b, "gate", Instant{.sec = 5, .nsec = 0}, never).has_value());
  EXPECT_EQ(readFile(file),
            "camsweep windows 2\n100.000000007 /srv/record/door\n90.000000000 /srv/record/door\n"
            "5.000000000 /srv/record/gate\n");
  ASSERT_TRUE(refreshWindows(ctx, *a).has_value());
  EXPECT_EQ(windowOf(*a, "door"), (Instant{.sec = 90, .nsec = 0}));
  EXPECT_EQ(windowOf(*a, "gate"), (Instant{.sec = 5, .nsec = 0}));
  EXPECT_FALSE(windowOf(*a, "yard").has_value());
  // Nothing but the file in its folder: no temporary stays.
  EXPECT_EQ(testsupport::listTree(t.path), std::vector<std::string>{"windows"});
}

// A line cut short by a crash is ended before the next one, and is then a line that is left
// out: no window is ever read from two lines run together.
TEST_F(WindowsFileTest, ACutLineIsEndedFirst) {
  writeFile(file, "camsweep windows 2\n5.000000000 /srv/record/door\n17662");
  auto f = open();
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(keepWindow(ctx, *f, "gate", Instant{.sec = 1766214945, .nsec = 0}, never));
  EXPECT_EQ(readFile(file),
            "camsweep windows 2\n5.000000000 /srv/record/door\n17662\n"
            "1766214945.000000000 /srv/record/gate\n");
  auto again = open();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->text.windows.size(), 2u);
  EXPECT_EQ(again->text.skipped, 1u);
  EXPECT_EQ(again->text.firstSkipped, 3u);
}

// Grown to many more lines than folders, the file is written anew: the last window of every
// folder, those of other roots included, without this root's folders that are gone. A file of
// the earlier version is written anew at the first window.
TEST_F(WindowsFileTest, WrittenAnewWhenItHasGrown) {
  writeFile(file, "camsweep windows 1\n1.000000000 door\n2.000000000 gone\n");
  auto f = open();
  ASSERT_TRUE(f.has_value());
  auto gone = [](std::string_view name) { return name == "gone"; };
  ASSERT_TRUE(keepWindow(ctx, *f, "door", Instant{.sec = 3, .nsec = 0}, gone));
  EXPECT_EQ(readFile(file), "camsweep windows 2\n3.000000000 /srv/record/door\n");
  auto other = open("/srv/other");
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(keepWindow(ctx, *other, "door", Instant{.sec = 4, .nsec = 0}, gone));
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(
        keepWindow(ctx, *f, i % 2 == 0 ? "door" : "gone", Instant{.sec = 10 + i, .nsec = 0}, gone));
  }
  const std::string text = readFile(file);
  EXPECT_LT(std::count(text.begin(), text.end(), '\n'), 70) << text;
  auto back = open();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(windowOf(*back, "door"), (Instant{.sec = 208, .nsec = 0}));
  auto otherBack = open("/srv/other");
  ASSERT_TRUE(otherBack.has_value());
  EXPECT_EQ(windowOf(*otherBack, "door"), (Instant{.sec = 4, .nsec = 0})) << "another root's";
  EXPECT_EQ(testsupport::listTree(t.path), std::vector<std::string>{"windows"});
}

TEST_F(WindowsFileTest, FilesThatCannotBeReadOrWritten) {
  writeFile(file, "camsweep windows 7\n1.000000000 /srv/record/door\n");
  auto notOurs = open();
  ASSERT_FALSE(notOurs.has_value());
  EXPECT_EQ(notOurs.error().text, "read windows " + file + ": line 1: not \"camsweep windows 2\"");
  ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0600), 0);
  auto fifo = openWindows(ctx, t / "fifo", "/r");
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().text, "read windows " + (t / "fifo") + ": not a regular file");
  auto missing = openWindows(ctx, t / "no/such/windows", "/r");
  ASSERT_TRUE(missing.has_value());
  auto write = keepWindow(ctx, *missing, "door", Instant{}, never);
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().text,
            "write windows " + (t / "no/such/windows") + ": no such file or directory");
  writeFile(file, "");
  auto empty = open();
  ASSERT_TRUE(empty.has_value()) << "an empty file holds no window";
  ASSERT_TRUE(keepWindow(ctx, *empty, "door", Instant{.sec = 1, .nsec = 0}, never));
  EXPECT_EQ(readFile(file), "camsweep windows 2\n1.000000000 /srv/record/door\n");
}

// Passes that write at once lose none of each other's windows, also while the file is written
// anew: eight writers, each adding 150 windows to 20 folders of its own.
TEST_F(WindowsFileTest, ConcurrentWritersLoseNothing) {
  constexpr int kWriters = 8, kEach = 150;
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      CancelToken own = unboundToken();
      auto f = openWindows(own, file, "/srv/record");
      if (!f) _exit(1);
      for (int i = 0; i < kEach; ++i) {
        const std::string cam = "w" + std::to_string(w) + "c" + std::to_string(i % 20);
        if (!keepWindow(own, *f, cam, Instant{.sec = w * 1000 + i, .nsec = 0}, never)) _exit(2);
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto f = open();
  ASSERT_TRUE(f.has_value()) << f.error().text;
  EXPECT_EQ(f->text.skipped, 0u);
  for (int w = 0; w < kWriters; ++w) {
    for (int c = 0; c < 20; ++c) {
      // The last window each writer gave the folder.
      const int last = (kEach - 1 - c) / 20 * 20 + c;
      EXPECT_EQ(windowOf(*f, "w" + std::to_string(w) + "c" + std::to_string(c)),
                (Instant{.sec = w * 1000 + last, .nsec = 0}))
          << w << " " << c;
    }
  }
}

}  // namespace
}  // namespace camsweep
