#include "base/run.h"
#include "base/seams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "base/children.h"
#include "base/log.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using testsupport::TempDir;
using testsupport::writeFile;
using testsupport::writeScript;

// Each test gets a tool folder and a PATH of its own; PATH and the working directory are put
// back afterwards.
class RunToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = std::getenv("PATH");
    oldPath_ = p != nullptr ? p : "";
    char* cwd = getcwd(nullptr, 0);
    oldCwd_ = cwd;
    free(cwd);
    tools = dir.path + "/bin";
    testsupport::makeDirs(tools);
    usePath(tools + ":/usr/bin:/bin");
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    ASSERT_EQ(chdir(oldCwd_.c_str()), 0);
  }
  void usePath(const std::string& p) { setenv("PATH", p.c_str(), 1); }
  // The runs' token from now on is bound to SIGINT; the test releases it.
  void bindToInterrupt() {
    auto bound = bindInterrupt();
    ASSERT_TRUE(bound.has_value());
    ctx = std::move(*bound);
  }
  Status run(const std::string& name, std::vector<std::string> args = {}) {
    output.clear();
    return runTool(ctx, name, args, output);
  }

  TempDir dir;
  std::string tools;
  CancelToken ctx = unboundToken();
  std::string output;

 private:
  std::string oldPath_, oldCwd_;
};

TEST_F(RunToolTest, EndingsAndTheirErrors) {
  const struct {
    const char* body;
    const char* error;  // nullptr: success
    const char* output;
  } cases[] = {
      {"echo fine", nullptr, "fine\n"},
      {"echo nope; exit 3", "exit status 3", "nope\n"},
      {"exit 255", "exit status 255", ""},
      {"ulimit -c 0; kill -SEGV $$", "signal: segmentation fault", ""},
      {"kill -TERM $$", "signal: terminated", ""},
      {"kill -KILL $$", "signal: killed", ""},
      {"kill -INT $$", "signal: interrupt", ""},
  };
  for (const auto& c : cases) {
    writeScript(tools, "tool", c.body);
    auto r = run("tool");
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.body << ": " << r.error().text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_EQ(r.error().text, c.error) << c.body;
    }
    EXPECT_EQ(output, c.output) << c.body;
  }
}

TEST_F(RunToolTest, OutputAndErrorsShareOnePipeInWriteOrder) {
  writeScript(tools, "tool", "echo one; echo two >&2; printf three; printf ' four' >&2");
  ASSERT_TRUE(run("tool").has_value());
  EXPECT_EQ(output, "one\ntwo\nthree four");
}

// Output is kept whole up to the bound, and counted beyond it: a tool that writes without end
// cannot grow the pass.
TEST_F(RunToolTest, OutputIsKeptUpToItsBoundAndCountedBeyond) {
  for (size_t size : {size_t{1000000}, kOutputLimit, kOutputLimit + 1, size_t{3} * kOutputLimit}) {
    SCOPED_TRACE(size);
    writeScript(tools, "tool", "head -c " + std::to_string(size) + " /dev/zero | tr '\\0' a");
    output.clear();
    size_t dropped = 0;
    ASSERT_TRUE(runTool(ctx, "tool", {}, output, &dropped).has_value());
    EXPECT_EQ(output, std::string(std::min(size, kOutputLimit), 'a'));
    EXPECT_EQ(dropped, size - output.size());
  }
}

TEST_F(RunToolTest, ArgumentsBareNameStandardInputAndEnvironment) {
  // A shell started as "tool" -c CMD prints its argv[0] as $0.
  ASSERT_EQ(symlink("/bin/sh", (tools + "/tool").c_str()), 0);
  setenv("CAMSWEEP_TEST_VALUE", "inherited", 1);
  auto r = run("tool", {"-c",
                        "tr '\\0' '|' < /proc/$$/cmdline; echo; echo \"$0|$CAMSWEEP_TEST_VALUE\"; "
                        "readlink /proc/$$/fd/0; cat",
                        "-fuzz 15%"});
  unsetenv("CAMSWEEP_TEST_VALUE");
  ASSERT_TRUE(r.has_value()) << r.error().text;
  // argv as the tool got it: the bare name first, then each argument unchanged.
  EXPECT_EQ(output.substr(0, output.find('\n')),
            "tool|-c|tr '\\0' '|' < /proc/$$/cmdline; echo; echo \"$0|$CAMSWEEP_TEST_VALUE\"; "
            "readlink /proc/$$/fd/0; cat|-fuzz 15%|");
  EXPECT_EQ(output.substr(output.find('\n') + 1), "-fuzz 15%|inherited\n/dev/null\n");
}

TEST_F(RunToolTest, AGrandchildHoldingThePipeHoldsUpTheRun) {
  writeScript(tools, "tool", "(sleep 0.3; echo late) & echo early");
  ASSERT_TRUE(run("tool").has_value());
  EXPECT_EQ(output, "early\nlate\n");
}

TEST_F(RunToolTest, LookupFailures) {
  writeScript(tools, "tool", "echo ran");
  // Not on the path at all.
  usePath(dir.path + "/nowhere");
  auto r = run("tool");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "exec: \"tool\": executable file not found in $PATH");
  // An unset path finds nothing either.
  unsetenv("PATH");
  r = run("tool");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "exec: \"tool\": executable file not found in $PATH");
  // Found first through a relative entry: an empty entry or ".".
  ASSERT_EQ(chdir(tools.c_str()), 0);
  for (const char* p : {":/usr/bin", ".:/usr/bin", "bin-relative-missing::/usr/bin"}) {
    usePath(p);
    r = run("tool");
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error().text,
              "exec: \"tool\": cannot run executable found relative to current directory")
        << p;
    EXPECT_EQ(output, "") << p;
  }
  // A relative entry after the absolute match does not matter.
  usePath(tools + ":.");
  EXPECT_TRUE(run("tool").has_value());
}

TEST_F(RunToolTest, MatchesThatCannotRunAreSkipped) {
  std::string first = dir.path + "/first", second = dir.path + "/second";
  writeFile(first + "/tool", "#!/bin/sh\necho not executable\n", 0644);
  testsupport::makeDirs(dir.path + "/third/tool");  // a directory of that name
  writeScript(second, "tool", "echo second");
  usePath(first + ":" + dir.path + "/third:" + second);
  ASSERT_TRUE(run("tool").has_value());
  EXPECT_EQ(output, "second\n");
}

TEST_F(RunToolTest, AToolThatCannotStart) {
  writeFile(tools + "/tool",
            "\x7f"
            "ELF-not-really",
            0755);
  auto r = run("tool");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "fork/exec " + tools + "/tool: exec format error");
}

TEST_F(RunToolTest, ACancelledTokenRefusesTheRunAfterTheLookup) {
  writeScript(tools, "tool", "touch " + dir.path + "/ran");
  cancelToken(ctx);
  auto r = run("tool");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "context canceled");
  EXPECT_FALSE(testsupport::exists(dir.path + "/ran"));
  r = run("missing");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "exec: \"missing\": executable file not found in $PATH");
}

TEST_F(RunToolTest, AnInterruptWhileTheToolRunsKillsItAtOnce) {
  ASSERT_NO_FATAL_FAILURE(bindToInterrupt());
  // The tool interrupts us itself, so there is no race with its start, then waits.
  writeScript(tools, "tool", "printf partial; kill -INT $PPID; exec sleep 300");
  auto start = std::chrono::steady_clock::now();
  auto r = run("tool");
  auto took = std::chrono::steady_clock::now() - start;
  releaseInterrupt(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "signal: killed");
  EXPECT_EQ(output, "partial");
  EXPECT_LT(took, std::chrono::seconds(120)) << "the tool was not killed";
  // Once cancelled, the next run is refused.
  r = run("tool");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "context canceled");
}

// A process that the tool started may hold the pipe long after the tool ended: the interrupt
// ends the wait for it at once, and the run fails as refused, keeping what was written.
TEST_F(RunToolTest, AnInterruptEndsTheWaitForAPipeThatTheToolsChildHolds) {
  ASSERT_NO_FATAL_FAILURE(bindToInterrupt());
  // $PPID in the background subshell is still the runner.
  const std::string pidFile = dir.path + "/holder.pid";
  writeScript(tools, "tool",
              "(sleep 0.3; kill -INT $PPID; exec sleep 300) & echo $! > '" + pidFile +
                  "'; printf out; exit 0");
  auto start = std::chrono::steady_clock::now();
  auto r = run("tool");
  auto took = std::chrono::steady_clock::now() - start;
  releaseInterrupt(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "context canceled");
  EXPECT_TRUE(isCancellation(r.error()));
  EXPECT_EQ(output, "out");
  EXPECT_LT(took, std::chrono::seconds(120)) << "the run waited for the pipe";
  // The tool had ended and was held unreaped, so that its group could still be killed: the
  // process holding the pipe went with it.
  const pid_t holder = static_cast<pid_t>(std::stol(testsupport::readFile(pidFile)));
  bool gone = false;
  for (int i = 0; i < 2000 && !gone; ++i) {
    std::string stat = testsupport::readFile("/proc/" + std::to_string(holder) + "/stat");
    gone = stat.empty() || stat.find(") Z ") != std::string::npos;
    if (!gone) usleep(10 * 1000);
  }
  EXPECT_TRUE(gone) << "the process holding the pipe still runs";
  if (!gone) kill(holder, SIGKILL);
}

TEST_F(RunToolTest, OnlyTheTokensOwnEndingsCountAsCancellation) {
  const struct {
    const char* body;
    bool interrupt;
    bool cancellation;
  } cases[] = {
      {"kill -KILL $$", false, false},  // killed, but not by us
      {"exit 1", false, false},
      {"kill -INT $PPID; exec sleep 300", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    if (c.interrupt) {
      ASSERT_NO_FATAL_FAILURE(bindToInterrupt());
    }
    writeScript(tools, "tool", c.body);
    auto r = run("tool");
    if (c.interrupt) releaseInterrupt(ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(isCancellation(r.error()), c.cancellation) << r.error().text;
  }
}

// A kill reaches whatever the tool started as well: the tool has a process group of its own.
TEST_F(RunToolTest, AnInterruptKillsTheToolsChildrenToo) {
  ASSERT_NO_FATAL_FAILURE(bindToInterrupt());
  const std::string pidFile = dir.path + "/child.pid";
  writeScript(
      tools, "tool",
      "sleep 60 >/dev/null 2>&1 & echo $! > '" + pidFile + "'\nkill -INT $PPID\nexec sleep 60");
  auto r = run("tool");
  releaseInterrupt(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(isCancellation(r.error()));
  const pid_t child = static_cast<pid_t>(std::stol(testsupport::readFile(pidFile)));
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    // Reparented and reaped by init once killed; a zombie shows as state Z.
    std::string stat = testsupport::readFile("/proc/" + std::to_string(child) + "/stat");
    gone = stat.empty() || stat.find(") Z ") != std::string::npos;
    if (!gone) usleep(10 * 1000);
  }
  EXPECT_TRUE(gone) << "the tool's child " << child << " still runs";
  if (!gone) kill(child, SIGKILL);
}

// A tool never outlives the process that waits for it, even one killed with SIGKILL: the tool
// is killed with it.
TEST_F(RunToolTest, AToolDiesWithTheRunnerThatStartedIt) {
  const std::string pidFile = dir.path + "/tool.pid";
  writeScript(
      tools, "tool",
      "echo $$ > '" + pidFile + ".new'; mv '" + pidFile + ".new' '" + pidFile + "'; exec sleep 60");
  const pid_t runner = fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    std::string out;
    (void)runTool(ctx, "tool", {}, out);
    _exit(0);
  }
  ASSERT_TRUE(testsupport::waitForFile(pidFile, 20000)) << "the tool did not start";
  const pid_t tool = static_cast<pid_t>(std::stol(testsupport::readFile(pidFile)));
  ASSERT_EQ(kill(runner, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(runner, &status, 0), runner);
  bool gone = false;
  for (int i = 0; i < 2000 && !gone; ++i) {
    std::string stat = testsupport::readFile("/proc/" + std::to_string(tool) + "/stat");
    gone = stat.empty() || stat.find(") Z ") != std::string::npos;
    if (!gone) usleep(10 * 1000);
  }
  EXPECT_TRUE(gone) << "the tool " << tool << " outlived its runner";
  if (!gone) kill(tool, SIGKILL);
}

// With SIGCHLD ignored the kernel reaps the tool itself: the run ends with that error
// instead of waiting for ever.
TEST_F(RunToolTest, AnIgnoredSigchldEndsTheRunWithAnError) {
  writeScript(tools, "tool", "exit 0");
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ASSERT_EQ(sigaction(SIGCHLD, &ign, &old), 0);
  auto start = std::chrono::steady_clock::now();
  auto r = run("tool");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(sigaction(SIGCHLD, &old, nullptr), 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "wait " + tools + "/tool: no child processes");
  EXPECT_LT(took, std::chrono::seconds(60));
}

TEST(SignalName, StandardDescriptionsInLowerCase) {
  EXPECT_EQ(signalName(SIGKILL), "killed");
  EXPECT_EQ(signalName(SIGSEGV), "segmentation fault");
  EXPECT_EQ(signalName(SIGTERM), "terminated");
  EXPECT_EQ(signalName(SIGINT), "interrupt");
  EXPECT_EQ(signalName(SIGABRT), "aborted");
}

// Without pidfds (kernels before 5.3) the exit is found by polling; everything else holds.
TEST_F(RunToolTest, WithoutPidfdsTheRunStillEndsAndIsCancelled) {
  writeScript(tools, "tool", "(sleep 0.2; echo late) & echo early; exit 4");
  auto r = runToolWaiting(ctx, "tool", {}, output, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "exit status 4");
  EXPECT_EQ(output, "early\nlate\n");

  ASSERT_NO_FATAL_FAILURE(bindToInterrupt());
  writeScript(tools, "tool", "kill -INT $PPID; exec sleep 300");
  auto start = std::chrono::steady_clock::now();
  output.clear();
  r = runToolWaiting(ctx, "tool", {}, output, false);
  auto took = std::chrono::steady_clock::now() - start;
  releaseInterrupt(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "signal: killed");
  EXPECT_LT(took, std::chrono::seconds(120));
}

}  // namespace
}  // namespace camsweep
