// The lock file of hosts that share a tree: the keyed hash that places its bytes, the header
// that holds the key (made once, whoever meets the file first), and a byte taken in a file that
// its path no longer names.
#include "base/lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "base/seams.h"
#include "base/siphash.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using testsupport::readFile;
using testsupport::writeFile;

// The published test vectors: the key 00 01 .. 0f, the text 00 01 .. of each length; the
// value as the bytes of its little-endian form.
TEST(SipHashTest, PublishedVectors) {
  SipKey key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i);
  const struct {
    size_t length;
    uint64_t value;
  } cases[] = {
      {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL}, {2, 0x0d6c8009d9a94f5aULL},
      {7, 0xab0200f58b01d137ULL},  {8, 0x93f5f5799a932462ULL}, {15, 0xa129ca6149be45e5ULL},
      {63, 0x958a324ceb064572ULL},
  };
  std::string text;
  for (const auto& c : cases) {
    text.clear();
    for (size_t i = 0; i < c.length; ++i) text.push_back(static_cast<char>(i));
    EXPECT_EQ(sipHash24(key, text), c.value) << c.length << " bytes";
  }
}

bool byteFree(const std::string& path, off_t at) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  const bool free = ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
  ::close(fd);
  return free;
}

// What a file holds when openLockFile meets it, and what becomes of it: a file empty (made by an
// earlier version) or a header never finished gets one; a header is kept; other data is never
// written over.
TEST(LockFileTest, TheHeader) {
  testsupport::TempDir t;
  const std::string whole = std::string(kLockFileMagic) + "0123456789abcdef";
  const struct {
    const char* what;
    std::string before;  // nothing: no file
    bool made;
    bool refused;
  } cases[] = {
      {"no file", "", true, false},
      {"an empty file", "", true, false},
      {"a part of the magic", std::string(kLockFileMagic).substr(0, 5), true, false},
      {"room never filled", std::string(kLockHeaderBytes, '\0'), true, false},
      {"a header", whole, false, false},
      {"other data", "hello, world\n", false, true},
      {"another header", "camsweep locks9\n0123456789abcdef", false, true},
  };
  const mode_t mask = ::umask(022);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = t / ("locks" + std::to_string(n++));
    if (std::string(c.what) != "no file") writeFile(file, c.before, 0640);
    CancelToken none;
    auto opened = openLockFile(none, file);
    const std::string after = readFile(file);
    if (c.refused) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().text, "lock " + file + ": not a lock file (it holds other data)");
      EXPECT_EQ(after, c.before) << "written over";
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().text;
    ASSERT_EQ(after.size(), static_cast<size_t>(kLockHeaderBytes));
    EXPECT_EQ(after.substr(0, 16), kLockFileMagic);
    EXPECT_EQ(after.substr(16), std::string(opened->key.begin(), opened->key.end()));
    if (c.made) {
      EXPECT_NE(after.substr(16), std::string(16, '\0'));
    } else {
      EXPECT_EQ(after, c.before);
    }
    // Made here, it is kept from others whatever the umask allows.
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    if (std::string(c.what) == "no file") {
      EXPECT_EQ(st.st_mode & 0777, 0640u);
    }
    EXPECT_EQ(opened->mode, st.st_mode & 07777);
    // The same key at every later opening; its bytes are locks as before.
    auto again = openLockFile(none, file);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(again->key, opened->key);
    auto taken = tryByteLock(opened->fd.get(), 1000, file);
    ASSERT_TRUE(taken) << taken.error().text;
    EXPECT_TRUE(*taken);
    EXPECT_FALSE(byteFree(file, 1000));
  }
  ::umask(mask);
}

// A host whose caches still hold the file empty (a FUSE client keeps its size for a second)
// while another host has just written the header reads that header, and keeps it: it never
// writes a key of its own, which would have the two hosts lock different bytes for one camera.
TEST(LockFileTest, AHeaderJustWrittenElsewhereIsRead) {
  testsupport::TempDir t;
  const std::string file = t / "locks";
  CancelToken none;
  auto first = openLockFile(none, file);
  ASSERT_TRUE(first) << first.error().text;
  const std::string header = readFile(file);
  setCachedView([](int, bool direct) { return direct ? -1 : off_t{0}; });
  auto second = openLockFile(none, file);
  setCachedView({});
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->key, first->key);
  EXPECT_EQ(readFile(file), header);
  // Its kernel hands out NUL bytes in place of the header for its first reads (base/fresh.h):
  // the header is read again, never taken for one never finished.
  int filled = 3;
  setFilledView([&](int) { return filled-- > 0 ? off_t{0} : off_t{-1}; });
  auto third = openLockFile(none, file);
  setFilledView({});
  ASSERT_TRUE(third) << third.error().text;
  EXPECT_EQ(third->key, first->key);
  EXPECT_EQ(readFile(file), header);
}

// Hosts that meet the file empty at once agree on one key: every process that opened it holds
// the key the file holds.
TEST(LockFileTest, ProcessesMakingTheHeaderAtOnceAgree) {
  testsupport::TempDir t;
  constexpr int kProcesses = 4;
  for (int round = 0; round < 40; ++round) {
    const std::string file = t / ("locks" + std::to_string(round));
    int start[2], keys[2];
    ASSERT_EQ(::pipe(start), 0);
    ASSERT_EQ(::pipe(keys), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < kProcesses; ++i) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(start[1]);
        char c;
        while (::read(start[0], &c, 1) < 0 && errno == EINTR) {
        }
        CancelToken none;
        auto opened = openLockFile(none, file);
        if (!opened) ::_exit(1);
        ::_exit(::write(keys[1], opened->key.data(), opened->key.size()) == 16 ? 0 : 1);
      }
      pids.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);  // all start at once
    ::close(keys[1]);
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::set<std::string> seen;
    char key[16];
    while (::read(keys[0], key, sizeof key) == static_cast<ssize_t>(sizeof key)) {
      seen.emplace(key, sizeof key);
    }
    ::close(keys[0]);
    const std::string held = readFile(file);
    ASSERT_EQ(held.size(), static_cast<size_t>(kLockHeaderBytes));
    ASSERT_EQ(seen, (std::set<std::string>{held.substr(16)})) << "round " << round;
  }
}

// A byte taken once the lock file's path names another file, or none: the lock is let go, and
// the taking fails, for the try and the wait alike.
TEST(LockFileTest, ReplacedOrRemovedBeforeTheByteIsLocked) {
  testsupport::TempDir t;
  for (bool waiting : {false, true}) {
    for (bool removed : {false, true}) {
      SCOPED_TRACE(std::string(waiting ? "waiting" : "trying") +
                   (removed ? ", removed" : ", replaced"));
      const std::string file = t / "locks";
      const std::string old = t / "old";
      (void)::unlink(file.c_str());
      CancelToken ctx = unboundToken();
      auto opened = openLockFile(ctx, file);
      ASSERT_TRUE(opened) << opened.error().text;
      ASSERT_EQ(::link(file.c_str(), (old + "x").c_str()), 0);  // the old file, for the check
      ASSERT_EQ(::rename((old + "x").c_str(), old.c_str()), 0);
      setByteLockGate([&](const std::string& path) {
        if (removed) {
          (void)::unlink(path.c_str());
        } else {
          writeFile(path + ".new", "");
          (void)::rename((path + ".new").c_str(), path.c_str());
        }
      });
      Status got{};
      if (waiting) {
        got = waitByteLock(ctx, opened->fd.get(), 4000, file);
      } else if (auto taken = tryByteLock(opened->fd.get(), 4000, file); !taken) {
        got = fail(taken.error());
      }
      setByteLockGate({});
      ASSERT_FALSE(got) << "the byte was taken in a file no longer named " << file;
      EXPECT_EQ(got.error().text,
                "lock " + file + ": the lock file was " + (removed ? "removed" : "replaced"));
      EXPECT_TRUE(isErrno(got.error(), ESTALE));
      EXPECT_TRUE(byteFree(old, 4000)) << "the byte was not let go";
    }
  }
}

}  // namespace
}  // namespace camsweep

namespace camsweep {
namespace {

// A byte is still ours only while this open file description holds it: a host whose lock was
// lost (its connection to a shared file system cut for longer than the server waits) sees
// either the other host's lock there or none at all, and acts on nothing of that camera. The
// same whether the description that asks is opened for each question or kept open (a lock file
// opened for a pass keeps one).
TEST(ByteStillOurs, OnlyALockStillHeldIsOurs) {
  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "probe kept open" : "probe opened for each question");
    testsupport::TempDir t;
    const std::string file = t / "locks";
    Fd ours(open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    Fd theirs(open(file.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(ours.valid() && theirs.valid());
    Fd probe(
        kept ? open(("/proc/self/fd/" + std::to_string(ours.get())).c_str(), O_RDONLY | O_CLOEXEC)
             : -1);
    ASSERT_EQ(probe.valid(), kept);
    const int p = probe.get();
    auto taken = tryByteLock(ours.get(), 100, file);
    ASSERT_TRUE(taken && *taken);
    EXPECT_TRUE(byteStillOurs(ours.get(), 100, p));
    EXPECT_TRUE(byteStillOurs(ours.get(), 100, p)) << "asking leaves the lock as it was";
    auto other = tryByteLock(theirs.get(), 100, file);
    ASSERT_TRUE(other && !*other) << "the byte is still held";
    // Ours gone, as a server drops the locks of a host it no longer hears: free, then another's.
    unlockByte(ours.get(), 100);
    EXPECT_FALSE(byteStillOurs(ours.get(), 100, p)) << "a byte no one holds is not ours";
    other = tryByteLock(theirs.get(), 100, file);
    ASSERT_TRUE(other && *other) << "asking took no lock of the byte";
    EXPECT_FALSE(byteStillOurs(ours.get(), 100, p));
    EXPECT_FALSE(byteStillOurs(-1, 100, p)) << "what cannot be told is not ours";
  }
}

}  // namespace
}  // namespace camsweep
