/*
 * Checks the path functions against tables of inputs and wanted results. The rows share one
 * assertion in a loop, so the failure message carries the row's input, and EXPECT lets the later
 * rows run after a failure. Paths are only text here: no row needs a file to exist.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace camsweep {
namespace {

struct PathCase {
  const char* in;
  const char* want;
};

TEST(CleanPath, Table) {
  // A ".." takes only a real element before it: in "x/../../y/./z/.." the first takes x, the
  // second finds nothing and stays, and the last takes z, which leaves "../y".
  const PathCase cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"a/../..", ".."},
      {"/../a", "/a"},
      {"./a/./b/", "a/b"},
      {"a/b/..", "a"},
      {"../../x", "../../x"},
      {"abc", "abc"},
      {".", "."},
      {"./", "."},
      {"/..", "/"},
      {"a/b/../../..", ".."},
      {"a//", "a"},
      {"...", "..."},
      {".a/..b/.c", ".a/..b/.c"},
      {"a/./../b", "b"},
      {"../a/..", ".."},
      {"/a/../../b", "/b"},
      {"x/../../y/./z/..", "../y"},
      {"//", "/"},
      {"a/b/c/../../d", "a/d"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << "clean(\"" << c.in << "\")";
}

// Two empty parts give "", not the "." of cleanPath, and a rooted second part does not replace the
// first: "a/" and "/b" make "a/b".
TEST(JoinPath, Table) {
  const struct {
    const char* a;
    const char* b;
    const char* want;
  } cases[] = {
      {"a", "b", "a/b"},
      {"", "", ""},
      {"a", "", "a"},
      {"", "b", "b"},
      {"/", "x", "/x"},
      {".", "door", "door"},
      {"./rec", "door", "rec/door"},
      {"a/", "/b", "a/b"},
      {"/srv/record/", "t1.jpg", "/srv/record/t1.jpg"},
      {"..", "x", "../x"},
      {"a", "..", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joinPath(c.a, c.b), c.want) << "join(\"" << c.a << "\", \"" << c.b << "\")";
  }
}

// A trailing slash counts differently in the two: for "a/b/" the base is "b", but the directory is
// "a/b", as only the empty text after the last slash is dropped.
TEST(BaseAndDir, Table) {
  const struct {
    const char* in;
    const char* base;
    const char* dir;
  } cases[] = {
      {"", ".", "."},
      {"/", "/", "/"},
      {"a", "a", "."},
      {"/a", "a", "/"},
      {"/a/b", "b", "/a"},
      {"rec/door/t1.jpg", "t1.jpg", "rec/door"},
      {"a/b/", "b", "a/b"},
      {"//", "/", "/"},
      {"/srv/movement/door/t1.jpg", "t1.jpg", "/srv/movement/door"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(baseName(c.in), c.base) << "base(\"" << c.in << "\")";
    EXPECT_EQ(dirName(c.in), c.dir) << "dir(\"" << c.in << "\")";
  }
}

// Cleaning comes before comparing: "record/../record/a" is read as "record/a", which is below
// "record".
TEST(IsWithin, AsCleanedText) {
  const struct {
    const char* path;
    const char* dir;
    bool want;
  } cases[] = {
      {"/srv/cams/movement-front/c0.jpg", "/srv/cams", true},
      {"/srv/cams", "/srv/cams/", true},
      {"/srv/movement/door/t1.jpg", "/srv/record", false},
      {"/srv/recordings/x", "/srv/record", false},  // a longer name is not below
      {"/srv//record/./a", "/srv/record", true},
      {"/x", "/", true},
      {"movement-front/c0.jpg", ".", true},
      {"../movement/c0.jpg", ".", false},
      {"movement/door/t1.jpg", "record", false},
      {"record/../record/a", "record", true},
      {"/srv/record/a", "record", false},
      {"record/a", "/srv/record", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isWithin(c.path, c.dir), c.want) << c.path << " in " << c.dir;
  }
}

// Control bytes in names are escaped, so that a name can neither split nor forge a line;
// everything else, bytes that are not UTF-8 included, stays as it is.
TEST(EscapeControls, ControlBytesOnly) {
  const struct {
    // Strings that know their length, since a char pointer would end the row with the zero byte
    // after "nul" instead of at its 5 bytes.
    std::string in, want;
  } cases[] = {
      {"record/cam/t1.jpg", "record/cam/t1.jpg"},
      {"1\npanic: forged.jpg", "1\\npanic: forged.jpg"},
      {"tab\there", "tab\\there"},
      {"cr\r", "cr\\r"},
      {"back\\slash", "back\\\\slash"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"\xff\xfe caf\xc3\xa9 ~", "\xff\xfe caf\xc3\xa9 ~"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeControls(c.in), c.want) << c.in;
    EXPECT_EQ(unescapeControls(c.want), c.in) << c.want;
  }
  // Only the form that escapeControls writes reads back.
  for (const char* bad : {"a\\q", "a\\", "\\x41", "\\x0a", "\\x1", "\\x1B", "a\nb"}) {
    // \x41 is a plain A and \x0a has the shorter \n; \x1 lacks a digit and \x1B has an upper-case
    // one.
    EXPECT_FALSE(unescapeControls(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace camsweep
