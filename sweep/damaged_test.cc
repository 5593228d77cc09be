// The judgement of an upload by its status: what is sparse, what is too large, and what a file
// system's inline or compressed small files must not be taken for.
#include "sweep/damaged.h"

#include <gtest/gtest.h>

#include <string>

#include "sweep/sweep.h"

namespace camsweep {
namespace {

constexpr off_t kMiB = off_t{1} << 20;
constexpr off_t kGiB = off_t{1} << 30;

struct stat statOf(mode_t mode, off_t size, off_t onDisk) {
  struct stat st {};
  st.st_mode = mode;
  st.st_size = size;
  // Sizes on disk in the table are multiples of 512, so this division loses nothing and the reason
  // text shows the same number again: 24576 becomes 48 blocks and is reported as 24576.
  st.st_blocks = static_cast<blkcnt_t>(onDisk / 512);
  return st;
}

// Each row goes through damagedUpload for the bare reason and then judgedWhole for the error built
// from it, so the two cannot drift apart. Rows come in pairs around each limit: at the bound and
// one byte above it, an eighth on disk and one block less, the sparse floor and one byte below.
TEST(Damaged, JudgedByStatus) {
  const struct {
    const char* name;
    struct stat st;
    off_t largest;
    std::string why;  // "": not damaged
  } cases[] = {
      {"a small image truncated to 20 GiB", statOf(S_IFREG, 20 * kGiB, 24576), 0,
       "sparse: 24576 bytes on disk for 21474836480"},
      {"the same with a bound: its size is the first thing wrong",
       statOf(S_IFREG, 20 * kGiB, 24576), kGiB, "larger than the largest chunk (1073741824 bytes)"},
      {"a whole file above the bound", statOf(S_IFREG, kGiB + 1, kGiB + 4096), kGiB,
       "larger than the largest chunk (1073741824 bytes)"},
      {"a whole file at the bound", statOf(S_IFREG, kGiB, kGiB), kGiB, ""},
      {"no bound: any whole file", statOf(S_IFREG, 64 * kGiB, 64 * kGiB), 0, ""},
      {"just under an eighth on disk", statOf(S_IFREG, 64 * kMiB, 8 * kMiB - 512), 0,
       "sparse: 8388096 bytes on disk for 67108864"},
      {"an eighth on disk", statOf(S_IFREG, 64 * kMiB, 8 * kMiB), 0, ""},
      {"a normal still", statOf(S_IFREG, 2 * kMiB, 2 * kMiB + 4096), kGiB, ""},
      {"a small file kept inline: nothing on disk", statOf(S_IFREG, 60, 0), kGiB, ""},
      {"a compressed file below the floor", statOf(S_IFREG, kSparseFrom - 1, 4096), kGiB, ""},
      {"a sparse file at the floor", statOf(S_IFREG, kSparseFrom, 4096), kGiB,
       "sparse: 4096 bytes on disk for 16777216"},
      {"a folder, whatever its size", statOf(S_IFDIR, 20 * kGiB, 0), kGiB, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto why = damagedUpload(c.st, c.largest);
    EXPECT_EQ(why.value_or(""), c.why);
    // The newline in the name tells the two uses of the path apart: the error's text must carry it
    // escaped, its path field unchanged, so that it still names the file.
    const Status judged = judgedWhole(c.st, c.largest, "/r/cam/a\n.png");
    EXPECT_EQ(judged.has_value(), c.why.empty());
    if (!judged) {
      EXPECT_EQ(judged.error().text, "read /r/cam/a\\n.png: " + c.why);
      EXPECT_EQ(judged.error().path, "/r/cam/a\n.png");
      EXPECT_TRUE(isDamaged(judged.error()));
    }
    // Even the rows that are damaged must pass here, since a negative bound switches off the
    // sparse check too, not just the size check.
    EXPECT_TRUE(judgedWhole(c.st, -1, "/r/cam/a.png").has_value())
        << "not judged without the opt-in";
  }
}

TEST(Damaged, TheOptInIsABound) {
  const struct {
    const char* value;
    // -1 is taken as the result for an empty value, so refusal needs a number of its own.
    off_t largest;  // -2: refused
  } cases[] = {{"", -1}, {"0", 0}, {"1073741824", kGiB}, {"-1", -2}, {"1G", -2}, {"x", -2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_EQ(::setenv(kLargestVariable, c.value, 1), 0);
    auto o = passOptions("/nonexistent/record");
    ASSERT_EQ(o.has_value(), c.largest != -2);
    if (o) {
      EXPECT_EQ(o->largest, c.largest);
    } else {
      EXPECT_EQ(o.error().text,
                std::string("CAMSWEEP_LARGEST: not a number of bytes: \"") + c.value + "\"");
    }
  }
  // The environment belongs to the whole process: left set, the last value, "x", would make
  // passOptions fail in later tests.
  ASSERT_EQ(::unsetenv(kLargestVariable), 0);
}

}  // namespace
}  // namespace camsweep
