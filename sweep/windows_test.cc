#include "sweep/windows.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "base/seams.h"
#include "sweep/windowsseams.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::windowsLine;
using testsupport::writeFile;
bool never(std::string_view) {
  return false;
}

class WindowsFileTest : public ::testing::Test {
 protected:
  void TearDown() override { setWindowsClock({}); }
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
  EXPECT_EQ(readFile(file), "camsweep windows 3\n" + windowsLine("100.000000007 /srv/record/door"));
  auto b = open();
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE(keepWindow(ctx, *b, "door", Instant{.sec = 90, .nsec = 0}, never).has_value());
  ASSERT_TRUE(keepWindow(ctx, *b, "gate", Instant{.sec = 5, .nsec = 0}, never).has_value());
  EXPECT_EQ(readFile(file), "camsweep windows 3\n" + windowsLine("100.000000007 /srv/record/door") +
                                windowsLine("90.000000000 /srv/record/door") +
                                windowsLine("5.000000000 /srv/record/gate"));
  ASSERT_TRUE(refreshWindows(ctx, *a).has_value());
  EXPECT_EQ(windowOf(*a, "door"), (Instant{.sec = 90, .nsec = 0}));
  EXPECT_EQ(windowOf(*a, "gate"), (Instant{.sec = 5, .nsec = 0}));
  EXPECT_FALSE(windowOf(*a, "yard").has_value());
  // Nothing but the file in its folder: no temporary stays.
  EXPECT_EQ(testsupport::listTree(t.path), std::vector<std::string>{"windows"});
}

// A line cut short by a crash (here cam10's, just after ".../cam1") is taken off before the
// next one is added: it never becomes a line, and cam1's window stays its own. A file of the
// earlier version is written anew at the first window, without its cut line.
TEST_F(WindowsFileTest, ACutLineIsTakenOffFirst) {
  const std::string whole =
      "camsweep windows 3\n" + windowsLine("1000100.000000000 /srv/record/cam1");
  const std::string cam10 = windowsLine("1000000.000000000 /srv/record/cam10");
  writeFile(file, whole + cam10.substr(0, cam10.find("/cam10") + 5));
  auto f = open();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->text.skipped, 0u) << "a last line without its newline is not read";
  ASSERT_TRUE(keepWindow(ctx, *f, "gate", Instant{.sec = 1766214945, .nsec = 0}, never));
  EXPECT_EQ(readFile(file), whole + windowsLine("1766214945.000000000 /srv/record/gate"));
  auto again = open();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->text.skipped, 0u);
  EXPECT_EQ(windowOf(*again, "cam1"), (Instant{.sec = 1'000'100, .nsec = 0}));
  EXPECT_FALSE(windowOf(*again, "cam10").has_value());

  writeFile(file, "camsweep windows 2\n5.000000000 /srv/record/door\n17662");
  auto v2 = open();
  ASSERT_TRUE(v2.has_value());
  ASSERT_TRUE(keepWindow(ctx, *v2, "gate", Instant{.sec = 1766214945, .nsec = 0}, never));
  EXPECT_EQ(readFile(file), "camsweep windows 3\n" + windowsLine("5.000000000 /srv/record/door") +
                                windowsLine("1766214945.000000000 /srv/record/gate"));
}

// A full file system cuts an append short: what it wrote is taken off again, so that no later
// append can end it into a line. The append here is cam10's, cut by a tmpfs with no page left
// just after ".../cam1"; once there is room again, cam1's window is still its own.
TEST_F(WindowsFileTest, AFullFileSystemLeavesNoPartOfALine) {
  if (!testsupport::isRoot()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  const std::string dir = t / "small";
  testsupport::makeDirs(dir);
  if (!testsupport::enterPrivateMounts()) GTEST_SKIP() << "no private mount namespace here";
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount tmpfs here: " << std::strerror(errno);
  }
  file = dir + "/windows";
  const std::string cam10 = windowLine("/srv/record/cam10", Instant{.sec = 1'000'000, .nsec = 0});
  const size_t cut = cam10.find("/cam10") + 5;
  // cam1's own window, and a line of a camera whose name makes cam10's line reach the end of a
  // page just after ".../cam1".
  std::string text =
      "camsweep windows 3\n" + windowLine("/srv/record/cam1", Instant{.sec = 1'000'100, .nsec = 0});
  std::string pad = "pad";
  while ((text.size() + windowLine("/srv/record/" + pad, Instant{}).size() + cut) % 4096 != 0) {
    pad += 'x';
  }
  text += windowLine("/srv/record/" + pad, Instant{});
  writeFile(file, text);
  {
    // Every page of the file system taken.
    Fd filler(::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(filler.valid());
    const std::string page(4096, 'f');
    while (::write(filler.get(), page.data(), page.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
  }
  auto f = open();
  ASSERT_TRUE(f.has_value()) << f.error().text;
  auto full = keepWindow(ctx, *f, "cam10", Instant{.sec = 1'000'000, .nsec = 0}, never);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().text, "write windows " + file + ": no space left on device");
  EXPECT_EQ(readFile(file), text) << "what the append wrote is taken off";
  ASSERT_EQ(unlink((dir + "/filler").c_str()), 0);
  ASSERT_TRUE(keepWindow(ctx, *f, "gate", Instant{.sec = 7, .nsec = 0}, never));
  auto back = open();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->text.skipped, 0u);
  EXPECT_EQ(windowOf(*back, "cam1"), (Instant{.sec = 1'000'100, .nsec = 0}));
  EXPECT_EQ(windowOf(*back, "gate"), (Instant{.sec = 7, .nsec = 0}));
  EXPECT_FALSE(windowOf(*back, "cam10").has_value());
  umount2(dir.c_str(), MNT_DETACH);
}

// Grown to many more lines than folders, the file is written anew: the last window of every
// folder, those of other roots included, and this root's folder that is gone with the time it
// was first seen gone, until that is an hour ago by the box's clock. A file of the earlier
// version is written anew at the first window.
TEST_F(WindowsFileTest, WrittenAnewWhenItHasGrown) {
  long long clock = 1'000'000;
  setWindowsClock([&] { return Instant{.sec = clock, .nsec = 0}; });
  writeFile(file, "camsweep windows 1\n1.000000000 door\n2.000000000 gone\n");
  auto f = open();
  ASSERT_TRUE(f.has_value());
  auto gone = [](std::string_view name) { return name == "gone"; };
  ASSERT_TRUE(keepWindow(ctx, *f, "door", Instant{.sec = 3, .nsec = 0}, gone));
  EXPECT_EQ(readFile(file), "camsweep windows 3\n" + windowsLine("3.000000000 /srv/record/door") +
                                windowsLine("2.000000000 /srv/record/gone") +
                                windowsLine("gone 1000000.000000000 /srv/record/gone"));
  auto other = open("/srv/other");
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(keepWindow(ctx, *other, "door", Instant{.sec = 4, .nsec = 0}, gone));
  for (const long long at : {1'000'000LL + 3599, 1'000'000LL + 3600}) {
    clock = at;
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(keepWindow(ctx, *f, "door", Instant{.sec = at + i, .nsec = 0}, gone));
    }
    const std::string text = readFile(file);
    EXPECT_LT(std::count(text.begin(), text.end(), '\n'), 70) << text;
    auto back = open();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(windowOf(*back, "door"), (Instant{.sec = at + 199, .nsec = 0}));
    if (at < 1'000'000 + 3600) {
      EXPECT_EQ(windowOf(*back, "gone"), (Instant{.sec = 2, .nsec = 0})) << "not an hour yet";
    } else {
      EXPECT_FALSE(windowOf(*back, "gone").has_value()) << "gone for an hour";
    }
  }
  auto otherBack = open("/srv/other");
  ASSERT_TRUE(otherBack.has_value());
  EXPECT_EQ(windowOf(*otherBack, "door"), (Instant{.sec = 4, .nsec = 0})) << "another root's";
  EXPECT_EQ(testsupport::listTree(t.path), std::vector<std::string>{"windows"});
}

// Cameras that come and go keep the file bounded: 500 cameras, each made, given a window and
// removed in turn a minute later by the box's clock, beside one that stays and a camera of
// another root. A removed camera keeps its window until it has been seen gone for an hour, so
// after the window of each new camera the file holds at most twice as many lines as the
// windows of cameras that are there and two lines for each camera removed less than an hour and
// a minute before, plus 64. The cameras removed earlier are left out as it is written anew; the
// camera that stays keeps its window through every writing anew, and the other root its line.
TEST_F(WindowsFileTest, CamerasThatComeAndGoKeepTheFileBounded) {
  const std::string root = t / "record";
  testsupport::makeDirs(root + "/door");
  long long clock = 1'000'000;
  setWindowsClock([&] { return Instant{.sec = clock, .nsec = 0}; });
  auto there = [&](std::string_view path) {
    struct stat st;
    return lstat(std::string(path).c_str(), &st) == 0;
  };
  auto gone = [&](std::string_view name) {
    struct stat st;
    return lstat((root + "/" + std::string(name)).c_str(), &st) != 0 && errno == ENOENT;
  };
  auto other = open("/srv/other");
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(keepWindow(ctx, *other, "cam", Instant{.sec = 5, .nsec = 0}, never));
  auto f = open(root);
  ASSERT_TRUE(f.has_value());
  Instant door;
  size_t most = 0;
  constexpr int kCameras = 500, kMinute = 60, kRecent = 3600 / kMinute + 1;
  for (int i = 0; i < kCameras; ++i) {
    clock = 1'000'000 + kMinute * i;
    const std::string cam = "cam" + std::to_string(i);
    if (i % 50 == 0) {
      door = Instant{.sec = 1000 + i, .nsec = 1};
      ASSERT_TRUE(keepWindow(ctx, *f, "door", door, gone));
    }
    testsupport::makeDirs(root + "/" + cam);
    ASSERT_TRUE(keepWindow(ctx, *f, cam, Instant{.sec = 1000 + i, .nsec = 0}, gone));
    auto back = open(root);
    ASSERT_TRUE(back.has_value());
    size_t live = 0;
    for (const auto& [path, at] : back->text.windows) {
      if (!path.starts_with(root + "/") || there(path)) ++live;
    }
    const size_t recent = std::min(i, kRecent);
    ASSERT_LE(back->text.lines, 2 * (live + 2 * recent) + 64) << "after " << cam;
    most = std::max(most, back->text.lines);
    ASSERT_EQ(rmdir((root + "/" + cam).c_str()), 0);
  }
  EXPECT_GE(most, 2 * 2 * kRecent) << "the file was written anew";
  auto back = open(root);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(windowOf(*back, "door"), door);
  EXPECT_FALSE(windowOf(*back, "cam0").has_value()) << "removed long ago";
  EXPECT_LT(back->text.windows.size(), 3u * kRecent) << "the removed cameras are left out";
  auto otherBack = open("/srv/other");
  ASSERT_TRUE(otherBack.has_value());
  EXPECT_EQ(windowOf(*otherBack, "cam"), (Instant{.sec = 5, .nsec = 0})) << "another root's";
}

TEST_F(WindowsFileTest, FilesThatCannotBeReadOrWritten) {
  writeFile(file, "camsweep windows 7\n1.000000000 /srv/record/door\n");
  auto notOurs = open();
  ASSERT_FALSE(notOurs.has_value());
  EXPECT_EQ(notOurs.error().text, "read windows " + file + ": line 1: not \"camsweep windows 3\"");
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
  EXPECT_EQ(readFile(file), "camsweep windows 3\n" + windowsLine("1.000000000 /srv/record/door"));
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

namespace camsweep {
namespace {

// On a file system that hosts share, a windows file that another host replaced fails through
// a descriptor opened before (ESTALE, or ENOENT): it is opened again by name, never taken for a
// file that cannot be read. One that keeps failing so is reported, as unreadable.
TEST_F(WindowsFileTest, AFileReplacedWhileOpenedIsOpenedAgain) {
  writeFile(file, "camsweep windows 3\n" + windowsLine("100.000000000 /srv/record/door"));
  for (const int err : {ESTALE, ENOENT}) {
    SCOPED_TRACE(err);
    int failures = 0;
    setWindowsStatGate([&](int) { return failures-- > 0 ? err : 0; });
    failures = 3;
    auto read = open();
    ASSERT_TRUE(read.has_value()) << read.error().text;
    EXPECT_EQ(windowOf(*read, "door"), (Instant{.sec = 100, .nsec = 0}));
    failures = 3;
    EXPECT_TRUE(keepWindow(ctx, *read, "gate", Instant{.sec = 5, .nsec = 0}, never).has_value());
    failures = 1 << 20;
    auto stale = open();
    ASSERT_FALSE(stale.has_value());
    EXPECT_TRUE(isA(stale.error(), ErrorKind::windowsUnread)) << stale.error().text;
  }
  setWindowsStatGate({});
  EXPECT_EQ(readFile(file), "camsweep windows 3\n" + windowsLine("100.000000000 /srv/record/door") +
                                windowsLine("5.000000000 /srv/record/gate") +
                                windowsLine("5.000000000 /srv/record/gate"));
}

}  // namespace
}  // namespace camsweep
