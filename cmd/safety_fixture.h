// The safety tests' fixture: stand-in tools that never read the chunks but can hold a pass in
// its first compare or run a hook there, and passes run as root or as an unprivileged user.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>

#include "testsupport/e2e.h"

namespace camsweep::safety {

using namespace e2e;

// Stand-ins that never read the chunks: identify prints a 30x30 size, compare the count in
// COUNT (99, movement, by default; "content": 99 when the first chunk it is handed holds
// MOVE, else 0). Both note their calls, with the pass's name, in CALLS. GATE: the first compare
// of the pass says it is waiting and waits for GATE/go. HOOK: run once, at the first compare,
// before it reads its chunk; AFTER: run once, after it has read it. Both run in HOOKDIR (the
// tools themselves may run elsewhere).
inline constexpr const char* kIdentify = R"(echo "identify $PASS $*" >> "$CALLS"
echo "$1 PNG 30x30 30x30+0+0 8-bit sRGB 0.000u 0:00.000")";
inline constexpr const char* kCompare = R"(echo "compare $PASS $*" >> "$CALLS"
if [ -n "$GATE" ] && [ ! -e "$GATE/passed" ]; then
  : > "$GATE/waiting"
  while [ ! -e "$GATE/go" ]; do /bin/sleep 0.01; done
  : > "$GATE/passed"
fi
if [ -n "$HOOK" ] && [ ! -e "$CALLS.hooked" ]; then
  : > "$CALLS.hooked"; (cd "$HOOKDIR" && /bin/sh -c "$HOOK")
fi
if [ "$COUNT" = content ]; then if /bin/grep -q MOVE "$5"; then COUNT=99; else COUNT=0; fi; fi
if [ -n "$AFTER" ] && [ ! -e "$CALLS.after" ]; then
  : > "$CALLS.after"; (cd "$HOOKDIR" && /bin/sh -c "$AFTER")
fi
printf '%s' "${COUNT:-99}" >&2
exit 1)";

class SafetyTest : public ::testing::Test {
 public:
  void SetUp() override {
    tools = t / "bin";
    calls = t / "calls";
    writeScript(tools, "identify", kIdentify);
    writeScript(tools, "compare", kCompare);
  }
  void chunks(const std::string& cam, int n) {
    for (int i = 1; i <= n; ++i) {
      std::string rel = cam + "/t" + std::to_string(i) + ".jpg";
      writeFile(t / ("record/" + rel), "chunk " + rel);
    }
  }
  V env(V extra = {}) {
    extra.push_back("PATH=" + tools);
    extra.push_back("CALLS=" + calls);
    extra.push_back("HOOKDIR=" + t.path);
    return extra;
  }
  PassResult pass(V extra = {}, const std::string& root = "record") {
    return testsupport::runPass({root}, env(std::move(extra)), t.path);
  }
  // Starts pass A, which waits in its first compare until releaseHeldPass(); pid -1 when it
  // never got there.
  testsupport::StartedProcess startHeldPass() {
    testsupport::makeDirs(t / "gate");
    auto a = testsupport::startProcess({CAMSWEEP_BIN, "record"},
                                       env({"PASS=A", "GATE=" + (t / "gate")}), t.path);
    if (testsupport::waitForFile(t / "gate/waiting", 10000)) return a;
    ADD_FAILURE() << "pass A never reached its compare";
    releaseHeldPass();
    testsupport::finishProcess(a);
    return testsupport::StartedProcess{};
  }
  void releaseHeldPass() { writeFile(t / "gate/go", ""); }
  // A pass as the unprivileged user 65534, who owns the whole test folder, with the folder
  // `rel` given `mode` for the pass; for whom, unlike root, modes hold.
  testsupport::ProcessResult passAsNobody(const std::string& rel, mode_t mode) {
    auto own = testsupport::runProcess({"/bin/chown", "-R", "65534:65534", t.path});
    EXPECT_EQ(own.exitCode, 0) << own.err;
    chmod(t.path.c_str(), 0755);
    chmod((t / rel).c_str(), mode);
    auto got = testsupport::runProcess({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                        "--clear-groups", "--", CAMSWEEP_BIN, "record"},
                                       env(), t.path);
    chmod((t / rel).c_str(), 0755);
    return got;
  }
  // Waits (a minute at most) until process `pid` has the camera folder open: a pass opens it to
  // lock it, then waits for the lock.
  bool waitToLock(pid_t pid) {
    for (int i = 0; i < 6000 && !testsupport::holdsOpen(pid, t / "record/cam"); ++i) {
      usleep(10 * 1000);
    }
    return testsupport::holdsOpen(pid, t / "record/cam");
  }
  V callsOf(const std::string& passName) {
    V out;
    for (const auto& l : testsupport::lines(readFile(calls))) {
      if (l.find(" " + passName + " ") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  TempDir t;
  std::string tools, calls;
};

}  // namespace camsweep::safety
