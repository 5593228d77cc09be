// When camsweep-loop keeps a file aside: the same failure on an unchanged file, long enough.
#include "loop/setaside.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using testsupport::TempDir;
using testsupport::writeFile;

// Kept aside only once the same failure on the same file has lasted long enough, and the file
// has not changed meanwhile: an upload still under way starts the wait again.
TEST(SetAside, WhenTheSameFailureHasLastedOnAnUnchangedFile) {
  TempDir t;
  const std::string f = t / "cam/c1.jpg";
  writeFile(f, "cut off");
  SetAsideWatch w;
  const Unreadable u{.path = f, .reason = "failed to identify"};
  EXPECT_FALSE(dueForSetAside(w, u, 0, 120));
  EXPECT_FALSE(dueForSetAside(w, u, 119, 120));
  writeFile(f, "cut off, and more");  // still being written
  EXPECT_FALSE(dueForSetAside(w, u, 130, 120));
  EXPECT_FALSE(dueForSetAside(w, u, 249, 120));
  EXPECT_FALSE(dueForSetAside(w, Unreadable{.path = f, .reason = "EOF"}, 250, 120));
  EXPECT_FALSE(dueForSetAside(w, Unreadable{.path = f, .reason = "EOF"}, 369, 120));
  EXPECT_TRUE(dueForSetAside(w, Unreadable{.path = f, .reason = "EOF"}, 370, 120));
  writeFile(t / "cam/c2.jpg", "");
  EXPECT_FALSE(isNewestChunk(f));
  EXPECT_TRUE(isNewestChunk(t / "cam/c2.jpg"));
}

}  // namespace
}  // namespace camsweep
