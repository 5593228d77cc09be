#include "base/cancel.h"
#include "base/seams.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace camsweep {
namespace {

bool intrBlocked() {
  sigset_t now;
  sigprocmask(SIG_SETMASK, nullptr, &now);
  return sigismember(&now, SIGINT) == 1;
}

TEST(CancelToken, UnboundTokenIsCancelledOnlyByHand) {
  CancelToken t = unboundToken();
  EXPECT_FALSE(isCancelled(t));
  cancelToken(t);
  EXPECT_TRUE(isCancelled(t));
}

TEST(CancelToken, FirstInterruptCancelsAndLaterOnesDoNothing) {
  auto t = bindInterrupt();
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(intrBlocked());
  EXPECT_FALSE(isCancelled(*t));
  raise(SIGINT);  // the process survives: the signal only cancels the token
  EXPECT_TRUE(isCancelled(*t));
  raise(SIGINT);
  raise(SIGINT);
  EXPECT_TRUE(isCancelled(*t));
  releaseInterrupt(*t);
  EXPECT_FALSE(intrBlocked());
}

TEST(CancelToken, ReleaseSwallowsAnInterruptNotYetRead) {
  auto t = bindInterrupt();
  ASSERT_TRUE(t.has_value());
  raise(SIGINT);
  releaseInterrupt(*t);  // must not let the pending interrupt end the test process
  EXPECT_TRUE(t->cancelled);
  EXPECT_FALSE(intrBlocked());
}

}  // namespace
}  // namespace camsweep
