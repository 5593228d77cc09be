/*
 * Drives both ends of the wire within one process, over a socket pair that queues the messages
 * until the other end is read. The first test follows a request and two replies across; the other
 * two give the parser and the sender input they must refuse.
 */
#include "base/enginewire.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <string>

namespace camsweep {
namespace {

// A request crosses with the folder's descriptor; the replies come in order, whole, reasons with
// spaces in them and all.
TEST(EngineWire, RequestsAndRepliesCrossWhole) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  const Fd pass(sv[0]), worker(sv[1]);
  const Fd folder(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(sendRequest(pass.get(), folder.get(), "c 1.jpg", "c2.jpg").has_value());
  auto req = receiveRequest(worker.get());
  ASSERT_TRUE(req.has_value()) << req.error().text;
  ASSERT_TRUE(req->has_value());
  EXPECT_EQ((*req)->a, "c 1.jpg");
  EXPECT_EQ((*req)->b, "c2.jpg");
  struct stat got {
  }, sent{};
  // Equal inodes show that the received descriptor, which has a number of its own, leads to the
  // folder that was sent.
  ASSERT_EQ(::fstat((*req)->folder.get(), &got), 0);
  ASSERT_EQ(::fstat(folder.get(), &sent), 0);
  EXPECT_EQ(got.st_ino, sent.st_ino);

  EngineReply counted;
  counted.pixels = 2073600;
  counted.count = "1.23457e+06";
  // Values at the edges: the hash is too large for a signed 64-bit word, and the change time is
  // one nanosecond short of the next second.
  counted.a = Fingerprint{.dev = 2049,
                          .ino = 77,
                          .size = 123456,
                          .mtime = {1'000'000, 5},
                          .ctime = {1'000'001, 999'999'999},
                          .hashed = true,
                          .hash = 18'446'744'073'709'551'615ULL};
  counted.b = counted.a;
  counted.b.hash = 1;
  EngineReply refused;
  refused.reason = "changed while read";
  for (const EngineReply& r : {counted, refused}) {
    ASSERT_TRUE(sendReply(worker.get(), r).has_value());
  }
  bool ended = false;
  for (const EngineReply& want : {counted, refused}) {
    auto r = takeReply(pass.get(), ended);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(replyText(**r), replyText(want));
    EXPECT_EQ((*r)->reason, want.reason);
    EXPECT_TRUE(sameFingerprint((*r)->a, want.a));
    EXPECT_TRUE(sameFingerprint((*r)->b, want.b));
  }
  // The worker's end is still open, so an empty queue gives no reply and leaves `ended` false.
  auto none = takeReply(pass.get(), ended);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(ended);
}

TEST(EngineWire, WhatIsNoReplyIsRefused) {
  const std::string good = replyText(EngineReply{});
  ASSERT_TRUE(parseReply(good).has_value()) << good;
  // In turn: no words, too few, the reason cut off so that only 19 words end in a space, pixels of
  // "x0", and a doubled space that makes the count empty.
  for (const std::string& bad :
       {std::string(""), std::string("1 - 2 3"), good.substr(0, good.rfind(' ')), "x" + good,
        good.substr(0, good.find(' ')) + "  " + good.substr(good.find(' ') + 1)}) {
    EXPECT_FALSE(parseReply(bad).has_value()) << bad;
  }
}

TEST(EngineWire, NamesTheWireCannotCarryAreNotSent) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  const Fd pass(sv[0]), worker(sv[1]);
  // The explicit length keeps the NUL, at which a plain literal would stop. The last name fills
  // the 1024 bytes by itself.
  for (const std::string& bad : {std::string(""), std::string("a/b"), std::string("a\0b", 3),
                                 std::string(kWireMessage, 'x')}) {
    EXPECT_FALSE(sendRequest(pass.get(), 0, bad, "c.jpg").has_value());
  }
}

}  // namespace
}  // namespace camsweep
