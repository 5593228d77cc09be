// camsweep-loop's arguments: the defaults a service needs without naming them, the environment's
// windows file, and a bad value named with its range.
#include "loop/settings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "loop/loop_fixture.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

Result<Parsed> parse(std::vector<std::string> args, const LoopEnvironment& env, Settings& s) {
  args.insert(args.begin(), "camsweep-loop");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return parseArgs(static_cast<int>(args.size()), argv.data(), env, s);
}

// A drop-in that gives only the root, or only --jobs, keeps what the service needs.
TEST(SettingsTest, TheDefaultsAreTheServicesOwn) {
  Settings s;
  ASSERT_TRUE(parse({"--jobs=2", "/srv/record"}, {.stateDirectory = "/var/lib/camsweep"}, s));
  EXPECT_EQ(s.jobs, 2);
  EXPECT_EQ(s.root, "/srv/record");
  EXPECT_EQ(s.prune.keepFree, 5);
  EXPECT_EQ(s.passTimeout, 600);
  EXPECT_EQ(s.windows, "/var/lib/camsweep/windows");
  EXPECT_TRUE(s.engine);
  // The options still override them.
  Settings given;
  ASSERT_TRUE(
      parse({"--keep-free=0", "--pass-timeout=3", "--windows=/w", "--engine=tools", "/srv/record"},
            {.stateDirectory = "/var/lib/camsweep"}, given));
  EXPECT_FALSE(given.engine);
  EXPECT_EQ(given.prune.keepFree, 0);
  EXPECT_EQ(given.passTimeout, 3);
  EXPECT_EQ(given.windows, "/w");
}

// The windows file: --windows, else CAMSWEEP_WINDOWS (set but empty: none), else "windows" in
// the first state folder; by hand, outside a service, none.
TEST(SettingsTest, TheWindowsFileComesFromTheEnvironment) {
  struct Case {
    std::vector<std::string> args;
    LoopEnvironment env;
    std::string windows;
  } cases[] = {
      {{}, {}, ""},
      {{}, {.stateDirectory = "/var/lib/camsweep/door"}, "/var/lib/camsweep/door/windows"},
      {{}, {.stateDirectory = "/var/lib/camsweep/"}, "/var/lib/camsweep/windows"},
      {{}, {.stateDirectory = "/"}, "/windows"},
      {{}, {.stateDirectory = "/var/lib/camsweep:/var/lib/other"}, "/var/lib/camsweep/windows"},
      {{}, {.windows = "/srv/w", .stateDirectory = "/var/lib/camsweep"}, "/srv/w"},
      {{}, {.windows = "", .stateDirectory = "/var/lib/camsweep"}, ""},
      {{"--windows=/given"},
       {.windows = "/srv/w", .stateDirectory = "/var/lib/camsweep"},
       "/given"},
  };
  for (Case& c : cases) {
    Settings s;
    c.args.push_back("/srv/record");
    ASSERT_TRUE(parse(c.args, c.env, s)) << c.windows;
    EXPECT_EQ(s.windows, c.windows) << (c.env.stateDirectory ? c.env.stateDirectory : "unset");
  }
}

// Every value out of range is named with its range; the ends of each range are taken.
TEST(SettingsTest, ABadValueIsNamedWithItsRange) {
  const std::string seconds = ": must be 0 to 2592000 seconds (30 days)";
  const std::string positive = ": must be above 0, at most 2592000 seconds (30 days)";
  const std::string size = ": must be 0 to 2^62 bytes, or with K, M, G or T (powers of 1024)";
  struct Case {
    std::vector<std::string> args;
    std::string problem;
  } cases[] = {
      {{"--keep-free=60", "/r"}, "--keep-free=60: must be 0 to 50 (percent)"},
      {{"--keep-free=50.5", "/r"}, "--keep-free=50.5: must be 0 to 50 (percent)"},
      {{"--keep-free=5%", "/r"}, "--keep-free=5%: must be 0 to 50 (percent)"},
      {{"--keep-free=-1", "/r"}, "--keep-free=-1: must be 0 to 50 (percent)"},
      {{"--idle=x", "/r"}, "--idle=x" + seconds},
      {{"--idle=-1", "/r"}, "--idle=-1" + seconds},
      {{"--retry=nan", "/r"}, "--retry=nan" + seconds},
      {{"--report-every=infinity", "/r"}, "--report-every=infinity" + seconds},
      {{"--set-aside-after=2592001", "/r"}, "--set-aside-after=2592001" + seconds},
      {{"--keep-recent=inf", "/r"}, "--keep-recent=inf" + seconds},
      {{"--warn-busy=1e300", "/r"}, "--warn-busy=1e300" + seconds},
      {{"--pass-timeout=0", "/r"}, "--pass-timeout=0" + positive},
      {{"--pass-timeout=2592001", "/r"}, "--pass-timeout=2592001" + positive},
      {{"--rescan=0", "/r"}, "--rescan=0" + positive},
      {{"--keep-days=1.5", "/r"}, "--keep-days=1.5: must be 0 to 36500 (whole days)"},
      {{"--keep-days=36501", "/r"}, "--keep-days=36501: must be 0 to 36500 (whole days)"},
      {{"--jobs=0", "/r"}, "--jobs=0: must be 1 to 1024"},
      {{"--engine=magick", "/r"}, "--engine=magick: must be workers or tools"},
      {{"--jobs=1025", "/r"}, "--jobs=1025: must be 1 to 1024"},
      {{"--jobs=two", "/r"}, "--jobs=two: must be 1 to 1024"},
      {{"--largest-chunk=1.5G", "/r"}, "--largest-chunk=1.5G" + size},
      {{"--largest-chunk=4194305T", "/r"}, "--largest-chunk=4194305T" + size},
      {{"--largest-chunk=", "/r"}, "--largest-chunk=" + size},
      {{"--windows=", "/r"}, "--windows=: must be the path of a file"},
      {{"--lock-file=", "/r"}, "--lock-file=: must be the path of a file"},
      {{"--jobs", "/r"}, "--jobs: needs a value: --jobs=N"},
      {{"--keep-free", "/r"}, "--keep-free: needs a value: --keep-free=PERCENT"},
      {{"--bogus", "/r"}, "--bogus: no such option"},
      {{"/a", "/b"}, "/b: a second ROOT, after /a: one tree per loop"},
      {{"--jobs=2"}, "no ROOT given"},
  };
  for (const Case& c : cases) {
    Settings s;
    const Result<Parsed> got = parse(c.args, {}, s);
    ASSERT_FALSE(got) << c.problem;
    EXPECT_EQ(got.error().text, c.problem);
  }
  for (const char* end :
       {"--keep-free=50", "--keep-free=0", "--idle=0", "--idle=2592000", "--pass-timeout=0.001",
        "--pass-timeout=2592000", "--keep-days=36500", "--jobs=1", "--jobs=1024",
        "--largest-chunk=4194304T", "--largest-chunk=0"}) {
    Settings s;
    EXPECT_TRUE(parse({end, "/r"}, {}, s)) << end;
  }
  Settings s;
  const Result<Parsed> relative = parse({"/r"}, {.stateDirectory = "camsweep"}, s);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().text, "STATE_DIRECTORY=camsweep: not an absolute path");
  // --help wins over a bad argument.
  const Result<Parsed> help = parse({"--keep-free=60", "--help"}, {}, s);
  ASSERT_TRUE(help);
  EXPECT_EQ(*help, Parsed::help);
}

// The units do not restart a loop that ended with the usage status: it would fail again the
// same way, every RestartSec, for ever.
TEST(SettingsTest, TheUnitsDoNotRestartAUsageError) {
  for (const char* unit :
       {CAMSWEEP_UNIT_DIR "/camsweep.service", CAMSWEEP_UNIT_DIR "/camsweep@.service"}) {
    const std::string text = testsupport::readFile(unit);
    EXPECT_NE(text.find("\nRestartPreventExitStatus=" + std::to_string(kUsageStatus) + "\n"),
              std::string::npos)
        << unit;
  }
}

class SettingsLoopTest : public testsupport::LoopFixture {};

// The loop started as a service starts it, with STATE_DIRECTORY and no --windows, keeps the
// windows there.
TEST_F(SettingsLoopTest, TheWindowsGoToTheStateFolder) {
  testsupport::makeDirs(t / "state");
  extraEnv = {"STATE_DIRECTORY=" + (t / "state")};
  chunk("cam/c1.jpg", "moved", 1000);
  for (const char* later : {"cam/c2.jpg", "cam/c3.jpg", "cam/c4.jpg"}) chunk(later, "still", 1010);
  auto got = runUntil(
      {"--retry=60"},
      [&] {
        return testsupport::exists(t / "state/windows") &&
               testsupport::exists(t / "movement/cam/c1.jpg");
      },
      0);
  EXPECT_EQ(got.exitCode, 0) << got.err;
  EXPECT_EQ(testsupport::readFile(t / "state/windows").rfind("camsweep windows ", 0), 0u);
  EXPECT_TRUE(testsupport::exists(t / "movement/cam/c1.jpg")) << got.err;
}

// A bad value ends the loop with the usage status, the option and its range named in a line
// of its own, at error in the journal.
TEST_F(SettingsLoopTest, ABadValueEndsTheLoopWithTheUsageStatus) {
  auto p = testsupport::startProcess(
      {"/bin/sh", "-c",
       "JOURNAL_STREAM=$(/usr/bin/stat -L -c %d:%i /proc/self/fd/2) exec \"$0\" \"$@\"", loop,
       "--keep-free=60", t / "record"},
      env());
  auto got = testsupport::finishProcess(p, 60000);
  EXPECT_EQ(got.exitCode, kUsageStatus);
  EXPECT_EQ(got.err.rfind("<3>camsweep-loop: --keep-free=60: must be 0 to 50 (percent)\n"
                          "<3>usage: camsweep-loop [--jobs=N] ",
                          0),
            0u)
      << got.err;
  EXPECT_EQ(got.out, "");
  EXPECT_FALSE(testsupport::exists(t / "passes")) << "a pass ran";
}

}  // namespace
}  // namespace camsweep
