// Room in the running loop for a chunk that failed for lack of space, with the real camsweep:
// the movement tree on a tmpfs of 1024 pages (in the test's own mount namespace) holding 36
// saved chunks of 25 pages from 1970, 12.1 % free above a floor of 11.5 %; the camera's first
// chunk shows movement against the next and must be moved there.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "loop/loop_fixture.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using testsupport::linesWith;
using testsupport::readFile;

constexpr int kOld = 36;

class RoomLoopTest : public testsupport::LoopFixture {
 public:
  void SetUp() override {
    LoopFixture::SetUp();
    if (!testsupport::isRoot()) GTEST_SKIP() << "needs root for a tmpfs";
    testsupport::makeDirs(t / "movement");
    if (!testsupport::enterPrivateMounts()) GTEST_SKIP() << "no private mount namespace here";
  }
  void TearDown() override { umount2((t / "movement").c_str(), MNT_DETACH); }
  // A fresh tmpfs with the saved chunks, and the camera's chunks: a1.jpg as `first` makes it.
  void trees(const std::string& first) {
    umount2((t / "movement").c_str(), MNT_DETACH);
    ASSERT_EQ(mount("tmpfs", (t / "movement").c_str(), "tmpfs", 0, "size=4m"), 0)
        << std::strerror(errno);
    for (int i = 1; i <= kOld; ++i) {
      const std::string old = t / ("movement/cam/old" + std::to_string(i));
      testsupport::writeFile(old, std::string(100 * 1024, 'o'));
      testsupport::setMtime(old, 1000000 + i);
    }
    testsupport::removeTree(t / "record/cam");
    testsupport::removeTree(t / "passes");
    testsupport::makeDirs(t / "record/cam");
    ASSERT_EQ(testsupport::runProcess({"/bin/sh", "-c", first}, {}, t / "").exitCode, 0);
    chunk("cam/a2.jpg", "second", 1002);
    chunk("cam/a3.jpg", "third", 1003);
  }
  std::vector<std::string> saved() { return testsupport::listTree(t / "movement/cam"); }
};

// A chunk that cannot fit above the floor gets nothing pruned for it, at its first failure or
// any later one, with one warning; it goes the damaged upload's way, and its keep-aside, which
// cannot fit either, prunes nothing. A sparse upload is refused before its copy, and kept aside,
// its holes still holes, so that it takes no room it does not hold. A chunk that fits gets the room
// it needs pruned, the oldest first.
TEST_F(RoomLoopTest, PrunedOnlyForWhatFits) {
  const std::string a1 = t / "record/cam/a1.jpg";
  const struct {
    const char* what;
    std::string first;  // a shell command that makes record/cam/a1.jpg
    std::string largest;
    std::string warning;  // "": none
    std::string keeping;  // the keep-aside's reason; "": none tried
    bool pruned;
    bool keptAside;  // the keep-aside's copy fits: the file is moved, still holes
  } cases[] = {
      {"8 MiB on a tree of 4", "/usr/bin/head -c 8388608 /dev/zero | /usr/bin/tr '\\0' x > " + a1,
       "1G",
       "camsweep-loop: not pruning for " + a1 + ": 8388608 bytes cannot fit above the floor of " +
           (t / "movement") + " (at most ",
       ": no space left on device", false, false},
      {"2 GiB of holes", "echo x > " + a1 + " && /usr/bin/truncate -s 2G " + a1, "4G", "",
       ": sparse: ", false, true},
      {"600 KiB that fit once pruned",
       "/usr/bin/head -c 614400 /dev/zero | /usr/bin/tr '\\0' x > " + a1, "1G", "", "", true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    trees(c.first);
    testsupport::setMtime(a1, 1001);
    const std::string whole = c.pruned ? readFile(a1) : "";
    auto got = runUntil(
        {"--keep-free=11.5", "--retry=0.3", "--idle=0.05", "--set-aside-after=0.3",
         "--largest-chunk=" + c.largest},
        [&] {
          return c.pruned || c.keptAside ? testsupport::exists(t / "movement/cam/a1.jpg")
                                         : passes("cam") >= 4;
        },
        0);
    EXPECT_EQ(got.exitCode, 0) << got.err;
    const auto pruned = linesWith(got.err, " pruning " + (t / "movement/"));
    const auto warned = linesWith(got.err, "not pruning for");
    if (c.keptAside) {
      EXPECT_EQ(pruned.size(), 0u) << got.err;
      EXPECT_EQ(saved().size(), static_cast<size_t>(kOld) + 1) << got.err;
      EXPECT_EQ(testsupport::listTree(t / "record/cam").size(), 2u) << got.err;
      struct stat st {};
      ASSERT_EQ(::stat((t / "movement/cam/a1.jpg").c_str(), &st), 0);
      EXPECT_EQ(st.st_size, off_t{2} << 30);
      EXPECT_LT(st.st_blocks * 512, off_t{1} << 20) << "the holes stay holes";
    } else if (!c.pruned) {
      EXPECT_EQ(pruned.size(), 0u) << got.err;
      EXPECT_EQ(saved().size(), static_cast<size_t>(kOld)) << got.err;
      EXPECT_EQ(testsupport::listTree(t / "record/cam").size(), 3u) << "a1.jpg stays, " << got.err;
    } else {
      // 600 KiB and the floor's 11.5 % above the 12.1 % free: 7 chunks of 25 pages.
      ASSERT_EQ(pruned.size(), 7u) << got.err;
      for (size_t i = 0; i < pruned.size(); ++i) {
        EXPECT_NE(pruned[i].find("/movement/cam/old" + std::to_string(i + 1) + " (saved "),
                  std::string::npos)
            << pruned[i];
      }
      EXPECT_EQ(readFile(t / "movement/cam/a1.jpg"), whole);
      EXPECT_EQ(saved().size(), static_cast<size_t>(kOld) - 7 + 1);
    }
    if (c.warning.empty()) {
      EXPECT_EQ(warned.size(), 0u) << got.err;
    } else {
      ASSERT_EQ(warned.size(), 1u) << got.err;
      EXPECT_EQ(warned[0].rfind(c.warning, 0), 0u) << warned[0];
    }
    const auto keeping = linesWith(got.err, " keeping unreadable " + a1 + " as ");
    if (c.keeping.empty()) {
      EXPECT_EQ(keeping.size(), 0u) << got.err;
    } else {
      ASSERT_GE(keeping.size(), 1u) << got.err;
      EXPECT_NE(keeping[0].find(c.keeping), std::string::npos) << keeping[0];
    }
  }
}

}  // namespace
}  // namespace camsweep
