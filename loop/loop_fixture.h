// What the end-to-end tests of camsweep-loop share: the loop beside a camsweep of the test's
// choosing (the real one, or a stand-in script), stand-in image tools, and the trees.
//
// The stand-in tools: identify fails, as ImageMagick does on a damaged file, on a file whose
// content begins with "BAD", and never ends on one that begins with "HANG"; compare reports
// every pixel of the 30x30 frame changed when the two files differ, none when they are the same.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "testsupport/testsupport.h"

namespace camsweep::testsupport {

inline size_t occurrences(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t i = s.find(what); i != std::string::npos; i = s.find(what, i + 1)) ++n;
  return n;
}

// The lines of `text` that hold `with`.
inline std::vector<std::string> linesWith(const std::string& text, const std::string& with) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = text.substr(start, nl - start);
    if (line.find(with) != std::string::npos) out.push_back(line);
  }
  return out;
}

class LoopFixture : public ::testing::Test {
 public:
  void SetUp() override {
    loop = t / "camsweep-loop";
    ASSERT_EQ(runProcess({"/bin/cp", CAMSWEEP_LOOP_BIN, loop}).exitCode, 0);
    makeDirs(t / "record");
    tools = t / "bin";
    writeScript(tools, "identify",
                "[ -r \"$1\" ] || { echo \"identify: unable to open image \\`$1': Permission "
                "denied\"; exit 1; }\n"
                "case \"$(/usr/bin/head -c 4 \"$1\")\" in\n"
                "  BAD*) echo \"identify: insufficient image data in file \\`$1'\"; exit 1;;\n"
                "  HANG) exec /bin/sleep 300;;\n"
                "esac\n"
                "echo \"$1 JPEG 30x30 30x30+0+0 8-bit sRGB\"");
    writeScript(tools, "compare",
                "if /usr/bin/cmp -s \"$5\" \"$6\"; then printf 0 >&2; else printf 900 >&2; fi\n"
                "exit 1");
    useRealCamsweep();
  }
  // camsweep is the real one, started through a script that notes each pass and the camera
  // it was given in the file "passes".
  void useRealCamsweep() {
    writeScript(t.path, "camsweep",
                "echo \"pass $CAMSWEEP_CAMERAS\" >> '" + (t / "passes") + "'\nexec '" +
                    CAMSWEEP_BIN + "' \"$@\"");
  }
  // camsweep is the stand-in `body`, after the same note.
  void useStandIn(const std::string& body) {
    writeScript(t.path, "camsweep",
                "echo \"pass $CAMSWEEP_CAMERAS\" >> '" + (t / "passes") + "'\n" + body);
  }
  // A chunk below the recording tree, with its content and modification time.
  void chunk(const std::string& rel, const std::string& content, long long mtime) {
    writeFile(t / ("record/" + rel), content);
    setMtime(t / ("record/" + rel), mtime);
  }
  // `n` chunks of camera `cam` with the same content, 10 s apart from `from`: s0001.jpg on.
  void stills(const std::string& cam, int n, long long from = 1'000'000) {
    for (int i = 1; i <= n; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/s%04d.jpg", i);
      chunk(cam + name, "still", from + 10LL * i);
    }
  }
  std::vector<std::string> env() const {
    // The stand-ins alone: no real tool is found by chance. The loop registers in a runtime
    // folder of the test's, never the machine's.
    std::vector<std::string> e = {"PATH=" + tools, "TZ=UTC0",
                                  "CAMSWEEP_RUNTIME_DIR=" + (t / "run")};
    e.insert(e.end(), extraEnv.begin(), extraEnv.end());
    return e;
  }
  StartedProcess start(std::vector<std::string> flags, std::vector<std::string> wrap = {}) {
    std::vector<std::string> argv = std::move(wrap);
    argv.push_back(loop);
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back(t / "record");
    return startProcess(argv, env());
  }
  // Waits (a minute at most, for a busy machine or valgrind) for `done`, meanwhile taking in
  // what `p` writes to standard error into `errSoFar`, so that `done` may wait for a line.
  template <class Done>
  bool waitOn(StartedProcess& p, Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done() && std::chrono::steady_clock::now() < until) {
      struct pollfd fd = {p.errFd, POLLIN, 0};
      char buf[4096];
      ssize_t n = 0;
      if (poll(&fd, 1, 10) > 0) n = read(p.errFd, buf, sizeof buf);
      if (n > 0) {
        errSoFar.append(buf, static_cast<size_t>(n));
      } else if (fd.revents != 0) {
        usleep(10 * 1000);  // the loop has ended: nothing more comes
      }
    }
    return done();
  }
  // Stops `p` with SIGTERM; a loop that does not end within a minute of the stop is killed, and
  // the test fails. Its standard error is what `errSoFar` took in, then the rest.
  ProcessResult stop(StartedProcess& p) {
    kill(p.pid, SIGTERM);
    return finish(p);
  }
  // Waits for `p` to end (a minute at most), then as stop does.
  ProcessResult finish(StartedProcess& p) {
    auto got = finishProcess(p, 60000);
    EXPECT_FALSE(got.timedOut) << "the loop did not end after the stop";
    got.err = errSoFar + got.err;
    errSoFar.clear();
    return got;
  }
  // Runs the loop until `done` holds (see waitOn), then for `ms` milliseconds more, in which
  // nothing more may happen that the test looks for, then stops it.
  template <class Done>
  ProcessResult runUntil(std::vector<std::string> flags, Done done, int ms,
                         std::vector<std::string> wrap = {}) {
    auto p = start(std::move(flags), std::move(wrap));
    EXPECT_TRUE(waitOn(p, done)) << "not done within a minute";
    usleep(static_cast<useconds_t>(ms) * 1000);
    return stop(p);
  }
  // Whether the loop has said `what` so far (see waitOn).
  bool saidSoFar(const std::string& what) const { return errSoFar.find(what) != std::string::npos; }
  // Whether the camera folder `cam` is down to `n` chunks.
  bool leftIn(const std::string& cam, size_t n) {
    return listTree(t / ("record/" + cam)).size() <= n;
  }
  size_t passes(const std::string& camera = "") {
    return occurrences(readFile(t / "passes"), "pass " + camera + (camera.empty() ? "" : "\n"));
  }

  TempDir t;
  std::string loop, tools;
  std::vector<std::string> extraEnv;
  std::string errSoFar;  // what the running loop has written to standard error, taken in by waitOn
};

}  // namespace camsweep::testsupport
