// Windows that outlive a pass, end to end: with CAMSWEEP_WINDOWS set, a chunk dated less than
// 180 s after a movement that an earlier pass found is saved, however the passes fall; a line
// of the file that cannot be read costs only its own camera its window, and a file that is not
// ours makes a pass change nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "testsupport/e2e.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using namespace e2e;

class WindowsTest : public ::testing::Test {
 public:
  void SetUp() override {
    tools = t / "bin";
    file = t / "state/windows";
    testsupport::makeDirs(t / "state");
    testsupport::writeScript(tools, "identify", "echo \"$1 PNG 30x30 30x30+0+0\"");
    // Movement exactly for the chunks named in MOVING.
    testsupport::writeScript(tools, "compare",
                             "for m in $MOVING; do case \"$5\" in */$m) printf 99 >&2; exit 1;; "
                             "esac; done\nprintf 0 >&2; exit 1");
  }
  void chunk(const std::string& rel, long long mtime) {
    writeFile(t / ("record/" + rel), "chunk " + rel);
    testsupport::setMtime(t / ("record/" + rel), mtime);
  }
  PassResult pass(bool keepWindows, const std::string& moving = "",
                  const std::string& root = "record") {
    V env = {"PATH=" + tools, "MOVING=" + moving};
    if (keepWindows) env.push_back("CAMSWEEP_WINDOWS=" + file);
    return testsupport::runPass({root}, env, t.path);
  }
  // The real path of a folder of the test's, as the windows file names it.
  std::string real(const std::string& rel) {
    char* r = realpath((t / rel).c_str(), nullptr);
    std::string out = r != nullptr ? r : "";
    free(r);
    return out;
  }
  TempDir t;
  std::string tools, file;
};

// Chunks arrive one at a time and a pass follows each, as the service runs them: the window of
// c02's movement saves every chunk dated less than 180 s after it when the windows are kept,
// and only c02 itself when every pass starts afresh. Each movement adds one line.
TEST_F(WindowsTest, TheWindowOutlivesThePass) {
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "windows kept" : "every pass afresh");
    testsupport::removeTree(t / "record");
    testsupport::removeTree(t / "movement");
    unlink(file.c_str());
    // c01 at 1000 s, c02 (movement) at 1002 s, then every 20 s: c11 at 1182 s is the first
    // that the window does not cover.
    for (int i = 1; i <= 13; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "cam/c%02d.jpg", i);
      chunk(name, i <= 2 ? 998 + 2 * i : 1002 + 20 * (i - 2));
      for (int p = 0; p < 3; ++p) {
        auto got = pass(keep, "c02.jpg");
        ASSERT_EQ(got.proc.exitCode, 0) << got.proc.err;
      }
    }
    V moved = listTree(t / "movement/cam");
    if (keep) {
      EXPECT_EQ(moved, (V{"c02.jpg", "c03.jpg", "c04.jpg", "c05.jpg", "c06.jpg", "c07.jpg",
                          "c08.jpg", "c09.jpg", "c10.jpg"}));
      EXPECT_EQ(readFile(file),
                "camsweep windows 3\n" +
                    testsupport::windowsLine("1002.000000000 " + real("record") + "/cam"));
    } else {
      EXPECT_EQ(moved, (V{"c02.jpg"}));
      EXPECT_FALSE(exists(file));
    }
    EXPECT_EQ(listTree(t / "record/cam"), (V{"c12.jpg", "c13.jpg"}));
  }
}

// A camera whose clock runs ahead costs no other camera its window: B's movement is dated an
// hour from now, and A's window, found in the same pass, still saves a2 in the next one. A line
// that cannot be read costs only its own camera its window.
TEST_F(WindowsTest, OneCamerasLineNeverCostsAnotherItsWindow) {
  const long long now = time(nullptr);
  chunk("A/a1.jpg", now - 100);
  chunk("A/a2.jpg", now - 90);
  chunk("A/a3.jpg", now - 80);
  chunk("B/b1.jpg", now + 3600);
  chunk("B/b2.jpg", now + 3610);
  chunk("B/b3.jpg", now + 3620);
  auto first = pass(true, "a1.jpg b1.jpg");
  ASSERT_EQ(first.proc.exitCode, 0) << first.proc.err;
  EXPECT_EQ(listTree(t / "movement"), (V{"A/a1.jpg", "B/b1.jpg"}));
  chunk("A/a4.jpg", now - 70);
  chunk("B/b4.jpg", now + 3630);
  // A damaged line for a third camera, and one for B cut short.
  writeFile(file,
            readFile(file) + "garbage\n" + std::to_string(now) + ".5 " + real("record") + "/B\n");
  auto second = pass(true);
  ASSERT_EQ(second.proc.exitCode, 0) << second.proc.err;
  EXPECT_EQ(second.messages, (V{"moving record/A/a2.jpg to movement/A/a2.jpg",
                                "moving record/B/b2.jpg to movement/B/b2.jpg"}))
      << "a2 is 10 s after A's movement, b2 10 s after B's";
}

// Two roots given one file keep their windows apart: a pass over one never drops the other's.
TEST_F(WindowsTest, TwoRootsShareOneFile) {
  for (const char* root : {"one/record", "two/record"}) {
    writeFile(t / (std::string(root) + "/cam/c1.jpg"), "c1");
    testsupport::setMtime(t / (std::string(root) + "/cam/c1.jpg"), 1000);
    writeFile(t / (std::string(root) + "/cam/c2.jpg"), "c2");
    testsupport::setMtime(t / (std::string(root) + "/cam/c2.jpg"), 1010);
    writeFile(t / (std::string(root) + "/cam/c3.jpg"), "c3");
    testsupport::setMtime(t / (std::string(root) + "/cam/c3.jpg"), 1020);
  }
  ASSERT_EQ(pass(true, "c1.jpg", "one/record").proc.exitCode, 0);
  ASSERT_EQ(pass(true, "c1.jpg", "two/record").proc.exitCode, 0);
  EXPECT_EQ(readFile(file),
            "camsweep windows 3\n" +
                testsupport::windowsLine("1000.000000000 " + real("one/record") + "/cam") +
                testsupport::windowsLine("1000.000000000 " + real("two/record") + "/cam"));
  writeFile(t / "one/record/cam/c4.jpg", "c4");
  testsupport::setMtime(t / "one/record/cam/c4.jpg", 1030);
  auto got = pass(true, "", "one/record");
  EXPECT_EQ(got.messages, (V{"moving one/record/cam/c2.jpg to one/movement/cam/c2.jpg"}));
}

// A file that is not ours, or that cannot be read at all, fails the pass before anything is
// logged, moved or deleted; one far larger than the windows of a few cameras is read as any.
TEST_F(WindowsTest, AFileThatCannotBeReadChangesNothing) {
  const struct {
    const char* name;
    std::string content;  // "" with a folder in its place
    std::string report;
  } cases[] = {
      {"not ours", "camsweep windows 9\n12\n", "line 1: not \"camsweep windows 3\""},
      {"cut before its version line ends", "camsweep wind", "line 1: no newline at its end"},
      {"a folder", "", "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::removeTree(t / "record");
    testsupport::removeTree(file);
    unlink(file.c_str());
    for (int i = 1; i <= 4; ++i) chunk("cam/c" + std::to_string(i) + ".jpg", 1000 + i);
    if (c.content.empty()) {
      testsupport::makeDirs(file);
    } else {
      writeFile(file, c.content);
    }
    auto got = pass(true);
    EXPECT_EQ(got.proc.exitCode, 2);
    EXPECT_EQ(got.messages, V{});
    EXPECT_EQ(got.report, "read windows " + file + ": " + c.report);
    EXPECT_NE(got.proc.err.find("step:      reading or writing the movement windows kept in " +
                                file + "\n"),
              std::string::npos)
        << got.proc.err;
    EXPECT_EQ(listTree(t / "record/cam"), (V{"c1.jpg", "c2.jpg", "c3.jpg", "c4.jpg"}));
  }
  testsupport::removeTree(file);
  // 4 MiB of other roots' windows: what camsweep writes it reads.
  std::string big = "camsweep windows 2\n";
  for (int i = 0; big.size() < 4 << 20; ++i) {
    big += "5.000000000 /elsewhere/" + std::string(200, 'x') + "/" + std::to_string(i) + "\n";
  }
  writeFile(file, big);
  auto got = pass(true, "c1.jpg");
  EXPECT_EQ(got.proc.exitCode, 0) << got.proc.err;
  EXPECT_EQ(got.messages, (V{"moving record/cam/c1.jpg to movement/cam/c1.jpg",
                             "moving record/cam/c2.jpg to movement/cam/c2.jpg"}));
}

// The movement is on stable storage before its chunk is moved: where it cannot be written,
// the pass fails and the chunk stays. A file of the earlier version is written anew at the
// first movement; a camera folder that is gone keeps its window there, seen gone from then.
TEST_F(WindowsTest, TheMovementIsWrittenBeforeTheMove) {
  for (int i = 1; i <= 4; ++i) chunk("cam/c" + std::to_string(i) + ".jpg", 1000 + i);
  // A folder that does not exist reads as no windows, and cannot be written.
  const std::string nowhere = t / "no-state/windows";
  auto blocked = testsupport::runPass(
      {"record"}, {"PATH=" + tools, "MOVING=c1.jpg", "CAMSWEEP_WINDOWS=" + nowhere}, t.path);
  EXPECT_EQ(blocked.proc.exitCode, 2);
  EXPECT_EQ(blocked.report, "write windows " + nowhere + ": no such file or directory");
  EXPECT_EQ(blocked.messages, V{});
  EXPECT_EQ(listTree(t / "record/cam"), (V{"c1.jpg", "c2.jpg", "c3.jpg", "c4.jpg"}));
  writeFile(file, "camsweep windows 1\n5.000000000 gone\n900.000000000 cam\n");
  auto got = pass(true, "c1.jpg");
  EXPECT_EQ(got.proc.exitCode, 0) << got.proc.err;
  const std::string kept = "camsweep windows 3\n" +
                           testsupport::windowsLine("1001.000000000 " + real("record") + "/cam") +
                           testsupport::windowsLine("5.000000000 " + real("record") + "/gone");
  const std::string text = readFile(file);
  EXPECT_EQ(text.substr(0, kept.size()), kept);
  const V gone = testsupport::lines(text.substr(std::min(kept.size(), text.size())));
  std::string rest;
  ASSERT_EQ(gone.size(), 1u) << text;
  EXPECT_TRUE(testsupport::windowsCheckHolds(gone[0], &rest) && rest.starts_with("gone ") &&
              rest.ends_with(" " + real("record") + "/gone"))
      << gone[0];
  EXPECT_EQ(listTree(t / "movement/cam"), (V{"c1.jpg", "c2.jpg"}));
}

// Cameras that come and go: a file of many windows of this root's cameras that were seen gone
// more than an hour ago, and are gone still, is written anew at the first window of a camera new
// to it, without them. The windows of the
// cameras that are there stay, that of one made while the pass runs among them, and so do those
// of another root, whether or not their folders are there.
TEST_F(WindowsTest, TheWindowsOfCamerasThatAreGoneAreDropped) {
  for (int i = 1; i <= 3; ++i) chunk("new/c" + std::to_string(i) + ".jpg", 2000 + i);
  chunk("door/d1.jpg", 3000);
  testsupport::makeDirs(t / "other/record/yard");
  const std::string root = real("record"), other = real("other/record");
  std::string text = "camsweep windows 3\n" +
                     testsupport::windowsLine("7.000000000 " + root + "/door") +
                     testsupport::windowsLine("8.000000000 " + root + "/late") +
                     testsupport::windowsLine("9.000000000 " + other + "/yard") +
                     testsupport::windowsLine("9.000000000 " + other + "/gone");
  for (int i = 0; i < 100; ++i) {
    text += testsupport::windowsLine("5.000000000 " + root + "/gone" + std::to_string(i)) +
            testsupport::windowsLine("gone 1000.000000000 " + root + "/gone" + std::to_string(i));
  }
  writeFile(file, text);
  // "late" is made after the pass listed the cameras, before it keeps new's window.
  testsupport::writeScript(tools, "compare",
                           "/bin/mkdir -p " + (t / "record/late") +
                               "\ncase \"$5\" in */c1.jpg) printf 99 >&2;; "
                               "*) printf 0 >&2;; esac\nexit 1");
  auto got = pass(true);
  ASSERT_EQ(got.proc.exitCode, 0) << got.proc.err;
  EXPECT_EQ(got.messages.at(0), "moving record/new/c1.jpg to movement/new/c1.jpg");
  EXPECT_EQ(readFile(file), "camsweep windows 3\n" +
                                testsupport::windowsLine("9.000000000 " + other + "/gone") +
                                testsupport::windowsLine("9.000000000 " + other + "/yard") +
                                testsupport::windowsLine("7.000000000 " + root + "/door") +
                                testsupport::windowsLine("8.000000000 " + root + "/late") +
                                testsupport::windowsLine("2001.000000000 " + root + "/new"));
}

}  // namespace
}  // namespace camsweep

namespace camsweep {
namespace {

// A camera seen gone before, and here again when a pass walks it: its window's line is written
// again, so that the gone line no longer counts, and no later look finds it gone for long.
TEST_F(WindowsTest, ACameraSeenGoneAndWalkedAgainIsHere) {
  for (int i = 1; i <= 3; ++i) chunk("door/d" + std::to_string(i) + ".jpg", 3000 + i);
  const std::string root = real("record");
  const std::string window = testsupport::windowsLine("7.000000000 " + root + "/door");
  const std::string text = "camsweep windows 3\n" + window +
                           testsupport::windowsLine("gone 1000.000000000 " + root + "/door");
  writeFile(file, text);
  auto got = pass(true);
  ASSERT_EQ(got.proc.exitCode, 0) << got.proc.err;
  EXPECT_EQ(readFile(file), text + window);
}

}  // namespace
}  // namespace camsweep
