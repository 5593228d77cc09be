// The copy of a file with holes: its data, and holes where it has them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "store/move.h"
#include "store/seams.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

constexpr off_t kMiB = off_t{1} << 20;

std::string bytesAt(int fd, off_t at, size_t n) {
  std::string s(n, '\0');
  EXPECT_EQ(pread(fd, s.data(), n, at), static_cast<ssize_t>(n));
  return s;
}

// A picture's few KiB of data, one more piece far into it, and a length of 1 GiB: the copy
// keeps the data where it was, reads zeros elsewhere, and takes about as many blocks.
TEST(CopySparse, HolesStayHoles) {
  const std::string head(24 * 1024, 'p');
  const std::string middle(4096, 'm');
  const std::vector<std::pair<const char*, std::function<bool()>>> ways = {
      {"in one go", {}}, {"asked between pieces", [] { return true; }}};
  for (const auto& [what, keepGoing] : ways) {
    SCOPED_TRACE(what);
    testsupport::TempDir t;
    Fd src(open((t / "src").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(src.valid());
    ASSERT_EQ(pwrite(src.get(), head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(pwrite(src.get(), middle.data(), middle.size(), 300 * kMiB),
              static_cast<ssize_t>(middle.size()));
    ASSERT_EQ(ftruncate(src.get(), 1024 * kMiB), 0);
    struct stat st;
    ASSERT_EQ(fstat(src.get(), &st), 0);
    if (st.st_blocks * 512 >= st.st_size) GTEST_SKIP() << "this file system keeps no holes";
    ASSERT_EQ(lseek(src.get(), 0, SEEK_SET), 0);
    Fd dst(open((t / "dst").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(dst.valid());
    setCopyGate(keepGoing);
    const Status copied = copyAll(src, t / "src", dst, t / "dst");
    setCopyGate({});
    ASSERT_TRUE(copied.has_value()) << copied.error().text;
    struct stat got;
    ASSERT_EQ(fstat(dst.get(), &got), 0);
    EXPECT_EQ(got.st_size, 1024 * kMiB);
    EXPECT_LT(got.st_blocks * 512, 4 * kMiB) << "the holes were written out";
    EXPECT_EQ(bytesAt(dst.get(), 0, head.size()), head);
    EXPECT_EQ(bytesAt(dst.get(), 300 * kMiB, middle.size()), middle);
    for (off_t at : {off_t{64} * 1024, 100 * kMiB, 300 * kMiB + 8192, 1024 * kMiB - 16}) {
      EXPECT_EQ(bytesAt(dst.get(), at, 16), std::string(16, '\0')) << at;
    }
    // Where the data lies: no further than in the source.
    EXPECT_EQ(lseek(dst.get(), 0, SEEK_DATA), 0);
    const off_t next = lseek(dst.get(), static_cast<off_t>(head.size()) + 4096, SEEK_DATA);
    EXPECT_GE(next, 300 * kMiB - 4096);
    EXPECT_LE(next, 300 * kMiB);
  }
}

}  // namespace
}  // namespace camsweep
