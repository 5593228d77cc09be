// The windows of camera folders that are gone: left out of a file written anew only once the
// folder has been seen gone, by this box's clock, for an hour.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/seams.h"
#include "sweep/windows.h"
#include "sweep/windowsseams.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using testsupport::TempDir;

class GoneFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::makeDirs(root + "/door");
    setWindowsClock([this] { return Instant{.sec = clock, .nsec = 0}; });
  }
  void TearDown() override { setWindowsClock({}); }

  Result<WindowsFile> open() { return openWindows(ctx, file, root); }

  // Whether the camera folder `name` is gone, as a pass looks it up.
  bool gone(std::string_view name) const {
    struct stat st;
    return lstat((root + "/" + std::string(name)).c_str(), &st) != 0 && errno == ENOENT;
  }

  Status keep(WindowsFile& f, const std::string& name, Instant t) {
    return keepWindow(ctx, f, name, t, [this](std::string_view n) { return gone(n); });
  }

  void rename(const std::string& from, const std::string& to) const {
    ASSERT_EQ(::rename((root + "/" + from).c_str(), (root + "/" + to).c_str()), 0);
  }

  TempDir t;
  std::string root = t / "record";
  std::string file = t / "windows";
  CancelToken ctx = unboundToken();
  long long clock = 1'000'000;  // the box's, by setWindowsClock
};

ino_t inodeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The camera folder door, whose window is open, is renamed away for a moment (mv door
// door.tmp; ...; mv door.tmp door) just as the file is written anew: as a camera new to the file
// is added past the bound (cameras that come and go, here 70 gone for good), or as a camera's
// lines repeated have grown it. Either is in an uploader's hands. When door is back, its window
// is there.
TEST_F(GoneFoldersTest, AFolderAwayForAMomentKeepsItsWindow) {
  struct Case {
    const char* what;
    bool repeated;  // written anew for a camera's lines repeated, else for a new camera
  };
  for (const Case c : {Case{"a camera new to the file", false}, Case{"lines repeated", true}}) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(unlink(file.c_str()) == 0 || errno == ENOENT, true);
    auto f = open();
    ASSERT_TRUE(f.has_value()) << f.error().text;
    const Instant door{.sec = 1'766'214'945, .nsec = 5};
    ASSERT_TRUE(keep(*f, "door", door));
    if (c.repeated) {
      testsupport::makeDirs(root + "/yard");
      for (int i = 0; i < 67; ++i) ASSERT_TRUE(keep(*f, "yard", Instant{.sec = i, .nsec = 0}));
    } else {
      // Made, given a window each, and removed.
      for (int i = 0; i < 70; ++i) {
        testsupport::makeDirs(root + "/gone" + std::to_string(i));
        ASSERT_TRUE(keep(*f, "gone" + std::to_string(i), Instant{.sec = i, .nsec = 0}));
      }
      for (int i = 0; i < 70; ++i) {
        ASSERT_EQ(rmdir((root + "/gone" + std::to_string(i)).c_str()), 0);
      }
    }
    const ino_t before = inodeOf(file);
    rename("door", "door.tmp");
    if (c.repeated) {
      ASSERT_TRUE(keep(*f, "yard", Instant{.sec = 100, .nsec = 0}));
    } else {
      testsupport::makeDirs(root + "/new");
      ASSERT_TRUE(keep(*f, "new", Instant{.sec = 100, .nsec = 0}));
    }
    rename("door.tmp", "door");
    if (c.repeated) {
      EXPECT_NE(inodeOf(file), before) << "the file was written anew";
    }
    auto back = open();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(windowOf(*back, "door"), door) << "door's window is lost";
    EXPECT_EQ(back->text.skipped, 0u);
  }
}

// door is renamed away at the look-ups that a camera new to the file makes past the bound, and
// at writings anew. Its window is left out only once door has been seen gone at two of them an
// hour apart by the box's clock, with none between that saw it there; a clock set back only puts
// that off. Cameras removed for good are left out an hour after they were first seen gone.
TEST_F(GoneFoldersTest, LeftOutOnceSeenGoneForAnHour) {
  auto f = open();
  ASSERT_TRUE(f.has_value()) << f.error().text;
  Instant door{.sec = 500, .nsec = 0};
  ASSERT_TRUE(keep(*f, "door", door));
  testsupport::makeDirs(root + "/yard");
  ASSERT_TRUE(keep(*f, "yard", Instant{.sec = 1, .nsec = 0}));
  for (int i = 0; i < 70; ++i) {
    testsupport::makeDirs(root + "/gone" + std::to_string(i));
    ASSERT_TRUE(keep(*f, "gone" + std::to_string(i), Instant{.sec = i, .nsec = 0}));
  }
  for (int i = 0; i < 70; ++i) ASSERT_EQ(rmdir((root + "/gone" + std::to_string(i)).c_str()), 0);
  int made = 0;
  // A camera new to the file: its first window has the folders looked up.
  auto lookUp = [&] {
    const std::string cam = "new" + std::to_string(made++);
    testsupport::makeDirs(root + "/" + cam);
    ASSERT_TRUE(keep(*f, cam, Instant{.sec = made, .nsec = 0}));
  };
  // yard's lines repeated until the file is written anew.
  auto writtenAnew = [&] {
    const ino_t before = inodeOf(file);
    for (int i = 0; i < 1000 && inodeOf(file) == before; ++i) {
      ASSERT_TRUE(keep(*f, "yard", Instant{.sec = 2 + i % 2, .nsec = 0}));
    }
    ASSERT_NE(inodeOf(file), before);
  };
  auto windowOfDoor = [&] {
    auto back = open();
    EXPECT_TRUE(back.has_value());
    EXPECT_EQ(back->text.skipped, 0u);
    return back ? windowOf(*back, "door") : std::nullopt;
  };
  const long long t0 = clock;
  struct Step {
    long long at;  // the box's clock
    bool away;     // door renamed away meanwhile
    bool anew;     // the file written anew, else a camera new to it added
    bool kept;     // door's window still there
  };
  const Step steps[] = {
      {t0, true, false, true},               // first seen gone, with the 70 removed
      {t0 + 1800, false, false, true},       // seen there: the first sighting no longer counts
      {t0 + 3600, true, false, true},        // seen gone afresh; the 70 removed are left out
      {t0 + 3600 + 3599, true, true, true},  // a second short of an hour
      {t0 + 7200, true, true, false},        // an hour: left out
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at - t0);
    clock = s.at;
    if (s.away) rename("door", "door.tmp");
    s.anew ? writtenAnew() : lookUp();
    if (s.away) rename("door.tmp", "door");
    EXPECT_EQ(windowOfDoor(), s.kept ? std::optional(door) : std::nullopt);
    if (s.at == t0 + 3600) {
      auto back = open();
      ASSERT_TRUE(back.has_value());
      EXPECT_FALSE(windowOf(*back, "gone0").has_value()) << "gone for an hour";
      EXPECT_LT(back->text.lines, 20u) << "written anew without them";
    }
  }

  // A clock set back by a day: the time since door was seen gone counts again from the first
  // look-up that sees it gone after the clock went back, never from before.
  door = Instant{.sec = 600, .nsec = 0};
  ASSERT_TRUE(keep(*f, "door", door));
  const long long t1 = clock + 100;
  const Step back[] = {
      {t1, true, true, true},                  // seen gone
      {t1 - 86400, true, true, true},          // the clock a day back: seen gone from now
      {t1 - 86400 + 3599, true, true, true},   // a second short of an hour since
      {t1 - 86400 + 3600, true, true, false},  // an hour since: left out
  };
  for (const Step& s : back) {
    SCOPED_TRACE(s.at - t1);
    clock = s.at;
    rename("door", "door.tmp");
    writtenAnew();
    rename("door.tmp", "door");
    EXPECT_EQ(windowOfDoor(), s.kept ? std::optional(door) : std::nullopt);
  }
}

}  // namespace
}  // namespace camsweep
