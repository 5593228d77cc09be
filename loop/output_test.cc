#include "loop/output.h"

#include <gtest/gtest.h>

namespace camsweep {
namespace {

// The one rate rule, over a run of looks: said at the first look, not again within `every`,
// again once `every` has passed, and at once when what it tells of began anew since.
TEST(SayAgain, AtMostOnceEachPeriodAndAtOnceForWhatBeganAnew) {
  const struct {
    double t;
    double since;
    bool said;
  } looks[] = {
      {100, -1e18, true},    // never said before
      {100, -1e18, false},   // the same moment
      {3699, -1e18, false},  // just short of the period
      {3700, -1e18, true},   // the period has passed
      {3800, 3700, false},   // began when it was said: the same time
      {3900, 3850, true},    // began anew since it was said
      {3950, 3850, false},   // the same, within the period
      {7500, 3850, true},    // the period has passed again
  };
  double saidAt = -1e18;
  for (const auto& l : looks) {
    SCOPED_TRACE(l.t);
    const double before = saidAt;
    EXPECT_EQ(sayAgain(saidAt, l.t, 3600, l.since), l.said);
    EXPECT_EQ(saidAt, l.said ? l.t : before);
  }
}

}  // namespace
}  // namespace camsweep
