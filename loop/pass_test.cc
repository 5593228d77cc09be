// The log lines of a pass that camsweep-loop holds after a failing one: each move and deletion
// its record confirms is logged once, whatever the order in which the end of the pass, the rest
// of its standard error and the rest of its record are seen; and, end to end, every move and
// deletion of a loop whose every other pass fails, on two CPUs shared with a busy process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/children.h"
#include "base/clock.h"
#include "base/fd.h"
#include "loop/loop_fixture.h"
#include "loop/pass.h"
#include "testsupport/testsupport.h"

namespace camsweep {
namespace {

using testsupport::occurrences;
using testsupport::readFile;

// Standard error, where the loop's Output writes, goes to a file while this lives.
class StderrToFile {
 public:
  explicit StderrToFile(const std::string& path)
      : saved_(::dup(STDERR_FILENO)),
        file_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
    EXPECT_TRUE(saved_.valid() && file_.valid());
    EXPECT_EQ(::dup2(file_.get(), STDERR_FILENO), STDERR_FILENO);
  }
  ~StderrToFile() { (void)::dup2(saved_.get(), STDERR_FILENO); }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;

 private:
  Fd saved_, file_;
};

class PassLogTest : public testsupport::LoopFixture {};

// One wait of the loop's for the pass alone, up to `timeout` seconds: what came is taken in.
void waitForPass(RunningPass& p, double timeout) {
  ChildSet set;
  set.children.push_back(&p.child);
  ASSERT_TRUE(waitChildren(set, timeout));
}

// A stand-in pass that writes its log lines and its record and ends, run as a pass held after a
// failing one. The loop's reads are driven: either the pass has ended before the one take-in
// that reads its last line and sees its end, or the end is seen (and the record read) while
// standard error is not read, so that the last line is read only when the pass is finished.
// Either way each line the record confirms is logged once, and only the others are unconfirmed.
TEST_F(PassLogTest, HeldLinesAreMatchedAgainstTheWholeRecord) {
  const std::string c1 = t / "record/cam/c1.jpg", c2 = t / "record/cam/c2.jpg";
  const std::string moving =
      "2026/12/21 10:00:00 moving " + c1 + " to " + t / "movement/cam/c1.jpg";
  const std::string deleting = "2026/12/21 10:00:01 deleting " + c2;
  const std::string record = "printf 'camsweep record 1\\n' >&3\n";
  const struct {
    const char* name;
    std::string body;
    std::string logged, unconfirmed;
  } cases[] = {
      {"a deletion done",
       "echo '" + deleting + "' >&2\n" + record + "printf 'deleted\\t%s\\nend\\tok\\n' '" + c2 +
           "' >&3",
       deleting + "\n", ""},
      // What the pipes hold once the pass has ended is all that is taken: no wait for the rest.
      {"a deletion done, and a process left holding both pipes",
       "/bin/sleep 300 &\necho $! > '" + t / "left.pid" + "'\necho '" + deleting + "' >&2\n" +
           record + "printf 'deleted\\t%s\\nend\\tok\\n' '" + c2 + "' >&3",
       deleting + "\n", ""},
      {"a move done, then a deletion that failed",
       "echo '" + moving + "' >&2\n" + record + "printf 'moved\\t%s\\t%s\\n' '" + c1 + "' '" +
           t / "movement/cam/c1.jpg" + "' >&3\necho '" + deleting + "' >&2\n" +
           "printf 'panic: remove " + c2 + ": read-only file system\\n' >&2\n" +
           "printf 'failed\\tother\\tdeletion\\t\\tremove\\nend\\tfailed\\n' >&3\nexit 2",
       moving + "\n", deleting + "\n"},
  };
  for (const auto& c : cases) {
    for (const bool lineBeforeEnd : {true, false}) {
      SCOPED_TRACE(std::string(c.name) +
                   (lineBeforeEnd ? ", read before its end" : ", read after its end"));
      testsupport::writeScript(t.path, "pass", c.body);
      const std::string said = t / "said";
      PassOutcome out;
      {
        const Settings s;
        const Output say;
        const StderrToFile capture(said);
        RunningPass p = startPass(PassStart{.camsweep = t / "pass",
                                            .root = t / "record",
                                            .camera = "cam",
                                            .env = {},
                                            .hold = true},
                                  monotonicSeconds());
        ASSERT_TRUE(p.child.exitFd.valid()) << "no pidfd";
        // The pass's end, waited for without reading its pipes.
        struct pollfd end = {p.child.exitFd.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&end, 1, 120'000), 1) << "the pass did not end";
        Fd withheld;
        if (!lineBeforeEnd) withheld = std::move(p.child.output);
        waitForPass(p, 0);
        takeIn(p, s, say, monotonicSeconds());
        ASSERT_TRUE(ended(p));
        if (!lineBeforeEnd) p.child.output = std::move(withheld);
        out = finishPass(p, s, say);
      }
      if (testsupport::exists(t / "left.pid")) {
        ::kill(static_cast<pid_t>(std::stol(readFile(t / "left.pid"))), SIGKILL);
        testsupport::removeTree(t / "left.pid");
      }
      EXPECT_EQ(readFile(said), c.logged);
      EXPECT_EQ(out.unconfirmed, c.unconfirmed);
    }
  }
}

// An interrupted pass that ignores the interrupt is killed once its grace, counted from the
// interrupt, has passed: 25 s after a stop (within the units' TimeoutStopSec=30s), 10 s after
// the pass timeout. The clock is the test's: the pass starts at 0, and no time is waited.
TEST_F(PassLogTest, AnInterruptedPassIsKilledAtItsGrace) {
  const struct {
    const char* name;
    bool stop;
    double interruptAt, grace;
  } cases[] = {{"a stop", true, 500, 25}, {"the pass timeout", false, 1000, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::removeTree(t / "ignoring");
    testsupport::writeScript(t.path, "pass",
                             "trap '' INT\n: > '" + (t / "ignoring") + "'\nexec /bin/sleep 60");
    Settings s;
    s.passTimeout = 1000;
    const Output say;
    RunningPass p = startPass(
        PassStart{.camsweep = t / "pass", .root = t / "record", .camera = "cam", .env = {}}, 0);
    ASSERT_TRUE(testsupport::waitForFile(t / "ignoring", 60000));
    if (c.stop) {
      takeIn(p, s, say, 1);
      interruptPass(p, c.interruptAt, true);
    } else {
      takeIn(p, s, say, c.interruptAt - 0.001);
      EXPECT_FALSE(p.interrupted);
      takeIn(p, s, say, c.interruptAt);
    }
    EXPECT_TRUE(p.interrupted);
    EXPECT_DOUBLE_EQ(deadlineOf(p, s), c.interruptAt + c.grace);
    takeIn(p, s, say, c.interruptAt + c.grace - 0.001);
    EXPECT_FALSE(p.killed);
    takeIn(p, s, say, c.interruptAt + c.grace);
    EXPECT_TRUE(p.killed);
    struct pollfd end = {p.child.exitFd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&end, 1, 120'000), 1) << "the pass did not end";
    waitForPass(p, 0);
    takeIn(p, s, say, c.interruptAt + c.grace);
    EXPECT_TRUE(ended(p));
    (void)finishPass(p, s, say);
  }
}

// A process that keeps the CPUs `cpus` busy until it is killed with the test.
struct Busy {
  explicit Busy(const std::string& cpus)
      : p(testsupport::startProcess(
            {"/usr/bin/taskset", "-c", cpus, "/bin/sh", "-c", "while :; do :; done"})) {}
  ~Busy() {
    ::kill(p.pid, SIGKILL);
    (void)testsupport::finishProcess(p);
  }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
  testsupport::StartedProcess p;
};

// The first two CPUs this process may use, as taskset takes them.
std::string twoCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  std::string out;
  int taken = 0;
  for (int c = 0; c < CPU_SETSIZE && taken < 2; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    out += (taken++ == 0 ? "" : ",") + std::to_string(c);
  }
  return out;
}

// The loop pinned to two CPUs that a busy process shares, compare failing on the first call
// of each pair (so that every other pass fails, and the pass after it is held), over a few hundred
// chunks with movements among them: every chunk deleted has its one deleting line, every chunk
// moved its one moving line, and a chunk still in the recording tree none.
TEST_F(PassLogTest, EveryMoveAndDeletionIsLoggedOnceWhileEveryOtherPassFails) {
  // The first compare of each pair fails (and leaves a mark), the next one counts.
  const std::string marks = t / "marks";
  testsupport::makeDirs(marks);
  testsupport::writeScript(
      tools, "compare",
      "m='" + marks +
          "'/$(/usr/bin/basename \"$(/usr/bin/dirname \"$5\")\")_$(/usr/bin/basename \"$5\")\n"
          "[ -e \"$m\" ] || { : > \"$m\"; exit 2; }\n"
          "if /usr/bin/cmp -s \"$5\" \"$6\"; then printf 0 >&2; else printf 900 >&2; fi\nexit 1");
  const std::vector<std::string> cams = {"a", "b", "c", "d"};
  std::vector<std::string> chunks;
  for (const std::string& cam : cams) {
    for (int i = 1; i <= 80; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/s%04d.jpg", i);
      // A movement now and then, and a window of moves after it.
      chunk(cam + name, i % 40 == 7 ? "moving" : "still", 1'000'000 + 10LL * i);
      chunks.push_back(cam + name);
    }
  }
  const std::string cpus = twoCpus();
  const Busy busy(cpus);
  auto p = start({"--jobs=2", "--no-ahead", "--retry=0", "--idle=0.05", "--report-every=600",
                  "--set-aside-after=0"},
                 {"/usr/bin/taskset", "-c", cpus});
  // Room for every line while the loop runs: the pipe is read only at its end.
  (void)::fcntl(p.errFd, F_SETPIPE_SZ, 1 << 20);
  auto done = [&] {
    for (const std::string& cam : cams) {
      if (!leftIn(cam, 2)) return false;
    }
    return true;
  };
  // Ten minutes at most, for a busy machine.
  for (int i = 0; i < 60000 && !done(); ++i) usleep(10 * 1000);
  EXPECT_TRUE(done()) << "not done within ten minutes";
  ::kill(p.pid, SIGTERM);
  auto got = testsupport::finishProcess(p, 60000);
  EXPECT_FALSE(got.timedOut) << "the loop did not end after the stop";
  EXPECT_EQ(got.exitCode, 0);
  size_t deleted = 0, moved = 0;
  for (const std::string& c : chunks) {
    SCOPED_TRACE(c);
    const std::string from = t / ("record/" + c);
    const bool kept = testsupport::exists(from);
    const bool saved = testsupport::exists(t / ("movement/" + c));
    EXPECT_FALSE(kept && saved);
    const size_t deleting = occurrences(got.err, " deleting " + from + "\n");
    const size_t moving = occurrences(got.err, " moving " + from + " to ");
    EXPECT_EQ(deleting, !kept && !saved ? 1u : 0u);
    EXPECT_EQ(moving, saved ? 1u : 0u);
    deleted += !kept && !saved ? 1 : 0;
    moved += saved ? 1 : 0;
  }
  EXPECT_GT(moved, 0u);
  EXPECT_GT(deleted, 0u);
  EXPECT_GT(occurrences(got.err, "panic: "), 0u) << "no pass failed";
}

}  // namespace
}  // namespace camsweep
