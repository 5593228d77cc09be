/*
 * Runs removePath on real entries in a temporary folder, first on ones that it can remove and then
 * on ones that it cannot, and checks both the result and what is left on disk.
 */
#include "base/remove.h"
#include "base/seams.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using testsupport::exists;
using testsupport::TempDir;
using testsupport::writeFile;

TEST(RemovePath, RemovesFilesEmptyDirsAndLinksNotTheirTargets) {
  TempDir t;
  writeFile(t / "file", "x");
  writeFile(t / "target", "kept");
  ASSERT_EQ(symlink((t / "target").c_str(), (t / "link").c_str()), 0);
  ASSERT_EQ(mkdir((t / "empty").c_str(), 0755), 0);
  for (const char* name : {"file", "link", "empty"}) {
    EXPECT_TRUE(removePath(t / name).has_value()) << name;
    EXPECT_FALSE(exists(t / name)) << name;
  }
  EXPECT_EQ(testsupport::readFile(t / "target"), "kept");
}

TEST(RemovePath, ReportsTheRealReason) {
  TempDir t;
  writeFile(t / "full/inner", "x");
  writeFile(t / "plain", "x");
  // For "full" the unlinking fails on a directory, so the directory removal's own reason is
  // reported; for "plain/below" both attempts fail with ENOTDIR, and the unlinking's reason
  // stands.
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {t / "missing", "no such file or directory"},
      {t / "full", "directory not empty"},
      {t / "plain/below", "not a directory"},
  };
  for (const auto& c : cases) {
    auto r = removePath(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().text, "remove " + c.path + ": " + c.reason);
  }
  EXPECT_TRUE(exists(t / "full/inner"));
}

}  // namespace
}  // namespace camsweep
