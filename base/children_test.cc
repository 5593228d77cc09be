#include "base/children.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/log.h"
#include "base/run.h"

namespace camsweep {
namespace {

struct Pipe {
  Fd rd, wr;
};

// A pipe that does not block, with room for a MiB.
Pipe roomyPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return {};
  Pipe p{.rd = Fd(fds[0]), .wr = Fd(fds[1])};
  (void)::fcntl(p.wr.get(), F_SETPIPE_SZ, 1 << 20);
  return p;
}

bool writeAllOf(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Several reads' worth waits in the pipe: all of it is taken at once, what passes the limit
// (counted with what `out` held before) is counted, and the pipe is at its end only once its
// writer has gone.
TEST(DrainAvailable, TakesAllThereIsWithinTheLimit) {
  std::string sent;
  for (int i = 0; sent.size() < 300'000; ++i) sent += std::to_string(i) + "\n";
  const struct {
    size_t limit;
    size_t kept;
  } cases[] = {{SIZE_MAX, sent.size()}, {1005, 1000}, {5, 0}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    Pipe p = roomyPipe();
    ASSERT_TRUE(p.rd.valid());
    std::string out = "held ";
    size_t dropped = 3;
    EXPECT_FALSE(drainAvailable(p.rd.get(), out, c.limit, &dropped)) << "nothing there yet";
    EXPECT_EQ(out, "held ");
    EXPECT_EQ(dropped, 3u);
    ASSERT_TRUE(writeAllOf(p.wr.get(), sent));
    EXPECT_FALSE(drainAvailable(p.rd.get(), out, c.limit, &dropped)) << "its writer is there";
    EXPECT_EQ(out, "held " + sent.substr(0, c.kept));
    EXPECT_EQ(dropped, 3 + sent.size() - c.kept);
    p.wr.reset();
    EXPECT_TRUE(drainAvailable(p.rd.get(), out, c.limit, nullptr)) << "its end";
    EXPECT_EQ(out, "held " + sent.substr(0, c.kept));
  }
}

TEST(DrainAvailable, AReadErrorIsTheEnd) {
  std::string out;
  EXPECT_TRUE(drainAvailable(-1, out, SIZE_MAX, nullptr));
  EXPECT_TRUE(out.empty());
}

// A child of /bin/sh running `script`, with `fd3` (when >= 0) as its descriptor 3.
WatchedChild shell(const std::string& script, bool pidfd, int fd3 = -1) {
  const std::string args[] = {"-c", script};
  auto c = startJoined(
      "/bin/sh", "sh", args,
      ChildOptions{.mask = nullptr, .fd3 = fd3, .folderFd = -1, .env = {}, .pidfd = pidfd});
  EXPECT_TRUE(c) << c.error().text;
  return c ? std::move(*c) : WatchedChild{};
}

// Waits until every child of the set has ended and closed its pipe and extra descriptor; false
// when that takes more than 600 waits of up to a second (a hang).
bool waitAllOver(ChildSet& set) {
  auto over = [&] {
    for (const WatchedChild* c : set.children) {
      if (stillWatched(*c) || c->extra.valid()) return false;
    }
    return true;
  };
  for (int i = 0; i < 600 && !over(); ++i) {
    auto waited = waitChildren(set, 1);
    EXPECT_TRUE(waited) << waited.error().text;
    if (!waited) return false;
  }
  return over();
}

// One set watches children that end in different ways, one with a descriptor of the caller's
// beside it, and the caller's own descriptor; each end is typed, each pipe read to its end, and
// the caller's descriptor found readable; with a pidfd and with waitid polled.
TEST(ChildSet, OneWaitWatchesEveryChildAndTheCallersOwn) {
  for (const bool pidfd : {true, false}) {
    SCOPED_TRACE(pidfd ? "pidfd" : "waitid polled");
    int rec[2];
    ASSERT_EQ(::pipe2(rec, O_CLOEXEC | O_NONBLOCK), 0);
    Fd recWrite(rec[1]);
    WatchedChild exits = shell("echo out; echo record >&3; exit 3", pidfd, recWrite.get());
    exits.extra = Fd(rec[0]);
    recWrite.reset();
    WatchedChild killed = shell("echo before; kill -KILL $$", pidfd);
    WatchedChild dumps = shell("ulimit -c 0; kill -SEGV $$", pidfd);
    int own[2];
    ASSERT_EQ(::pipe2(own, O_CLOEXEC), 0);
    Fd ownRead(own[0]), ownWrite(own[1]);
    ASSERT_EQ(::write(ownWrite.get(), "x", 1), 1);
    ChildSet set;
    set.children = {&exits, &killed, &dumps};
    const int slot = addOwn(set, ownRead.get());
    EXPECT_EQ(addOwn(set, -1), -1) << "an invalid descriptor is no slot";
    ASSERT_TRUE(waitChildren(set, -1));
    EXPECT_TRUE(ownReady(set, slot));
    char x = 0;
    ASSERT_EQ(::read(ownRead.get(), &x, 1), 1) << "the caller's to read";
    ASSERT_TRUE(waitAllOver(set));
    EXPECT_EQ(exits.out, "out\n");
    EXPECT_EQ(exits.extraIn, "record\n");
    EXPECT_TRUE(exitedWithCode(exits.end, 3));
    EXPECT_EQ(killed.out, "before\n");
    EXPECT_TRUE(endedBy(killed.end, SIGKILL));
    EXPECT_TRUE(endedBy(dumps.end, SIGSEGV));
    for (WatchedChild* c : set.children) {
      EXPECT_FALSE(c->reaped) << "left to the caller";
      EXPECT_EQ(c->waitErr, 0);
      ASSERT_TRUE(reapChild(*c));
    }
    EXPECT_TRUE(exitedWithCode(exits.end, 3)) << "the same end once reaped";
  }
}

// A child that the caller talks to through its extra descriptor, a socket: a request written,
// the reply taken in by the wait; a wait of 0 s only looks, and takes in nothing of a child that
// has written nothing.
TEST(ChildSet, ARequestAndItsReplyThroughTheExtraDescriptor) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Fd theirs(sv[1]);
  // Ours only does not block: the child reads its requests as from any socket.
  ASSERT_EQ(::fcntl(sv[0], F_SETFL, O_NONBLOCK), 0);
  WatchedChild worker =
      shell("while read -r line <&3; do echo \"reply $line\" >&3; done", true, theirs.get());
  worker.extra = Fd(sv[0]);
  theirs.reset();
  ChildSet set;
  set.children.push_back(&worker);
  ASSERT_TRUE(waitChildren(set, 0));
  EXPECT_FALSE(worker.ended);
  EXPECT_EQ(worker.extraIn, "");
  ASSERT_EQ(::write(worker.extra.get(), "one\n", 4), 4);
  for (int i = 0; i < 600 && worker.extraIn != "reply one\n"; ++i) {
    ASSERT_TRUE(waitChildren(set, 1));
  }
  EXPECT_EQ(worker.extraIn, "reply one\n");
  // Its end: the request side closed, the loop ends, and so does the child.
  ASSERT_EQ(::shutdown(worker.extra.get(), SHUT_WR), 0);
  ASSERT_TRUE(waitAllOver(set));
  EXPECT_TRUE(succeeded(worker.end));
  ASSERT_TRUE(reapChild(worker));
}

// A worker runs in a process group of its own, writes into its pipe, holds none of this
// process's other descriptors (a pipe's write end kept here is not kept open by it), and its
// status is its end.
TEST(StartWorker, ItsOwnGroupItsPipeNothingElseOfOurs) {
  int held[2];
  ASSERT_EQ(pipe2(held, O_CLOEXEC), 0);
  const int heldWrite = held[1];
  auto child = startWorker([heldWrite](int out) {
    const bool ownGroup = getpgid(0) == getpid();
    const bool closed = fcntl(heldWrite, F_GETFD) < 0;
    const std::string said =
        std::string(ownGroup ? "group" : "no group") + " " + (closed ? "closed" : "open");
    (void)writeAll(out, said);
    return 7;
  });
  ASSERT_TRUE(child) << child.error().text;
  close(held[0]);
  close(held[1]);
  WatchedChild& w = *child;
  ChildSet set;
  set.children.push_back(&w);
  // Until its end: a pipe that this process still held open elsewhere would never end.
  while (w.output.valid()) {
    auto waited = waitChildren(set, -1);
    ASSERT_TRUE(waited) << waited.error().text;
  }
  ASSERT_TRUE(reapChild(w).has_value());
  EXPECT_EQ(w.out, "group closed");
  EXPECT_TRUE(exitedWithCode(w.end, 7));
}

}  // namespace
}  // namespace camsweep
