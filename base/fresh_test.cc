// A file's status and bytes as its server holds them: the reads past the page cache give what
// the file holds from any place and up to any bound, leave the descriptor as it was, and a file
// renamed over shows no link left.
#include "base/fresh.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/fd.h"
#include "base/seams.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using testsupport::writeFile;

std::string bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

TEST(ReadFreshTest, FromAnyPlaceToTheEndOrTheBound) {
  testsupport::TempDir t;
  const struct {
    size_t size;
    off_t from;
    size_t most;
  } cases[] = {
      {0, 0, SIZE_MAX},
      {1, 0, SIZE_MAX},
      {37, 5, SIZE_MAX},
      {4095, 4094, SIZE_MAX},
      {4096, 0, SIZE_MAX},
      {4096, 4096, SIZE_MAX},
      {4097, 4095, SIZE_MAX},
      {70000, 1, SIZE_MAX},
      {70000, 65537, SIZE_MAX},
      {131072, 65536, SIZE_MAX},
      {200000, 9000, 100000},
      {32, 0, 32},
      {40, 0, 32},
      {10, 20, SIZE_MAX},
      {5000, 4000, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " from " + std::to_string(c.from));
    const std::string file = t / std::to_string(n++);
    const std::string content = bytes(c.size);
    writeFile(file, content);
    Fd fd(::open(file.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    const int flags = ::fcntl(fd.get(), F_GETFL);
    std::string out = "left from before";
    ASSERT_EQ(readFresh(fd.get(), c.from, static_cast<off_t>(c.size), out, c.most), 0);
    const size_t from = std::min(static_cast<size_t>(c.from), content.size());
    EXPECT_EQ(out, content.substr(from, c.most));
    // The descriptor as it was: an unaligned append through it still works.
    EXPECT_EQ(::fcntl(fd.get(), F_GETFL), flags);
    ASSERT_EQ(::write(fd.get(), "xyz", 3), 3);
  }
}

// Reads that come short of the server's size (GlusterFS's quick-read handing out the bytes of
// a moment ago) are made again until they reach it; reads that stay short fail.
TEST(ReadFreshTest, ShortReadsAreMadeAgain) {
  testsupport::TempDir t;
  const std::string file = t / "windows";
  const std::string content = bytes(300);
  writeFile(file, content);
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  int stale = 3;
  setCachedView([&](int, bool direct) { return direct && stale-- > 0 ? off_t{128} : off_t{-1}; });
  std::string out;
  EXPECT_EQ(readFresh(fd.get(), 100, 300, out), 0);
  EXPECT_EQ(out, content.substr(100));
  EXPECT_LT(stale, 0) << "read again";
  setCachedView([](int, bool direct) { return direct ? off_t{128} : off_t{-1}; });
  EXPECT_EQ(readFresh(fd.get(), 0, 300, out), ETIMEDOUT);
  setCachedView({});
}

// Reads of a text file that reach the server's size but hold NUL bytes where the file's newest
// bytes are (the kernel's page of the file of a moment ago, filled past its end) are made again
// until they hold the file's bytes; a file's own NUL bytes are handed out after 5 s, and reads of
// any bytes take NUL bytes as they come.
TEST(ReadFreshTest, TextThatHoldsNulBytesIsReadAgain) {
  testsupport::TempDir t;
  const std::string file = t / "windows";
  const std::string content = bytes(300);
  writeFile(file, content);
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  int filled = 3;
  setFilledView([&](int) { return filled-- > 0 ? off_t{200} : off_t{-1}; });
  std::string out;
  EXPECT_EQ(readFresh(fd.get(), 100, 300, out, SIZE_MAX, FreshBytes::text), 0);
  EXPECT_EQ(out, content.substr(100));
  EXPECT_LT(filled, 0) << "read again";
  filled = 1;
  EXPECT_EQ(readFresh(fd.get(), 100, 300, out), 0);
  EXPECT_EQ(out, content.substr(100, 100) + std::string(100, '\0'));
  setFilledView({});
  const std::string own = content + std::string(20, '\0');
  writeFile(file, own);
  EXPECT_EQ(readFresh(fd.get(), 0, 320, out, SIZE_MAX, FreshBytes::text), 0);
  EXPECT_EQ(out, own);
}

TEST(FreshStatusTest, TheFileAsItIsAndOneRenamedOver) {
  testsupport::TempDir t;
  const std::string file = t / "windows";
  writeFile(file, "camsweep windows 3\n");
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  writeFile(t / "more", "0123456789");
  struct stat st, plain;
  ASSERT_EQ(freshStatus(fd.get(), st), 0);
  ASSERT_EQ(::fstat(fd.get(), &plain), 0);
  EXPECT_EQ(st.st_size, 19);
  EXPECT_EQ(st.st_ino, plain.st_ino);
  EXPECT_EQ(st.st_dev, plain.st_dev);
  EXPECT_EQ(st.st_mode, plain.st_mode);
  EXPECT_EQ(st.st_nlink, 1u);
  ASSERT_EQ(std::rename((t / "more").c_str(), file.c_str()), 0);
  ASSERT_EQ(freshStatus(fd.get(), st), 0);
  EXPECT_EQ(st.st_nlink, 0u) << "a file renamed over has no link left";
}

}  // namespace
}  // namespace camsweep
