// Faults and hostile input, end to end: each fails with a clear report and loses nothing, or
// is handled like any other chunk.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "testsupport/e2e.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using namespace e2e;

// Stand-ins that check they were handed existing files: identify fails on a path that does
// not name a file, compare prints nothing then. Every pair shows movement unless COUNT says
// otherwise. HOOK, when set, is run by compare after it has answered.
const char* kIdentify =
    R"(if [ -f "$1" ]; then echo "$1 PNG 30x30 30x30+0+0 8-bit"; else echo "no file $1"; exit 1; fi)";
const char* kCompare = R"(if [ -f "$5" ] && [ -f "$6" ]; then printf '%s' "${COUNT:-99}" >&2; fi
if [ -n "$HOOK" ]; then /bin/sh -c "$HOOK" >/dev/null 2>&1; fi
exit 1)";

class FaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools = t / "bin";
    writeScript(tools, "identify", kIdentify);
    writeScript(tools, "compare", kCompare);
  }
  void chunk(const std::string& rel, const std::string& data = "") {
    writeFile(t / ("record/" + rel), data.empty() ? "chunk " + rel : data);
  }
  PassResult pass(const std::string& root = "record", V env = {}, const std::string& cwd = "") {
    env.push_back("PATH=" + tools);
    return testsupport::runPass({root}, env, cwd.empty() ? t.path : cwd);
  }
  TempDir t;
  std::string tools;
};

TEST_F(FaultsTest, AFullMovementTreeFailsTheMoveAndKeepsTheChunk) {
  if (!testsupport::isRoot()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  testsupport::makeDirs(t / "movement");
  if (!testsupport::enterPrivateMounts()) GTEST_SKIP() << "no private mount namespace here";
  if (mount("tmpfs", (t / "movement").c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount tmpfs here: " << std::strerror(errno);
  }
  std::string big(512 * 1024, 'x');
  chunk("cam/t1.mp4", big);
  chunk("cam/t2.mp4");
  chunk("cam/t3.mp4");
  PassResult got = pass();
  umount2((t / "movement").c_str(), MNT_DETACH);
  EXPECT_EQ(got.proc.exitCode, 2);
  EXPECT_EQ(got.messages, (V{"moving record/cam/t1.mp4 to movement/cam/t1.mp4"}));
  EXPECT_EQ(got.report, "write movement/cam/t1.mp4: no space left on device");
  EXPECT_EQ(readFile(t / "record/cam/t1.mp4"), big);
}

TEST_F(FaultsTest, ThingsThatVanishDuringThePass) {
  const struct {
    const char* name;
    const char* hook;
    V messages;
    const char* report;
  } cases[] = {
      {"a later camera folder",
       "/bin/rm -rf record/cam2",
       {"moving record/cam1/t1.jpg to movement/cam1/t1.jpg",
        "moving record/cam1/t2.jpg to movement/cam1/t2.jpg"},
       "open record/cam2: no such file or directory"},
      {"the successor, before its turn",
       "/bin/rm -f record/cam1/t2.jpg",
       {"moving record/cam1/t1.jpg to movement/cam1/t1.jpg"},
       "stat record/cam1/t2.jpg: no such file or directory"},
      {"the chunk being moved",
       "/bin/rm -f record/cam1/t1.jpg",
       {"moving record/cam1/t1.jpg to movement/cam1/t1.jpg"},
       "open record/cam1/t1.jpg: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::removeTree(t / "record");
    testsupport::removeTree(t / "movement");
    for (const char* n :
         {"cam1/t1.jpg", "cam1/t2.jpg", "cam1/t3.jpg", "cam1/t4.jpg", "cam2/t1.jpg"}) {
      chunk(n);
    }
    // The hook runs once, at the first compare.
    std::string hook = std::string(c.hook) + "; /bin/rm -f " + tools + "/hook-once";
    writeFile(tools + "/hook-once", "");
    PassResult got = pass("record", {"HOOK=[ -f " + tools + "/hook-once ] && { " + hook + "; }"});
    EXPECT_EQ(got.proc.exitCode, 2) << got.proc.err;
    EXPECT_EQ(got.messages, c.messages);
    EXPECT_EQ(got.report, c.report);
  }
}

TEST_F(FaultsTest, HostileNamesAreChunksLikeAnyOther) {
  const std::string longName = "n" + std::string(250, 'y') + ".jpg";  // 255 bytes
  const V names = {"a b.jpg",   "a\nb.jpg",      "\xff\xfe.jpg", "-x.jpg",  "@list.jpg",
                   "png:x.jpg", "tab\there.jpg", longName,       "zzy.jpg", "zzz.jpg"};
  for (const auto& n : names) chunk("cam/" + n);
  // Control bytes in a name are escaped in the log, so every line stays one line.
  auto got = testsupport::runProcess({CAMSWEEP_BIN, "record"}, {"PATH=" + tools}, t.path);
  EXPECT_EQ(got.exitCode, 0) << got.err;
  for (const char* line : {" moving record/cam/a\\nb.jpg to movement/cam/a\\nb.jpg\n",
                           " moving record/cam/tab\\there.jpg to movement/cam/tab\\there.jpg\n"}) {
    EXPECT_NE(got.err.find(line), std::string::npos) << got.err;
  }
  EXPECT_EQ(testsupport::lines(got.err).size(), names.size() - 2) << got.err;
  // All but the last two in byte order (the newest, "\xff\xfe.jpg", and its predecessor) are
  // moved, byte for byte.
  V sorted;
  for (const auto& n : names) sorted.push_back("cam/" + n);
  std::sort(sorted.begin(), sorted.end());
  V want(sorted.begin(), sorted.end() - 2);
  EXPECT_EQ(listTree(t / "movement"), want);
  for (const auto& rel : want) EXPECT_EQ(readFile(t / ("movement/" + rel)), "chunk " + rel);
  EXPECT_EQ(listTree(t / "record"), V(sorted.end() - 2, sorted.end()));
}

// A tool's words repeat a chunk's name as it is: a name that holds line ends cannot put a line
// of its own making in the report, whichever tool repeats it. Each line of the tools' output is
// part of the report's first line (or of compare's), escaped as the name is.
TEST_F(FaultsTest, AToolRepeatingANameForgesNoLine) {
  const std::string forged = "camsweep-loop: FORGED warning line";
  const std::string shown = "./record/cam/a\\n" + forged + "\\n.jpg";
  const struct {
    const char* name;
    std::string identify, compare, report;
    std::string line;  // another line of the report
  } cases[] = {
      {"identify fails",
       "echo \"identify: insufficient image data in file \\`$1'\"\n"
       "echo \"identify: corrupt image \\`$1'\"\nexit 1",
       kCompare,
       "failed to identify " + shown.substr(2) + ": (exit status 1) identify: insufficient " +
           "image data in file `" + shown + "'\\nidentify: corrupt image `" + shown + "'",
       "chunk:     record/cam/a\\n" + forged + "\\n.jpg"},
      {"identify prints no size", "echo \"$1 JPEG\"", kCompare,
       "failed to identify " + shown.substr(2) + ": no size in the output \"" + shown +
           " JPEG\\n\"",
       "chunk:     record/cam/a\\n" + forged + "\\n.jpg"},
      {"compare prints no count", kIdentify,
       "echo \"compare: improper image header \\`$5'\" >&2\nexit 2", "number has no digits",
       "compare:   \"compare: improper image header `" + shown + "'\\n\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::removeTree(t / "record");
    chunk("cam/a\n" + forged + "\n.jpg", "BAD");
    chunk("cam/t1.jpg");
    chunk("cam/t2.jpg");  // the newest, whose stem no other name holds
    writeScript(tools, "identify", c.identify);
    writeScript(tools, "compare", c.compare);
    PassResult got = pass();
    EXPECT_EQ(got.proc.exitCode, 2) << got.proc.err;
    EXPECT_EQ(got.report, c.report);
    const V lines = testsupport::lines(got.proc.err);
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << got.proc.err;
    for (const std::string& line : lines) EXPECT_FALSE(line.starts_with(forged)) << got.proc.err;
  }
}

TEST_F(FaultsTest, RootDotWithCameraNamesThatLookLikeOptionsOrFormats) {
  // Seen from inside the root, paths begin with the camera's name.
  for (const char* n : {"-cam/t1.jpg", "-cam/t2.jpg", "-cam/t3.jpg"}) chunk(n);
  PassResult got = pass(".", {"COUNT=0"}, t / "record");
  EXPECT_EQ(got.proc.exitCode, 0) << got.proc.err;
  EXPECT_EQ(got.messages, (V{"deleting -cam/t1.jpg"}));
}

TEST_F(FaultsTest, DeepPaths) {
  std::string deep = "record";
  for (int i = 0; i < 60; ++i) deep += "/level-" + std::to_string(i);
  for (const char* n : {"/cam/t1.jpg", "/cam/t2.jpg", "/cam/t3.jpg"}) {
    writeFile(t / (deep + n), "x");
  }
  PassResult got = pass(deep);
  EXPECT_EQ(got.proc.exitCode, 0) << got.proc.err;
  std::string dst = deep;
  dst.replace(0, 6, "movement");
  EXPECT_EQ(got.messages, (V{"moving " + deep + "/cam/t1.jpg to " + dst + "/cam/t1.jpg"}));
  EXPECT_TRUE(exists(t / (dst + "/cam/t1.jpg")));
}

}  // namespace
}  // namespace camsweep
