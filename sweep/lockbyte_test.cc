// Where a camera's byte of the lock file lies: placed by the lock file's key, so that names
// chosen to share a byte without it (as the plain hash of names let anyone do) do not.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/hold.h"
#include "base/lock.h"
#include "sweep/sweep.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

// FNV-1a of the name, cut to 40 bits: what placed the bytes before they were keyed.
uint64_t plainOffset(std::string_view name) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : name) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h & ((uint64_t{1} << 40) - 1);
}

TEST(LockByteTest, PlacedByTheLockFilesKey) {
  testsupport::TempDir t;
  CancelToken none;
  auto one = openLockFile(none, t / "one");
  auto two = openLockFile(none, t / "two");
  ASSERT_TRUE(one) << one.error().text;
  ASSERT_TRUE(two) << two.error().text;
  ASSERT_NE(one->key, two->key);
  // Two names found to share a byte of the plain hash.
  const std::string victim = "front-door", aimed = "evil-1a9qaamdk3";
  ASSERT_EQ(plainOffset(victim), plainOffset(aimed));
  for (const LockFile* f : {&*one, &*two}) {
    EXPECT_NE(cameraLockOffset(f->key, victim), cameraLockOffset(f->key, aimed));
    for (const std::string& name : {victim, aimed}) {
      const off_t at = cameraLockOffset(f->key, name);
      EXPECT_GE(at, kLockHeaderBytes) << name << ": in the header";
      EXPECT_LT(at, kLockHeaderBytes + (off_t{1} << 40)) << name;
      EXPECT_EQ(at, cameraLockOffset(f->key, name)) << name << ": not the same each time";
    }
  }
  // Another tree's lock file places the same camera elsewhere.
  EXPECT_NE(cameraLockOffset(one->key, victim), cameraLockOffset(two->key, victim));
}

}  // namespace
}  // namespace camsweep
