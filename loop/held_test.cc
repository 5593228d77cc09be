// Cameras held by another, and the lock file that hosts share: a camera held long is warned
// about, a lock file others may read is warned about, and a lock file replaced or removed under
// a pass or a keep-aside fails it rather than lock a byte that no other host sees.
#include "loop/held.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/hold.h"
#include "base/lock.h"
#include "base/seams.h"
#include "loop/cpus.h"
#include "loop/keep.h"
#include "loop/loop_fixture.h"
#include "sweep/sweep.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using testsupport::exists;
using testsupport::occurrences;
using testsupport::readFile;

class HeldTest : public testsupport::LoopFixture {
 public:
  // Holds camera `cam`'s byte of the lock file `file` as another host would.
  void holdByte(const std::string& file, const std::string& cam) {
    CancelToken none;
    auto opened = openLockFile(none, file);
    ASSERT_TRUE(opened) << opened.error().text;
    held = std::move(opened->fd);
    heldAt = cameraLockOffset(opened->key, cam);
    setHeldByte(F_WRLCK);
  }
  void letByteGo() { setHeldByte(F_UNLCK); }
  // Locks (F_WRLCK) or lets go (F_UNLCK) the byte held, as an open file description's lock.
  void setHeldByte(short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = heldAt;
    fl.l_len = 1;
    ASSERT_EQ(fcntl(held.get(), F_OFD_SETLK, &fl), 0);
  }
  // The loop with its standard error in the file "log" as it goes.
  testsupport::StartedProcess startLogged(std::vector<std::string> flags) {
    return start(std::move(flags), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>'" + (t / "log") + "'"});
  }
  // Waits up to a minute for `done`.
  template <class Done>
  static bool waitFor(Done done) {
    for (int i = 0; i < 6000 && !done(); ++i) usleep(10 * 1000);
    return done();
  }
  Fd held;
  off_t heldAt = 0;
};

// Told once it has lasted the time given, again each hour it lasts, and anew when the camera is
// held again after a pass that held it.
TEST_F(HeldTest, WhenACameraHeldIsToldOf) {
  const Output say;
  const struct {
    double since, t;
    bool said;
  } steps[] = {
      {0, 100, false},    {0, 299, false},     {0, 300, true},    {0, 301, false},
      {0, 3899, false},   {0, 3900, true},     {0, 4000, false},  {5000, 5100, false},
      {5000, 5300, true}, {5000, 5400, false}, {-1, 9000, false},
  };
  double warnedAt = -1e18;
  for (const auto& s : steps) {
    EXPECT_EQ(warnHeld(say, "/srv/record/cam", s.since, warnedAt, s.t, 300), s.said)
        << "held since " << s.since << ", at " << s.t;
  }
  double never = -1e18;
  EXPECT_FALSE(warnHeld(say, "/srv/record/cam", 0, never, 1e6, 0));
}

// A camera whose byte another host holds is told of once, and swept once it is let go.
TEST_F(HeldTest, ACameraHeldLongIsWarnedAbout) {
  stills("cam", 3);
  const std::string lockFile = t / "locks";
  holdByte(lockFile, "cam");
  auto p = startLogged({"--lock-file=" + lockFile, "--warn-busy=1", "--idle=0.05"});
  // Told with how long it has been held (a second or more).
  const std::string said = "camsweep-loop: " + (t / "record/cam") + " has been busy for ";
  const std::string why =
      " s: another pass holds it (one run by hand, another loop, another host's through the "
      "lock file) and its chunks wait\n";
  EXPECT_TRUE(waitFor([&] {
    const std::string log = readFile(t / "log");
    const size_t at = log.find(said);
    return at != std::string::npos && log.find(why, at) != std::string::npos;
  })) << readFile(t / "log");
  // Passes go on finding it held, and say nothing more.
  const size_t seen = passes("cam");
  EXPECT_TRUE(waitFor([&] { return passes("cam") >= seen + 5; }));
  EXPECT_EQ(occurrences(readFile(t / "log"), "has been busy"), 1u) << readFile(t / "log");
  letByteGo();
  EXPECT_TRUE(waitFor([&] { return leftIn("cam", 2); }));
  kill(p.pid, SIGTERM);
  auto got = testsupport::finishProcess(p, 60000);
  EXPECT_EQ(got.exitCode, 0);
  EXPECT_EQ(occurrences(readFile(t / "log"), "has been busy"), 1u) << readFile(t / "log");
}

// A camera that another host holds is left to it while the loop has other cameras to sweep:
// one worker sweeps a camera of 30 chunks (a pass each, 28 passes) and tries the held camera
// once or twice meanwhile, not at every other pass; and once the loop has nothing else, and the
// byte is let go, the held camera is swept.
TEST_F(HeldTest, ACameraAnotherHostHoldsIsLeftToIt) {
  stills("free", 30);
  stills("held", 3);
  const std::string lockFile = t / "locks";
  holdByte(lockFile, "held");
  const auto started = std::chrono::steady_clock::now();
  auto p = start({"--lock-file=" + lockFile, "--jobs=1", "--no-ahead", "--idle=0.01"});
  EXPECT_TRUE(waitOn(p, [&] { return leftIn("free", 2); }));
  // Tried again every 10 s while the other camera has chunks (a slow machine's sweep may last
  // that long).
  const auto took = std::chrono::steady_clock::now() - started;
  const auto tries = 2 + static_cast<size_t>(took / std::chrono::seconds(10));
  EXPECT_GE(passes("free"), 28u);
  EXPECT_LE(passes("held"), tries) << "tried at the other camera's passes";
  EXPECT_TRUE(waitOn(p, [&] { return passes("held") >= 3; })) << "never tried again";
  letByteGo();
  EXPECT_TRUE(waitOn(p, [&] { return leftIn("held", 2); }));
  auto got = stop(p);
  EXPECT_EQ(got.exitCode, 0) << got.err;
}

// A camera that another host holds is not this loop's work: its CPUs go to the cameras the loop
// does sweep. Here, with the tests run ahead off, ImageMagick's threads: shared between the
// two cameras at the first passes, and all the free camera's once the other was found held.
TEST_F(HeldTest, TheCpusOfACameraLeftToItsHolderGoToTheOthers) {
  const int cpus = usableCpus();
  if (cpus < 2) GTEST_SKIP() << "one CPU: nothing to share out";
  stills("free", 12);
  stills("held", 3);
  const std::string lockFile = t / "locks";
  holdByte(lockFile, "held");
  useStandIn("echo \"$CAMSWEEP_CAMERAS $MAGICK_THREAD_LIMIT\" >> '" + (t / "threads") +
             "'\nexec '" + CAMSWEEP_BIN + "' \"$@\"");
  auto p = start({"--lock-file=" + lockFile, "--jobs=2", "--no-ahead", "--idle=0.01"});
  EXPECT_TRUE(waitOn(p, [&] { return leftIn("free", 2); }));
  auto got = stop(p);
  EXPECT_EQ(got.exitCode, 0) << got.err;
  const std::string told = readFile(t / "threads");
  EXPECT_NE(told.find("free " + std::to_string(cpus / 2) + "\n"), std::string::npos) << told;
  EXPECT_NE(told.find("free " + std::to_string(cpus) + "\n"), std::string::npos) << told;
}

// A lock file that other users may read gives its key away: the loop says so as it starts.
TEST_F(HeldTest, ALockFileOthersMayUseIsWarnedAbout) {
  for (mode_t mode : {0644, 0640, 0606}) {
    SCOPED_TRACE(mode);
    testsupport::removeTree(t / "record");
    stills("cam", 3);
    const std::string lockFile = t / "locks";
    (void)unlink(lockFile.c_str());
    testsupport::writeFile(lockFile, "");
    ASSERT_EQ(chmod(lockFile.c_str(), mode), 0);
    auto got = runUntil(
        {"--lock-file=" + lockFile, "--idle=0.05"}, [&] { return leftIn("cam", 2); }, 0);
    EXPECT_EQ(got.exitCode, 0) << got.err;
    const bool warned = got.err.find("camsweep-loop: the lock file " + lockFile +
                                     " may be used by any user (mode 0" +
                                     (mode == 0644 ? "644" : "606") + ")") != std::string::npos;
    EXPECT_EQ(warned, (mode & 07) != 0) << got.err;
  }
}

// A pass that meets its lock file replaced or removed after it opened it fails at the next
// camera, whether it tries the camera's byte (its cameras given) or waits for it (the whole
// tree, the byte held meanwhile by another host in the file it opened): that camera is left
// as it was.
TEST_F(HeldTest, APassFailsOnALockFileReplacedOrRemoved) {
  const std::string lockFile = t / "locks";
  // identify replaces or removes the lock file the first time it runs: in the pass over cam1,
  // before the pass takes cam2's byte.
  testsupport::writeScript(tools, "identify",
                           "if [ -e '" + (t / "swap") +
                               "' ]; then\n"
                               "  if [ \"$HOW\" = removed ]; then /bin/rm -f '" +
                               lockFile +
                               "'\n"
                               "  else : >'" +
                               lockFile + ".new'; /bin/mv '" + lockFile + ".new' '" + lockFile +
                               "'; fi\n"
                               "  /bin/rm -f '" +
                               (t / "swap") +
                               "'\n"
                               "fi\n"
                               "echo \"$1 JPEG 30x30 30x30+0+0 8-bit sRGB\"");
  for (bool whole : {false, true}) {
    for (const std::string how : {"replaced", "removed"}) {
      SCOPED_TRACE((whole ? "the whole tree, " : "its cameras given, ") + how);
      testsupport::removeTree(t / "record");
      testsupport::removeTree(t / "movement");
      (void)unlink(lockFile.c_str());
      chunk("cam1/c1.jpg", "one", 1'000'010);
      chunk("cam1/c2.jpg", "two", 1'000'020);
      chunk("cam1/c3.jpg", "two", 1'000'030);
      stills("cam2", 3);
      testsupport::writeFile(t / "swap", "");
      if (whole) holdByte(lockFile, "cam2");
      std::vector<std::string> env = {"PATH=" + tools, "CAMSWEEP_LOCK_FILE=" + lockFile,
                                      "HOW=" + how};
      if (!whole) env.push_back("CAMSWEEP_CAMERAS=cam1/cam2");
      auto pass = testsupport::startProcess({CAMSWEEP_BIN, t / "record"}, env);
      if (whole) {
        EXPECT_TRUE(waitFor([&] { return !exists(t / "swap"); }));
        letByteGo();
      }
      auto got = testsupport::finishProcess(pass, 60000);
      held.reset();
      EXPECT_EQ(got.exitCode, 2) << got.err;
      EXPECT_NE(got.err.find("lock " + lockFile + ": the lock file was " + how), std::string::npos)
          << got.err;
      EXPECT_EQ(testsupport::listTree(t / "record/cam2").size(), 3u) << "cam2 was swept";
      EXPECT_TRUE(exists(t / "movement/cam1/c1.jpg")) << "cam1 was not swept";
    }
  }
}

// A keep-aside that meets its lock file replaced between its opening and its locking keeps
// nothing aside, and says why.
TEST_F(HeldTest, AKeepAsideFailsOnALockFileReplaced) {
  chunk("cam/c1.jpg", "BAD", 1000);
  stills("cam", 2);
  const std::string lockFile = t / "locks";
  setByteLockGate([](const std::string& file) {
    testsupport::writeFile(file + ".new", "");
    (void)rename((file + ".new").c_str(), file.c_str());
  });
  auto k = startKeepAside(
      KeepRequest{.root = t / "record",
                  .camera = "cam",
                  .file = {.path = t / "record/cam/c1.jpg", .reason = "failed to identify"},
                  .why = "not an image",
                  .windows = "",
                  .lockFile = lockFile,
                  .movement = std::nullopt},
      Output{});
  setByteLockGate({});
  ASSERT_TRUE(k) << k.error().text;
  ChildSet set;
  set.children.push_back(&k->child);
  for (int i = 0; i < 600 && !keepAsideOver(*k); ++i) ASSERT_TRUE(waitChildren(set, 0.1));
  ASSERT_TRUE(keepAsideOver(*k));
  EXPECT_EQ(finishKeepAside(*k), Kept::failed);
  EXPECT_EQ(k->failure, "lock " + lockFile + ": the lock file was replaced");
  EXPECT_TRUE(exists(t / "record/cam/c1.jpg"));
  EXPECT_FALSE(exists(t / "movement/cam/c1.jpg"));
}

}  // namespace
}  // namespace camsweep
