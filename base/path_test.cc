#include "base/path.h"

#include <gtest/gtest.h>

namespace camsweep {
namespace {

struct PathCase {
  const char* in;
  const char* want;
};

TEST(CleanPath, Table) {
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

}  // namespace
}  // namespace camsweep
