#include "base/wait.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/fd.h"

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

}  // namespace
}  // namespace camsweep
