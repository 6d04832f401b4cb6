#include <gtest/gtest.h>

#include "shared_types.h"

TEST(PairQueue, DrainsAfterClose) {
  fgload::PairQueue q(2);
  fgload::Pair p;
  p.assign("a", "b");
  q.put(p);
  q.close();
  fgload::Pair out;
  EXPECT_EQ(q.take(out), fgload::PairQueue::TakeResult::Got);
  EXPECT_EQ(out.user(), "a");
  EXPECT_EQ(q.take(out), fgload::PairQueue::TakeResult::Closed);
}
