#include <gtest/gtest.h>

#include <thread>

#include "shared_types.h"

namespace fgload {
namespace {

using std::chrono::milliseconds;

Pair makePair(const std::string& user, const std::string& follower) {
  Pair pair;
  pair.assign(user, follower);
  return pair;
}

TEST(Pair, KeepsBothFieldsExactly) {
  Pair pair = makePair("", " x\r");
  EXPECT_EQ(pair.user(), "");
  EXPECT_EQ(pair.follower(), " x\r");
  Pair other = makePair("12", "34");
  pair.swap(other);
  EXPECT_EQ(pair.user(), "12");
  EXPECT_EQ(pair.follower(), "34");
  EXPECT_EQ(other.follower(), " x\r");
}

TEST(PairQueue, DeliversInOrderThenReportsClosedAfterDraining) {
  PairQueue queue(3);
  for (int i = 0; i < 3; ++i) {
    Pair pair = makePair(std::to_string(i), "f");
    queue.put(pair);
  }
  queue.close();
  Pair out;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(queue.take(out), PairQueue::TakeResult::Got);
    EXPECT_EQ(out.user(), std::to_string(i));
  }
  EXPECT_EQ(queue.take(out), PairQueue::TakeResult::Closed);
  EXPECT_EQ(queue.take(out), PairQueue::TakeResult::Closed);
}

TEST(PairQueue, TakeTimesOutWhenEmpty) {
  PairQueue queue(1);
  Pair out;
  EXPECT_EQ(queue.takeUntil(out, Clock::now() + milliseconds(20)), PairQueue::TakeResult::TimedOut);
}

TEST(PairQueue, PutWaitsWhileFullAndNothingIsLostAcrossThreads) {
  constexpr int kPairs = 100000;
  PairQueue queue(1000);
  std::thread producer([&] {
    Pair pair;
    for (int i = 0; i < kPairs; ++i) {
      pair.assign(std::to_string(i), "f");
      queue.put(pair);
    }
    queue.close();
  });
  Pair out;
  int expected = 0;
  while (queue.take(out) == PairQueue::TakeResult::Got) {
    ASSERT_EQ(out.user(), std::to_string(expected));
    ++expected;
  }
  producer.join();
  EXPECT_EQ(expected, kPairs);
}

TEST(PairQueue, HoldsAtMostItsCapacity) {
  PairQueue queue(2);
  std::atomic<int> put{0};
  std::thread producer([&] {
    Pair pair;
    for (int i = 0; i < 3; ++i) {
      pair.assign("u", "f");
      queue.put(pair);
      ++put;
    }
  });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(put.load(), 2);  // the third put waits for room
  Pair out;
  queue.take(out);
  producer.join();
  EXPECT_EQ(put.load(), 3);
}

TEST(Ticker, FirstTickOnePeriodAfterCreationAndAtMostOnePending) {
  const Clock::time_point t0 = Clock::now();
  Ticker ticker(milliseconds(100), t0);
  EXPECT_EQ(ticker.deadline(), t0 + milliseconds(100));
  EXPECT_FALSE(ticker.tryTake(t0 + milliseconds(99)));
  // Three periods pass undelivered: one tick is kept, the others dropped.
  EXPECT_TRUE(ticker.tryTake(t0 + milliseconds(350)));
  EXPECT_FALSE(ticker.tryTake(t0 + milliseconds(350)));
  EXPECT_EQ(ticker.deadline(), t0 + milliseconds(400));
  EXPECT_TRUE(ticker.tryTake(t0 + milliseconds(400)));
}

TEST(Ticker, DeliversNoNewTickAfterStopButKeepsAPendingOne) {
  const Clock::time_point t0 = Clock::now();
  Ticker ticker(milliseconds(100), t0);
  ticker.stop(t0 + milliseconds(150));  // the tick at 100 is pending
  EXPECT_TRUE(ticker.tryTake(t0 + milliseconds(500)));
  EXPECT_FALSE(ticker.tryTake(t0 + milliseconds(900)));
  EXPECT_EQ(ticker.deadline(), Clock::time_point::max());

  Ticker idle(milliseconds(100), t0);
  idle.stop(t0 + milliseconds(50));
  EXPECT_FALSE(idle.tryTake(t0 + milliseconds(500)));
}

TEST(Rendezvous, SendWaitsUntilTheReceiverTakesTheValue) {
  Rendezvous<bool> signal;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    signal.send(true);
    sent = true;
  });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(signal.receive(), true);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(Rendezvous, ReceiveGivesUpAtItsDeadline) {
  Rendezvous<bool> signal;
  EXPECT_FALSE(signal.receiveUntil(Clock::now() + milliseconds(20)).has_value());
}

TEST(Latch, ReleasesTheWaiterWhenAllTasksAreDone) {
  Latch latch;
  latch.add(2);
  std::atomic<bool> released{false};
  std::thread waiter([&] {
    latch.wait();
    released = true;
  });
  latch.done();
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_FALSE(released.load());
  latch.done();
  waiter.join();
  EXPECT_TRUE(released.load());
}

}  // namespace
}  // namespace fgload
