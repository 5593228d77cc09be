// Tests run ahead (CAMSWEEP_AHEAD) over folders replaced between the passes of one process: the
// passes that follow one another keep the root, each camera folder and its window only while
// the name still leads to the folder they hold.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "cmd/ahead_fixture.h"
#include "testsupport/e2e.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

// A camera folder, or the root, replaced between the passes of one process is swept by its
// name: the pass under way ends its walk in the folder it opened, and the next opens the new
// one. Here the folder is renamed away, and another put in its place, while c01's test runs.
TEST_F(AheadTest, AFolderReplacedBetweenPassesIsOpenedAgain) {
  struct Case {
    std::string replaced, away, oldCamera;
  };
  for (const Case& c :
       {Case{"record/cam", "away1", "away1"}, Case{"record", "away2", "away2/cam"}}) {
    SCOPED_TRACE(c.replaced);
    reset();
    const std::string fresh = t / "fresh";
    camera("cam", 6, {});
    ASSERT_EQ(std::rename((t / c.replaced).c_str(), fresh.c_str()), 0);
    camera("cam", 6, {});
    const std::string hook = "case \"$1\" in */c01.jpg) /bin/mkdir '" + (t / (c.away + ".hooked")) +
                             "' 2>/dev/null && { /usr/bin/mv '" + (t / c.replaced) + "' '" +
                             (t / c.away) + "' && /usr/bin/mv '" + fresh + "' '" +
                             (t / c.replaced) + "'; };; esac";
    const auto log = passes({"CAMSWEEP_AHEAD=4", "HOOK=" + hook});
    EXPECT_EQ(log, (V{"deleting record/cam/c01.jpg", "deleting record/cam/c01.jpg",
                      "deleting record/cam/c02.jpg", "deleting record/cam/c03.jpg",
                      "deleting record/cam/c04.jpg"}));
    EXPECT_EQ(listTree(t / c.oldCamera),
              (V{"c02.jpg", "c03.jpg", "c04.jpg", "c05.jpg", "c06.jpg"}));
    EXPECT_EQ(listTree(t / "record/cam"), (V{"c05.jpg", "c06.jpg"}));
  }
}

// A camera folder replaced between the passes of one process has its window read again when the
// next pass holds it, though the run read it for the folder it held before: a pass by hand may
// have swept the new folder (its own lock) meanwhile, and kept a window for the name. Here,
// while c01's test runs, the folder is replaced and a window from c02's time put in the file.
TEST_F(AheadTest, AFolderReplacedBetweenPassesHasItsWindowReadAgain) {
  camera("cam", 6, {});
  ASSERT_EQ(std::rename((t / "record/cam").c_str(), (t / "fresh").c_str()), 0);
  camera("cam", 6, {});
  const std::string cam = std::filesystem::canonical(t.path).string() + "/record/cam";
  writeFile(t / "kept",
            "camsweep windows 3\n" + testsupport::windowsLine("1000020.000000000 " + cam));
  const std::string hook = "case \"$1\" in */c01.jpg) /bin/mkdir '" + (t / "hooked") +
                           "' 2>/dev/null && { /usr/bin/mv '" + (t / "record/cam") + "' '" +
                           (t / "away") + "' && /usr/bin/mv '" + (t / "fresh") + "' '" +
                           (t / "record/cam") + "' && /usr/bin/mv '" + (t / "kept") + "' '" +
                           (t / "windows") + "'; };; esac";
  const auto log = passes({"CAMSWEEP_AHEAD=4", "HOOK=" + hook});
  EXPECT_EQ(log,
            (V{"deleting record/cam/c01.jpg", "moving record/cam/c01.jpg to movement/cam/c01.jpg",
               "moving record/cam/c02.jpg to movement/cam/c02.jpg",
               "moving record/cam/c03.jpg to movement/cam/c03.jpg",
               "moving record/cam/c04.jpg to movement/cam/c04.jpg"}));
  EXPECT_EQ(listTree(t / "away"), (V{"c02.jpg", "c03.jpg", "c04.jpg", "c05.jpg", "c06.jpg"}));
}

}  // namespace
}  // namespace camsweep
