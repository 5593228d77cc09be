// The windows file shared by hosts whose caches lag behind each other's writes: a FUSE client
// keeps a file's size for a second after another host appended to it (base/fresh.h), which the
// tests' view of the caches stands in for (setCachedView). A host that holds the file's lock
// reads every line written before, and two hosts making the file at once leave one version line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "base/seams.h"
#include "sweep/record.h"
#include "sweep/windows.h"
#include "sweep/windowsseams.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using testsupport::readFile;
using testsupport::windowsLine;

bool never(std::string_view) {
  return false;
}

off_t sizeOf(const std::string& file) {
  struct stat st {};
  (void)::stat(file.c_str(), &st);
  return st.st_size;
}

class WindowsHostsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    setCachedView({});
    setFilledView({});
  }
  // What this host's caches hold of every file from now on: `size` bytes.
  static void cachesHold(off_t size) {
    setCachedView([size](int, bool direct) { return direct ? -1 : size; });
  }
  testsupport::TempDir t;
  std::string file = t / "windows";
  CancelToken ctx = unboundToken();
};

// Host a adds a window after host b has read the file, and b's caches still hold the file as b
// read it: b reads a's window once it holds the lock, when it reads on and when it adds a line.
TEST_F(WindowsHostsTest, ALineJustAddedElsewhereIsRead) {
  auto a = openWindows(ctx, file, "/srv/record");
  ASSERT_TRUE(a) << a.error().text;
  ASSERT_TRUE(keepWindow(ctx, *a, "door", Instant{.sec = 100, .nsec = 0}, never));
  auto b = openWindows(ctx, file, "/srv/record");
  ASSERT_TRUE(b) << b.error().text;
  cachesHold(sizeOf(file));
  ASSERT_TRUE(keepWindow(ctx, *a, "gate", Instant{.sec = 200, .nsec = 0}, never));
  ASSERT_TRUE(refreshWindows(ctx, *b));
  EXPECT_EQ(windowOf(*b, "gate"), (Instant{.sec = 200, .nsec = 0}));
  // Its own line goes after a's, and a reads both.
  cachesHold(sizeOf(file));
  ASSERT_TRUE(keepWindow(ctx, *a, "yard", Instant{.sec = 300, .nsec = 0}, never));
  ASSERT_TRUE(keepWindow(ctx, *b, "door", Instant{.sec = 400, .nsec = 0}, never));
  EXPECT_EQ(windowOf(*b, "yard"), (Instant{.sec = 300, .nsec = 0}));
  setCachedView({});
  EXPECT_EQ(readFile(file), "camsweep windows 3\n" + windowsLine("100.000000000 /srv/record/door") +
                                windowsLine("200.000000000 /srv/record/gate") +
                                windowsLine("300.000000000 /srv/record/yard") +
                                windowsLine("400.000000000 /srv/record/door"));
  ASSERT_TRUE(refreshWindows(ctx, *a));
  EXPECT_EQ(windowOf(*a, "door"), (Instant{.sec = 400, .nsec = 0}));
  EXPECT_EQ(a->text.skipped, 0u);
}

// Host b's kernel hands out NUL bytes in place of the lines that host a added since b last read
// the file (its page of the file as b read it, zeros past its end), for b's next few reads: b
// reads a's lines once its reads hold the file's bytes, never taking them for a line cut short,
// which it would take off the file as it adds its own.
TEST_F(WindowsHostsTest, NulBytesInPlaceOfAnotherHostsLinesAreReadAgain) {
  auto a = openWindows(ctx, file, "/srv/record");
  ASSERT_TRUE(a) << a.error().text;
  ASSERT_TRUE(keepWindow(ctx, *a, "door", Instant{.sec = 100, .nsec = 0}, never));
  auto b = openWindows(ctx, file, "/srv/record");
  ASSERT_TRUE(b) << b.error().text;
  // b's reads from now on: the first three hold NUL bytes past what b read before.
  auto fillPast = [](off_t seen) {
    auto reads = std::make_shared<int>(0);
    setFilledView([seen, reads](int) { return (*reads)++ < 3 ? seen : off_t{-1}; });
  };
  off_t seen = sizeOf(file);
  ASSERT_TRUE(keepWindow(ctx, *a, "gate", Instant{.sec = 200, .nsec = 0}, never));
  fillPast(seen);
  ASSERT_TRUE(keepWindow(ctx, *b, "yard", Instant{.sec = 300, .nsec = 0}, never));
  setFilledView({});
  EXPECT_EQ(windowOf(*b, "gate"), (Instant{.sec = 200, .nsec = 0}));
  seen = sizeOf(file);
  ASSERT_TRUE(keepWindow(ctx, *a, "lane", Instant{.sec = 400, .nsec = 0}, never));
  fillPast(seen);
  ASSERT_TRUE(refreshWindows(ctx, *b));
  setFilledView({});
  EXPECT_EQ(windowOf(*b, "lane"), (Instant{.sec = 400, .nsec = 0}));
  EXPECT_EQ(readFile(file), "camsweep windows 3\n" + windowsLine("100.000000000 /srv/record/door") +
                                windowsLine("200.000000000 /srv/record/gate") +
                                windowsLine("300.000000000 /srv/record/yard") +
                                windowsLine("400.000000000 /srv/record/lane"));
}

// Two hosts meet no file and both add a window: the one whose caches still hold the file
// empty after the other made it writes no second version line.
TEST_F(WindowsHostsTest, TwoHostsMakingTheFileWriteOneVersionLine) {
  auto a = openWindows(ctx, file, "/srv/record");
  auto b = openWindows(ctx, file, "/srv/record");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(keepWindow(ctx, *a, "door", Instant{.sec = 100, .nsec = 0}, never));
  cachesHold(0);
  ASSERT_TRUE(keepWindow(ctx, *b, "gate", Instant{.sec = 200, .nsec = 0}, never));
  setCachedView({});
  EXPECT_EQ(readFile(file), "camsweep windows 3\n" + windowsLine("100.000000000 /srv/record/door") +
                                windowsLine("200.000000000 /srv/record/gate"));
  auto c = openWindows(ctx, file, "/srv/record");
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->text.skipped, 0u) << c->text.whySkipped;
  EXPECT_EQ(windowOf(*c, "door"), (Instant{.sec = 100, .nsec = 0}));
}

// A file whose server is out of reach (a GlusterFS mount past its network.ping-timeout says
// ENOTCONN) fails the pass, but is not taken for a file that cannot be read, which
// camsweep-loop would keep aside or go on without for an hour; a damaged one still is.
TEST_F(WindowsHostsTest, AServerOutOfReachIsNotAnUnreadableFile) {
  auto a = openWindows(ctx, file, "/srv/record");
  ASSERT_TRUE(a && keepWindow(ctx, *a, "door", Instant{.sec = 100, .nsec = 0}, never));
  for (const int err : {ENOTCONN, ETIMEDOUT, EIO}) {
    SCOPED_TRACE(err);
    setWindowsStatGate([err](int) { return err; });
    auto read = openWindows(ctx, file, "/srv/record");
    setWindowsStatGate({});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text, "read windows " + file + ": " + reasonText(err));
    const PassFailure f = failureOf(read.error(), [] {
      PassPosition at;
      at.step = PassStep::windows;
      return at;
    }());
    EXPECT_EQ(f.kind == FailureKind::windows, err == EIO) << f.text;
  }
}

}  // namespace
}  // namespace camsweep
