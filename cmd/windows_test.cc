// Windows that outlive a pass, end to end: with CAMSWEEP_WINDOWS set, a chunk dated less than
// 180 s after a movement that an earlier pass found is saved, however the passes fall; the file
// that keeps them never makes a pass save or delete anything it cannot read.
#include <gtest/gtest.h>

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
  PassResult pass(bool keepWindows, const std::string& moving = "") {
    V env = {"PATH=" + tools, "MOVING=" + moving};
    if (keepWindows) env.push_back("CAMSWEEP_WINDOWS=" + file);
    return testsupport::runPass({"record"}, env, t.path);
  }
  TempDir t;
  std::string tools, file;
};

// Chunks arrive one at a time and a pass follows each, as the service runs them: the window of
// c02's movement saves every chunk dated less than 180 s after it when the windows are kept,
// and only c02 itself when every pass starts afresh.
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
      EXPECT_EQ(readFile(file), "camsweep windows 1\n1002.000000000 cam\n");
    } else {
      EXPECT_EQ(moved, (V{"c02.jpg"}));
      EXPECT_FALSE(exists(file));
    }
    EXPECT_EQ(listTree(t / "record/cam"), (V{"c12.jpg", "c13.jpg"}));
  }
}

// A file that does not parse, or that holds a time later than the present, fails the pass
// before anything is logged, moved or deleted; so does one that cannot be read.
TEST_F(WindowsTest, AFileThatCannotBeReadChangesNothing) {
  const struct {
    const char* name;
    std::string content;  // "" with a folder in its place
    std::string report;
  } cases[] = {
      {"damaged", "camsweep windows 1\n12", "line 2: no newline at its end"},
      {"from the future", "camsweep windows 1\n99999999999.000000000 cam\n",
       "line 2: a time later than the present"},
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
}

// The movement is on stable storage before its chunk is moved: where it cannot be written,
// the pass fails and the chunk stays. Camera folders that are gone drop out of the file.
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
  EXPECT_EQ(readFile(file), "camsweep windows 1\n1001.000000000 cam\n");
  EXPECT_EQ(listTree(t / "movement/cam"), (V{"c1.jpg", "c2.jpg"}));
}

}  // namespace
}  // namespace camsweep
