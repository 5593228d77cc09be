// The passes that camsweep-loop starts are given the comparison worker: the one installed where
// the package puts it as seen from the loop, or the loop's own CAMSWEEP_ENGINE; never with
// --engine=tools, nor where the pass timeout leaves no room for passes that follow one another.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "loop/cpus.h"
#include "loop/loop_fixture.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using namespace testsupport;

class EngineLoopTest : public LoopFixture {
 protected:
  // The loop in t/usr/bin beside a camsweep that notes the worker it is given and runs the real
  // one, and the worker where the package installs it as seen from there, in t/usr.
  void installed() {
    makeDirs(t / "usr/bin");
    loop = t / "usr/bin/camsweep-loop";
    ASSERT_EQ(runProcess({"/bin/cp", CAMSWEEP_LOOP_BIN, loop}).exitCode, 0);
    writeScript(
        t / "usr/bin", "camsweep",
        "echo \"[$CAMSWEEP_ENGINE]\" >> '" + (t / "engine") + "'\n" +
            "f=${CAMSWEEP_SLOTS%:*}\necho \"[$CAMSWEEP_SLOTS] $(test -f \"$f\" && echo made)\"" +
            " >> '" + (t / "slots") + "'\nexec '" + CAMSWEEP_BIN + "' \"$@\"");
    worker = std::filesystem::path(t / ("usr/bin/" CAMSWEEP_ENGINE_FROM_BIN)).lexically_normal();
    makeDirs(worker.substr(0, worker.rfind('/')));
    ASSERT_EQ(runProcess({"/bin/cp", CAMSWEEP_ENGINE_BIN, worker}).exitCode, 0);
  }
  // What the first pass of a loop with `flags` was given.
  std::string given(const std::vector<std::string>& flags) {
    removeTree(t / "engine");
    removeTree(t / "slots");
    stills("cam", 4);
    auto got = runUntil(
        flags, [&] { return leftIn("cam", 2); }, 0);
    EXPECT_EQ(got.exitCode, 0) << got.err;
    const std::string told = readFile(t / "engine");
    return told.substr(0, told.find('\n'));
  }
  std::string worker;
};

TEST_F(EngineLoopTest, ThePassesAreGivenTheInstalledWorker) {
  installed();
  EXPECT_EQ(given({"--jobs=1"}), "[" + worker + "]");
  EXPECT_EQ(given({"--jobs=1", "--engine=tools"}), "[]");
  EXPECT_EQ(given({"--jobs=1", "--pass-timeout=59"}), "[]");
  EXPECT_EQ(given({"--jobs=1", "--engine=workers", "--no-ahead"}), "[" + worker + "]");
}

TEST_F(EngineLoopTest, TheLoopsOwnVariableNamesTheWorker) {
  installed();
  extraEnv = {"CAMSWEEP_ENGINE=/elsewhere/camsweep-engine"};
  EXPECT_EQ(given({"--jobs=1"}), "[/elsewhere/camsweep-engine]");
  extraEnv = {"CAMSWEEP_ENGINE="};
  EXPECT_EQ(given({"--jobs=1"}), "[]");
}

// The passes share the CPUs beyond one worker each as slots of a file the loop makes in its
// runtime folder and removes at its end; not with the tools alone.
TEST_F(EngineLoopTest, ThePassesShareTheSpareCpusAsSlots) {
  installed();
  const long cpus = usableCpus();
  (void)given({"--jobs=1"});
  const std::string told = readFile(t / "slots");
  const std::string first = told.substr(0, told.find('\n'));
  if (cpus > 1) {
    const std::string end = ".slots:" + std::to_string(cpus - 1) + "] made";
    EXPECT_TRUE(first.starts_with("[" + (t / "run/"))) << first;
    EXPECT_TRUE(first.ends_with(end)) << first;
    const std::string file = first.substr(1, first.size() - end.size() + 5);
    EXPECT_FALSE(exists(file)) << file << " is left after the loop's end";
  } else {
    EXPECT_EQ(first, "[] ");  // one CPU: none beyond the pass's own worker
  }
  (void)given({"--jobs=1", "--engine=tools"});
  EXPECT_EQ(readFile(t / "slots").substr(0, 3), "[] ");
}

// Without a worker where the package installs it, the passes have the tools alone.
TEST_F(EngineLoopTest, NoWorkerInstalledNoneGiven) {
  installed();
  ASSERT_EQ(::unlink(worker.c_str()), 0);
  EXPECT_EQ(given({"--jobs=1"}), "[]");
}

}  // namespace
}  // namespace camsweep
