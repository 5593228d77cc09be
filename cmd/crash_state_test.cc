// Crash states: real passes run under strace, and every state that a POSIX file system may be
// left in by a crash after any of their system calls is built from the record and checked.
//
// The model: each folder keeps a prefix of its own entry changes (creations, renames within
// it, removals), at least up to its last flush; each file keeps its data up to its last flush
// (a later block-aligned prefix can only make a copy more whole, so the check takes the
// flushed length), and a file of camsweep's own (the windows file, its temporaries) what it
// held at its last flush or after any later write or truncation; syncfs and sync flush
// everything. In every state each chunk must be whole
// in the recording tree or in the movement tree, and a recovery pass over the state, built as
// a real tree, must leave every chunk whole and no temporary in a folder it moved into. The
// same record replayed with its flushes taken out must show a loss, so that the check is known
// to catch a build whose flushes do nothing.
#include "cmd/crash_state_fixture.h"

namespace camsweep {
namespace {

using namespace crashstate;

// A fresh movement tree: the moves make movement/ and the camera folders in it.
TEST_F(CrashStateTest, MovesThatMakeTheirFolders) {
  for (int i = 1; i <= 5; ++i) add("a/c" + std::to_string(i) + ".jpg", 9000 + 1000 * i);
  for (int i = 1; i <= 4; ++i) add("b/c" + std::to_string(i) + ".jpg", 70000 + i);
  snapshot();
  checkAll(tracedPasses({}), 200);
}

// Copies that replace an earlier copy, and a movement folder that can be written but not read,
// whose entries only a sync of the file system makes durable; run as an unprivileged user.
TEST_F(CrashStateTest, ReplacedCopiesAndTheSyncfsFallback) {
  if (!testsupport::isRoot()) GTEST_SKIP() << "needs root to run the passes as another user";
  for (int i = 1; i <= 4; ++i) add("old/o" + std::to_string(i) + ".jpg", 5000 + i);
  for (int i = 1; i <= 4; ++i) add("locked/l" + std::to_string(i) + ".jpg", 6000 + i);
  writeFile(top + "/movement/old/o1.jpg", "an earlier copy of o1");
  writeFile(top + "/movement/old/o2.jpg", "an earlier copy of o2");
  testsupport::makeDirs(top + "/movement/locked");
  auto own = testsupport::runProcess({"/bin/chown", "-R", "65534:65534", top});
  ASSERT_EQ(own.exitCode, 0) << own.err;
  chmod((top + "/movement/locked").c_str(), 0333);
  snapshot();
  auto calls =
      tracedPasses({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  chmod((top + "/movement/locked").c_str(), 0755);
  size_t syncs =
      std::count_if(calls.begin(), calls.end(), [](const Call& c) { return c.name == "syncfs"; });
  EXPECT_GE(syncs, 2u) << "the moves into the unreadable folder did not sync the file system";
  checkAll(calls, 200);
}

// Chunk names that a camera without a battery clock uses again after a reboot, with
// CAMSWEEP_KEEP_BOTH: the saved copy of other bytes is renamed beside the new one before the
// new one takes its name, and one with the same bytes (a move made again) is replaced. In every
// crash state the earlier copy and the chunk are both whole.
TEST_F(CrashStateTest, ReusedNamesKeepBothCopies) {
  for (int i = 1; i <= 5; ++i) add("reuse/r" + std::to_string(i) + ".jpg", 7000 + i);
  for (const char* r : {"reuse/r1.jpg", "reuse/r3.jpg"}) {
    saved.push_back({r, std::string("the copy saved before the reboot as ") + r});
    writeFile(top + "/movement/" + r, saved.back().content);
  }
  saved.push_back({"reuse/r1.earlier-1.jpg", "the copy saved before the reboot before that"});
  writeFile(top + "/movement/reuse/r1.earlier-1.jpg", saved.back().content);
  writeFile(top + "/movement/reuse/r2.jpg", content("reuse/r2.jpg", 7002));
  passEnv = {"CAMSWEEP_KEEP_BOTH=1"};
  snapshot();
  auto calls = tracedPasses({});
  EXPECT_EQ(readFile(top + "/movement/reuse/r1.earlier-2.jpg"), saved[0].content);
  EXPECT_EQ(readFile(top + "/movement/reuse/r3.earlier-1.jpg"), saved[1].content);
  EXPECT_FALSE(testsupport::exists(top + "/movement/reuse/r2.earlier-1.jpg"));
  checkAll(calls, 200);
}

// Windows kept between passes: only the first chunk shows movement, and the window saves the
// rest. In every crash state the window is on stable storage before its chunk leaves the
// recording tree, so that no recovery pass deletes a chunk in it.
TEST_F(CrashStateTest, WindowsKeptBetweenPasses) {
  testsupport::writeScript(
      tools, "compare", "case \"$5\" in */w1.jpg) printf 99 >&2;; *) printf 0 >&2;; esac\nexit 1");
  for (int i = 1; i <= 6; ++i) {
    const std::string rel = "w/w" + std::to_string(i) + ".jpg";
    add(rel, 4000 + i);
    chunks.back().mtime = 1'000'000 + i;
    testsupport::setMtime(top + "/record/" + rel, chunks.back().mtime);
  }
  testsupport::makeDirs(top + "/state");
  windows = "state/windows";
  snapshot();
  auto calls = tracedPasses({});
  EXPECT_EQ(
      readFile(top + "/state/windows"),
      "camsweep windows 3\n" + testsupport::windowsLine("1000001.000000000 " + top + "/record/w"));
  checkAll(calls, 200);
}

// A window kept in a file whose tail is a line cut short: cam10's, just after ".../cam1", older
// than cam1's own window. The first pass takes the tail off before it adds a's line, and ends
// deleting a3 (outside a's window; not one of the chunks followed); the next reads the file
// afresh for cam1. In no crash state is the cut line read as cam1's window, and the passes save
// every chunk of cam1, all inside its own window and outside the cut line's.
TEST_F(CrashStateTest, AWindowKeptAfterACutLine) {
  testsupport::writeScript(
      tools, "compare", "case \"$5\" in */a1.jpg) printf 99 >&2;; *) printf 0 >&2;; esac\nexit 1");
  auto chunkAt = [&](const std::string& rel, long long mtime) {
    add(rel, 3000 + chunks.size());
    chunks.back().mtime = mtime;
    testsupport::setMtime(top + "/record/" + rel, mtime);
  };
  chunkAt("a/a1.jpg", 2'000'001);
  chunkAt("a/a2.jpg", 2'000'002);
  writeFile(top + "/record/a/a3.jpg", "a3");
  testsupport::setMtime(top + "/record/a/a3.jpg", 2'100'000);
  chunkAt("a/a4.jpg", 2'100'001);
  chunkAt("a/a5.jpg", 2'100'002);
  for (int i = 1; i <= 4; ++i) chunkAt("cam1/c" + std::to_string(i) + ".jpg", 1'000'190 + 10 * i);
  const std::string own = "1000100.000000000 " + top + "/record/cam1";
  const std::string cam10 = testsupport::windowsLine("1000000.000000000 " + top + "/record/cam10");
  const std::string whole = "camsweep windows 3\n" + testsupport::windowsLine(own);
  writeFile(top + "/state/windows", whole + cam10.substr(0, cam10.find("/cam10") + 5));
  windows = "state/windows";
  const std::string kept = "2000001.000000000 " + top + "/record/a";
  windowsKept = {own, kept};
  snapshot();
  auto calls = tracedPasses({});
  EXPECT_EQ(readFile(top + "/state/windows"), whole + testsupport::windowsLine(kept));
  EXPECT_EQ(testsupport::listTree(top + "/record/cam1"), (V{"c3.jpg", "c4.jpg"}))
      << "c1 and c2 are saved";
  checkAll(calls, 200);
}

// The gone lines of a windows file: w's window is the first of a camera new to a file past its
// bound, so the folders of the root are looked up as it is kept.
class CrashStateGoneLinesTest : public CrashStateTest {
 protected:
  void SetUp() override {
    CrashStateTest::SetUp();
    if (IsSkipped()) return;
    testsupport::writeScript(
        tools, "compare",
        "case \"$5\" in */w1.jpg) printf 99 >&2;; *) printf 0 >&2;; esac\nexit 1");
    for (int i = 1; i <= 4; ++i) {
      const std::string rel = "w/w" + std::to_string(i) + ".jpg";
      add(rel, 4000 + i);
      chunks.back().mtime = 1'000'000 + i;
      testsupport::setMtime(top + "/record/" + rel, chunks.back().mtime);
    }
    add("b/b1.jpg", 3000);  // b is there
    testsupport::makeDirs(top + "/state");
    windows = "state/windows";
    windowsKept.insert(wWindow());
  }

  std::string wWindow() const { return "1000001.000000000 " + top + "/record/w"; }

  // A window line of `cam` and the window it holds, kept.
  std::string window(const std::string& at, const std::string& cam) {
    windowsKept.insert(at + " " + top + "/record/" + cam);
    return testsupport::windowsLine(at + " " + top + "/record/" + cam);
  }

  // The lines of the file after the passes, and whether one is a gone line of `cam`.
  V linesAfter() const { return testsupport::lines(readFile(top + "/" + windows)); }
  bool goneLineOf(const std::string& line, const std::string& cam) const {
    std::string rest;
    return testsupport::windowsCheckHolds(line, &rest) && rest.starts_with("gone ") &&
           rest.ends_with(" " + top + "/record/" + cam);
  }
};

// Appended: w's line, in the same write a gone line for each of g0, g1 and g2, which are gone
// (64 lines of theirs before), and b's window again, since a gone line says b was seen gone and it
// is there. In every crash state w's window is on stable storage before w1 leaves the recording
// tree, no gone line is read as a window, and the recovery passes lose nothing.
TEST_F(CrashStateGoneLinesTest, AddedWithTheWindowOfACameraNewToTheFile) {
  std::string text = "camsweep windows 3\n";
  for (int i = 0; i < 64; ++i) {
    text += window(std::to_string(100 + i) + ".000000000", "g" + std::to_string(i % 3));
  }
  const std::string b = window("7.000000000", "b");
  text += b + testsupport::windowsLine("gone 1000.000000000 " + top + "/record/b");
  writeFile(top + "/state/windows", text);
  snapshot();
  auto calls = tracedPasses({});
  const V before = testsupport::lines(text), after = linesAfter();
  ASSERT_EQ(after.size(), before.size() + 5) << readFile(top + "/" + windows);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin())) << "only added to";
  EXPECT_EQ(after[before.size()] + "\n", testsupport::windowsLine(wWindow()));
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(goneLineOf(after[before.size() + 1 + i], "g" + std::to_string(i)));
  EXPECT_EQ(after.back() + "\n", b) << "b's window stated again";
  checkAll(calls, 200);
}

// Written anew: the 70 folders seen gone long ago (their gone lines from 1970) are left out, y,
// seen gone ten minutes ago, keeps its window and gone line, g, gone, has its gone line from now,
// and b, there, has none. In every crash state the file is the old one or the new one, w's window
// is on stable storage before w1 leaves the recording tree, and the recovery passes lose nothing.
TEST_F(CrashStateGoneLinesTest, WrittenAnewWithoutTheFoldersGoneLong) {
  std::string text = "camsweep windows 3\n";
  for (int i = 0; i < 70; ++i) {
    const std::string cam = "o" + std::to_string(i);
    text += window("5.000000000", cam) +
            testsupport::windowsLine("gone 1000.000000000 " + top + "/record/" + cam);
  }
  const std::string y = window("8.000000000", "y");
  const std::string yGone = testsupport::windowsLine("gone " + std::to_string(time(nullptr) - 600) +
                                                     ".000000000 " + top + "/record/y");
  const std::string b = window("7.000000000", "b"), g = window("9.000000000", "g");
  text += y + yGone + b + testsupport::windowsLine("gone 1000.000000000 " + top + "/record/b") + g;
  writeFile(top + "/state/windows", text);
  snapshot();
  auto calls = tracedPasses({});
  const V after = linesAfter();
  ASSERT_EQ(after.size(), 7u) << readFile(top + "/" + windows);
  EXPECT_EQ(after[0], "camsweep windows 3");
  EXPECT_EQ(after[1] + "\n", b);
  EXPECT_EQ(after[2] + "\n", g);
  EXPECT_TRUE(goneLineOf(after[3], "g")) << after[3];
  EXPECT_EQ(after[4] + "\n", testsupport::windowsLine(wWindow()));
  EXPECT_EQ(after[5] + "\n", y);
  EXPECT_EQ(after[6] + "\n", yGone);
  checkAll(calls, 200);
}

}  // namespace
}  // namespace camsweep
