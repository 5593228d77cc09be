#include "base/hold.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <string>

#include "base/seams.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

Fd openDir(const std::string& path) {
  return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// A hold takes the folder's lock and the camera's byte together or not at all, and lets both go
// when it ends; another open of the same folder (as another pass has) sees them held.
TEST(CameraHold, AllOrNothingAndLetGoAtTheEnd) {
  testsupport::TempDir t;
  testsupport::makeDirs(t / "cam");
  CancelToken ctx = unboundToken();
  auto lockFile = openLockFile(ctx, t / "locks");
  ASSERT_TRUE(lockFile) << lockFile.error().text;
  auto hold = [&](CameraHold& out) {
    auto taken = holdCamera(ctx, openDir(t / "cam"), "cam", t / "cam", &*lockFile, HoldWait{}, out);
    EXPECT_TRUE(taken) << taken.error().text;
    return taken && *taken;
  };
  {
    CameraHold first;
    ASSERT_TRUE(hold(first));
    CameraHold second;
    EXPECT_FALSE(hold(second)) << "held twice at once";
    EXPECT_FALSE(second.folder.valid());
  }
  CameraHold again;
  EXPECT_TRUE(hold(again)) << "not let go at the end of the first hold";
  again = CameraHold{};

  // The byte held by another open of the lock file: nothing is held, the folder's lock neither.
  auto other = openLockFile(ctx, t / "locks");
  ASSERT_TRUE(other);
  const off_t at = cameraLockOffset(other->key, "cam");
  auto byte = tryByteLock(other->fd.get(), at, t / "locks");
  ASSERT_TRUE(byte && *byte);
  CameraHold refused;
  EXPECT_FALSE(hold(refused));
  Fd probe = openDir(t / "cam");
  auto folderFree = tryLock(probe.get(), LOCK_EX, t / "cam");
  EXPECT_TRUE(folderFree && *folderFree) << "the folder's lock stayed taken";
}

}  // namespace
}  // namespace camsweep
