#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "chunked_source.h"
#include "input/pair_reader.h"
#include "shared_types.h"

namespace fgload {
namespace {

using std::chrono::milliseconds;

// How soon a sleeping side must be woken, with room for a loaded machine.
constexpr std::chrono::seconds kPrompt{5};

PairBatch batchOf(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  PairBatch batch;
  for (const auto& [user, follower] : pairs) batch.add(user, follower);
  return batch;
}

std::vector<std::string> contents(const PairBatch& batch) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    out.push_back(std::string(batch[i].user) + "|" + std::string(batch[i].follower));
  }
  return out;
}

TEST(PairBatch, KeepsEveryFieldExactlyAndReusesItsBuffer) {
  PairBatch batch = batchOf({{"", " x\r"}, {"12", "34"}, {std::string(5000, 'u'), ""}});
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(contents(batch)[0], "| x\r");
  EXPECT_EQ(contents(batch)[1], "12|34");
  EXPECT_EQ(batch[2].user.size(), 5000u);
  EXPECT_EQ(batch[2].follower, "");
  batch.clear();
  EXPECT_TRUE(batch.empty());
  batch.add("a", "b");
  EXPECT_EQ(contents(batch), (std::vector<std::string>{"a|b"}));
}

TEST(PairQueue, DeliversInOrderThenReportsClosedAfterDraining) {
  PairQueue queue(1000);
  for (int i = 0; i < 3; ++i) {
    PairBatch batch = batchOf({{std::to_string(i), "a"}, {std::to_string(i), "b"}});
    queue.put(batch);
    EXPECT_TRUE(batch.empty());
  }
  queue.close();
  std::vector<std::string> got;
  PairBatch out;
  while (queue.take(out) == PairQueue::TakeResult::Got) {
    for (const auto& pair : contents(out)) got.push_back(pair);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"0|a", "0|b", "1|a", "1|b", "2|a", "2|b"}));
  EXPECT_EQ(queue.take(out), PairQueue::TakeResult::Closed);
}

TEST(PairQueue, TakeTimesOutWhenEmptyAndLeavesTheBatchAlone) {
  PairQueue queue(10);
  PairBatch out = batchOf({{"kept", "1"}});
  EXPECT_EQ(queue.takeUntil(out, Clock::now() + milliseconds(20)), PairQueue::TakeResult::TimedOut);
  EXPECT_EQ(contents(out), (std::vector<std::string>{"kept|1"}));
}

TEST(PairQueue, HoldsAtMostItsCapacityInPairs) {
  PairQueue queue(4);
  std::atomic<int> batchesPut{0};
  std::thread producer([&] {
    for (int i = 0; i < 3; ++i) {
      PairBatch batch = batchOf({{"u", std::to_string(i)}, {"u", "x"}});
      queue.put(batch);
      ++batchesPut;
    }
  });
  // However slow the machine, two batches (4 pairs) go in; the third never
  // does before a take makes room.
  for (const auto giveUp = Clock::now() + std::chrono::seconds(10); batchesPut < 2 && Clock::now() < giveUp;) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(batchesPut.load(), 2);
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(batchesPut.load(), 2);
  PairBatch out;
  EXPECT_EQ(queue.take(out), PairQueue::TakeResult::Got);
  for (const auto giveUp = Clock::now() + kPrompt; batchesPut < 3 && Clock::now() < giveUp;) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(batchesPut.load(), 3) << "the producer was not woken by the take";
  queue.close();  // wakes it in any case, so that a failure is reported, not hung
  producer.join();
}

// Long fields: the queue's bound in bytes holds whatever the pairs' size,
// and a single batch larger than the bound still goes into an empty queue.
TEST(PairQueue, HoldsAtMostItsCapacityInFieldBytes) {
  constexpr std::size_t kField = 100000;
  PairQueue queue(1000, 3 * kField + 10);
  std::atomic<int> batchesPut{0};
  std::thread producer([&] {
    for (int i = 0; i < 4; ++i) {
      PairBatch batch = batchOf({{std::string(kField - 1, 'u'), std::to_string(i)}});
      queue.put(batch);
      ++batchesPut;
    }
    PairBatch huge = batchOf({{std::string(10 * kField, 'h'), "1"}});
    queue.put(huge);
    ++batchesPut;
  });
  for (const auto giveUp = Clock::now() + std::chrono::seconds(10); batchesPut < 3 && Clock::now() < giveUp;) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(batchesPut.load(), 3) << "three pairs fill the bytes, far below the 1000 pairs";
  PairBatch out;
  std::vector<std::string> followers;
  while (followers.size() < 5 && queue.takeUntil(out, Clock::now() + kPrompt) == PairQueue::TakeResult::Got) {
    for (std::size_t i = 0; i < out.size(); ++i) followers.emplace_back(out[i].follower);
  }
  EXPECT_EQ(followers, (std::vector<std::string>{"0", "1", "2", "3", "1"}));
  queue.close();
  producer.join();
  EXPECT_EQ(batchesPut.load(), 5);
}

// Batches joined in the queue stay within kBatchBytes, so that no buffer
// that the queue hands round grows with long fields.
TEST(PairQueue, JoinsBatchesOnlyWithinTheBatchBytes) {
  PairQueue queue(1000, std::size_t{64} << 20);
  for (int i = 0; i < 100; ++i) {
    PairBatch batch = batchOf({{std::to_string(i), std::string(60000, 'f')}});
    queue.put(batch);
  }
  PairBatch small = batchOf({{"a", "b"}});
  queue.put(small);
  queue.close();
  PairBatch out;
  std::size_t pairs = 0;
  std::size_t largest = 0;
  while (queue.take(out) == PairQueue::TakeResult::Got) {
    pairs += out.size();
    largest = std::max(largest, out.bytes());
  }
  EXPECT_EQ(pairs, 101u);
  EXPECT_GT(largest, 60000u) << "batches of long fields are still joined";
  EXPECT_LE(largest, kBatchBytes);
}

// Through the reader, a batch holds at most one buffer of lines: the reader
// hands its batch over before every read.
TEST(PairQueue, ReaderBatchesAreBoundedInBytes) {
  constexpr std::size_t kLines = 900;  // within the queue's 1000 pairs
  std::string input;
  for (std::size_t i = 0; i < kLines; ++i) input += std::to_string(i) + "\t" + std::string(3000, 'f') + "\n";
  ChunkedSource source(input, {1 << 20});
  Counter pos{0};
  Counter counter{0};
  // No consumer while the reader runs: everything waits in the queue.
  PairQueue users(kQueueCapacity, std::size_t{64} << 20);
  EXPECT_FALSE(queuePairs(source, pos, counter, users, [](std::string_view) {}));
  users.close();
  PairBatch batch;
  std::size_t pairs = 0;
  while (users.take(batch) == PairQueue::TakeResult::Got) {
    pairs += batch.size();
    EXPECT_LE(batch.bytes(), kBatchBytes);
  }
  EXPECT_EQ(pairs, kLines);
}

// A side asleep in the queue is woken by the call that lets it go on: a lost
// wake-up leaves it asleep until its deadline (the writer's is the next
// commit, 30 s away) or for ever. kPrompt is far beyond any scheduling
// delay, so only a lost wake-up fails this.
TEST(PairQueue, SleepingSideIsWokenPromptly) {
  enum class Wake { Put, Close, Take };
  const struct {
    const char* label;
    Wake wake;
    bool farDeadline;  // takeUntil, as the writer waits, rather than take
  } cases[] = {
      {"consumer in take, woken by put", Wake::Put, false},
      {"consumer in takeUntil, woken by put", Wake::Put, true},
      {"consumer in take, woken by close", Wake::Close, false},
      {"consumer in takeUntil, woken by close", Wake::Close, true},
      {"producer in put, woken by take", Wake::Take, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PairQueue queue(2);
    std::promise<void> woken;
    std::future<void> wokenFuture = woken.get_future();
    std::thread sleeper([&] {
      PairBatch batch = batchOf({{"1", "2"}, {"3", "4"}});
      if (c.wake == Wake::Take) {
        queue.put(batch);  // fills the queue
        batch = batchOf({{"5", "6"}});
        queue.put(batch);
      } else if (c.farDeadline) {
        queue.takeUntil(batch, Clock::now() + std::chrono::minutes(5));
      } else {
        queue.take(batch);
      }
      woken.set_value();
    });
    // Past the consumer's spin: the sleeper is asleep on its condition.
    std::this_thread::sleep_for(milliseconds(100));
    PairBatch batch = batchOf({{"7", "8"}});
    switch (c.wake) {
      case Wake::Put:
        queue.put(batch);
        break;
      case Wake::Close:
        queue.close();
        break;
      case Wake::Take:
        EXPECT_EQ(queue.take(batch), PairQueue::TakeResult::Got);
        break;
    }
    const bool prompt = wokenFuture.wait_for(kPrompt) == std::future_status::ready;
    EXPECT_TRUE(prompt) << "still asleep after " << kPrompt.count() << " s";
    if (!prompt) {
      // Free it by the other ways, so that the failure is reported, not hung.
      queue.close();
      batch = batchOf({{"9", "10"}});
      queue.put(batch);
    }
    sleeper.join();
  }
}

TEST(PairQueue, NothingIsLostOrReorderedAcrossThreads) {
  constexpr int kPairs = 200000;
  PairQueue queue(1000);
  std::thread producer([&] {
    PairBatch batch;
    for (int i = 0; i < kPairs; ++i) {
      batch.add(std::to_string(i), "f");
      // Uneven batch sizes, small ones included, as a slow pipe produces.
      if (batch.size() == static_cast<std::size_t>(1 + i % 300)) queue.put(batch);
    }
    queue.put(batch);
    queue.close();
  });
  PairBatch out;
  int expected = 0;
  while (queue.take(out) == PairQueue::TakeResult::Got) {
    for (std::size_t i = 0; i < out.size(); ++i) {
      ASSERT_EQ(out[i].user, std::to_string(expected));
      ++expected;
    }
  }
  producer.join();
  EXPECT_EQ(expected, kPairs);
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
