#include "base/fingerprint.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/fd.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using testsupport::TempDir;
using testsupport::writeFile;

// `n` bytes that differ from place to place.
std::string bytesOf(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242U;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// The lengths around a word's and the read buffer's edges, and a few odd ones.
constexpr size_t kLengths[] = {1, 7, 8, 9, 15, 16, 17, 65535, 65536 + 13, 3 * 65536 + 5};

// The same bytes hash the same, however they are cut into calls; a change of one byte, at any
// place (the first, the last of a length that is no multiple of a word, across a buffer's
// edge), or one byte more or fewer, changes the hash.
TEST(ContentHash, TellsEveryOneByteChange) {
  for (size_t n : kLengths) {
    SCOPED_TRACE("length " + std::to_string(n));
    const std::string s = bytesOf(n);
    const uint64_t whole = contentHash(s);
    for (size_t cut : {size_t{1}, size_t{3}, size_t{8}, size_t{13}, n / 2 + 1}) {
      ContentHash h;
      for (size_t at = 0; at < n; at += cut) {
        const size_t len = std::min(cut, n - at);
        hashAdd(h, reinterpret_cast<const unsigned char*>(s.data()) + at, len);
      }
      EXPECT_EQ(hashEnd(h), whole) << "cut every " << cut;
    }
    std::vector<size_t> places;
    for (size_t at = 0; at < n; at += n < 100 ? 1 : 4093) places.push_back(at);
    places.push_back(n - 1);
    for (size_t at : places) {
      for (unsigned char flip : {0x01, 0x80, 0xff}) {
        std::string c = s;
        c[at] = static_cast<char>(static_cast<unsigned char>(c[at]) ^ flip);
        EXPECT_NE(contentHash(c), whole) << "byte " << at << " ^ " << int{flip};
      }
    }
    EXPECT_NE(contentHash(s + '\0'), whole) << "a zero byte added";
    EXPECT_NE(contentHash(s.substr(0, n - 1)), whole) << "the last byte taken away";
  }
}

// A file read through its descriptor: the same file is the same fingerprint; another file of
// the same bytes has the same hash; a byte changed anywhere, the last one included, changes it.
TEST(Fingerprint, ReadsTheWholeFile) {
  TempDir t;
  Fd dir(::open(t.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  for (size_t n : kLengths) {
    SCOPED_TRACE("length " + std::to_string(n));
    const std::string s = bytesOf(n);
    writeFile(t / "f", s);
    writeFile(t / "copy", s);
    auto f = fingerprintAt(dir.get(), "f", t / "f");
    auto again = fingerprintAt(dir.get(), "f", t / "f");
    auto copy = fingerprintAt(dir.get(), "copy", t / "copy");
    ASSERT_TRUE(f && again && copy);
    EXPECT_TRUE(f->hashed);
    EXPECT_TRUE(sameFingerprint(*f, *again));
    EXPECT_FALSE(sameFingerprint(*f, *copy)) << "another file";
    EXPECT_EQ(copy->hash, f->hash);
    EXPECT_EQ(f->hash, contentHash(s));
    for (size_t at : {size_t{0}, n / 2, n - 1}) {
      std::string c = s;
      c[at] = static_cast<char>(c[at] ^ 0x20);
      writeFile(t / "copy", c);
      auto changed = fingerprintAt(dir.get(), "copy", t / "copy");
      ASSERT_TRUE(changed);
      EXPECT_NE(changed->hash, f->hash) << "byte " << at;
    }
  }
}

// A write through a shared mapping to a page that is dirty already moves neither time: the
// fingerprint sees it by the content.
TEST(Fingerprint, SeesAWriteThatMovesNoTime) {
  TempDir t;
  writeFile(t / "f", "still");
  Fd dir(::open(t.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Fd fd(::open((t / "f").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(dir.valid() && fd.valid());
  void* m = ::mmap(nullptr, 5, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  ASSERT_NE(m, MAP_FAILED);
  auto* p = static_cast<char*>(m);
  p[0] = 's';  // the page is dirty from here on
  auto before = fingerprintAt(dir.get(), "f", t / "f");
  p[4] = 'L';
  auto after = fingerprintAt(dir.get(), "f", t / "f");
  ASSERT_EQ(::munmap(m, 5), 0);
  ASSERT_TRUE(before && after);
  EXPECT_FALSE(sameFingerprint(*before, *after));
  EXPECT_NE(before->hash, after->hash);
}

// Beyond the bound, and for what is not a regular file, the status only: nothing is read, and
// a pipe is not opened (its opening would wait for a writer).
TEST(Fingerprint, StatusOnlyBeyondTheBoundAndForOtherKinds) {
  TempDir t;
  writeFile(t / "big", bytesOf(100));
  ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0644), 0);
  Fd dir(::open(t.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  auto at = fingerprintAt(dir.get(), "big", t / "big", 100);
  auto over = fingerprintAt(dir.get(), "big", t / "big", 99);
  auto pipe = fingerprintAt(dir.get(), "pipe", t / "pipe");
  ASSERT_TRUE(at && over && pipe);
  EXPECT_TRUE(at->hashed);
  EXPECT_FALSE(over->hashed);
  EXPECT_EQ(over->size, 100);
  EXPECT_FALSE(pipe->hashed);
  auto gone = fingerprintAt(dir.get(), "gone", t / "gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, "stat " + (t / "gone") + ": no such file or directory");
}

}  // namespace
}  // namespace camsweep
