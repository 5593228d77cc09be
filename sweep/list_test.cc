/*
 * Checks folder listings against real temporary folders, and stemOf against plain strings. The
 * tests go through lsd for directories and lsf for everything else, comparing whole paths, their
 * order and the exact error text. One test changes the working directory of the whole process and
 * leaves it at "/", so the tests here build their paths from a TempDir's own.
 */
#include "sweep/list.h"
#include "sweep/seams.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sweep/sweep.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using testsupport::TempDir;
using testsupport::writeFile;
using V = std::vector<std::string>;

// A camera-like folder with one of every kind of entry.
struct Tree {
  TempDir t;
  Tree() {
    testsupport::makeDirs(t / "root/b-cam");
    testsupport::makeDirs(t / "root/.hidden-cam");
    testsupport::makeDirs(t / "root/A-cam");
    writeFile(t / "root/z.jpg", "x");
    writeFile(t / "root/.dot.jpg", "x");
    writeFile(t / "root/\xc3\xa9.jpg", "x");
    EXPECT_EQ(symlink((t / "root/b-cam").c_str(), (t / "root/link-to-dir").c_str()), 0);
    EXPECT_EQ(symlink((t / "root/z.jpg").c_str(), (t / "root/link-to-file").c_str()), 0);
    EXPECT_EQ(symlink((t / "nowhere").c_str(), (t / "root/dangling").c_str()), 0);
    // Listing must neither open nor wait on this pipe, which has no writer.
    mkfifo((t / "root/pipe").c_str(), 0644);
  }
};

TEST(Ls, DirectoriesAndEverythingElseSortedByBytes) {
  Tree tree;
  std::string r = tree.t / "root";
  auto dirs = lsd(r);
  ASSERT_TRUE(dirs.has_value()) << dirs.error().text;
  // By bytes '.' (0x2e) comes before 'A' (0x41), and 'A' before 'b' (0x62), whatever the locale.
  EXPECT_EQ(*dirs, (V{r + "/.hidden-cam", r + "/A-cam", r + "/b-cam"}));
  auto files = lsf(r);
  ASSERT_TRUE(files.has_value()) << files.error().text;
  // link-to-dir is here because links aren't followed, and dangling because its target is never
  // needed. The last name starts with byte 0xc3, which sorts after 'z' (0x7a) only if bytes
  // compare as unsigned.
  EXPECT_EQ(*files, (V{r + "/.dot.jpg", r + "/dangling", r + "/link-to-dir", r + "/link-to-file",
                       r + "/pipe", r + "/z.jpg", r + "/\xc3\xa9.jpg"}));
}

TEST(Ls, PathsAreJoinedAndCleaned) {
  Tree tree;
  ASSERT_EQ(chdir(tree.t.path.c_str()), 0);
  const struct {
    std::string d;
    std::string first;
  } cases[] = {
      {"./root", "root/.hidden-cam"},
      {"root/", "root/.hidden-cam"},
      {"root//./", "root/.hidden-cam"},
      {"root/A-cam/..", "root/.hidden-cam"},
      {tree.t.path + "//root", tree.t.path + "/root/.hidden-cam"},
  };
  for (const auto& c : cases) {
    auto dirs = lsd(c.d);
    ASSERT_TRUE(dirs.has_value()) << c.d << ": " << dirs.error().text;
    ASSERT_FALSE(dirs->empty());
    EXPECT_EQ(dirs->front(), c.first) << c.d;
  }
  ASSERT_EQ(chdir((tree.t / "root").c_str()), 0);
  auto dot = lsd(".");
  ASSERT_TRUE(dot.has_value());
  EXPECT_EQ(*dot, (V{".hidden-cam", "A-cam", "b-cam"}));
  ASSERT_EQ(chdir("/"), 0);
  auto top = lsd("/");
  ASSERT_TRUE(top.has_value());
  // The root already ends in a slash, so joining must not add a second and give "//tmp".
  EXPECT_NE(std::find(top->begin(), top->end(), "/tmp"), top->end());
}

TEST(Ls, Errors) {
  TempDir t;
  writeFile(t / "file", "x");
  const struct {
    std::string d;
    // A plain file opens and fails only when read as a folder, hence "readdirent"; a path beneath
    // it fails at the open.
    std::string error;
  } cases[] = {
      {t / "missing", "open " + (t / "missing") + ": no such file or directory"},
      {t / "file", "readdirent " + (t / "file") + ": not a directory"},
      {t / "file/below", "open " + (t / "file/below") + ": not a directory"},
  };
  for (const auto& c : cases) {
    auto r = lsf(c.d);
    ASSERT_FALSE(r.has_value()) << c.d;
    EXPECT_EQ(r.error().text, c.error);
  }
}

TEST(Ls, ManyEntries) {
  TempDir t;
  const int n = 5000;
  // Created from the highest number down, so that creation order cannot pass for sorted order.
  for (int i = n - 1; i >= 0; --i) {
    writeFile(t / ("c" + std::to_string(i)), "");
  }
  auto r = lsf(t.path);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), static_cast<size_t>(n));
  EXPECT_TRUE(std::is_sorted(r->begin(), r->end()));
  EXPECT_EQ(r->front(), t / "c0");
}

TEST(StemOf, UpToTheFirstDot) {
  EXPECT_EQ(stemOf("t3.jpg"), "t3");
  EXPECT_EQ(stemOf("t3.tar.gz"), "t3");
  EXPECT_EQ(stemOf("t3"), "t3");
  // A leading dot is the first dot, which leaves an empty stem.
  EXPECT_EQ(stemOf(".dot.jpg"), "");
}

}  // namespace
}  // namespace camsweep
