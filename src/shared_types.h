// The pieces the tasks share: the pair, the bounded pair queue, the counters,
// the completion latch, the ticker and the rendezvous signal.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace fgload {

using Clock = std::chrono::steady_clock;

// A counter written by the reader, read by the reporter; whole 64-bit loads
// and stores.
using Counter = std::atomic<std::int64_t>;

// The two fields of one input line, user first, follower second, exactly as
// read. A view: the bytes belong to the batch that holds the pair.
struct Pair {
  std::string_view user;
  std::string_view follower;
};

// Pairs stored back to back in one buffer, so that moving pairs between
// threads costs one hand-over per batch and no allocation per pair. Offsets
// are 32-bit, which is ample for batches of some hundreds of lines of at most
// 64 KiB, and keeps the bytes that cross between cores few.
class PairBatch {
 public:
  std::size_t size() const { return ends_.size() / 2; }
  bool empty() const { return ends_.empty(); }
  // The bytes of the fields it holds.
  std::size_t bytes() const { return used_; }
  void clear() {
    used_ = 0;
    ends_.clear();
  }

  void add(std::string_view user, std::string_view follower) {
    append(user);
    ends_.push_back(static_cast<std::uint32_t>(used_));
    append(follower);
    ends_.push_back(static_cast<std::uint32_t>(used_));
  }

  // Moves every pair of `other` to the end of this batch.
  void takeAll(PairBatch& other) {
    for (std::size_t i = 0; i < other.size(); ++i) add(other[i].user, other[i].follower);
    other.clear();
  }

  Pair operator[](std::size_t i) const {
    std::size_t userStart = i == 0 ? 0 : ends_[2 * i - 1];
    std::size_t userEnd = ends_[2 * i];
    return {std::string_view(bytes_.data() + userStart, userEnd - userStart),
            std::string_view(bytes_.data() + userEnd, ends_[2 * i + 1] - userEnd)};
  }

  void swap(PairBatch& other) noexcept {
    bytes_.swap(other.bytes_);
    ends_.swap(other.ends_);
    std::swap(used_, other.used_);
  }

 private:
  void append(std::string_view text) {
    if (used_ + text.size() > bytes_.size()) bytes_.resize(std::max(2 * bytes_.size(), used_ + text.size()));
    if (!text.empty()) std::memcpy(bytes_.data() + used_, text.data(), text.size());
    used_ += text.size();
  }

  std::vector<char> bytes_;  // grows, never shrinks: its first used_ bytes hold the pairs
  std::size_t used_ = 0;
  std::vector<std::uint32_t> ends_;  // where each user and each follower ends
};

// Field bytes a pair queue holds at most by default: long fields cannot grow
// the process, short ones (1000 pairs of some tens of bytes) never reach it.
inline constexpr std::size_t kDefaultQueueBytes = 4 << 20;
// The pairs the queue between the reader and the writer holds at most.
inline constexpr std::size_t kQueueCapacity = 1000;
// The field bytes at which the reader hands a batch over; batches joined in
// the queue stay within it too, so that no recycled buffer grows past it by
// more than one line.
inline constexpr std::size_t kBatchBytes = 256 << 10;

// Bounded FIFO of pairs for one producer and one consumer, holding at most
// `capacity` pairs and `byteCapacity` bytes of fields (a single batch larger
// than that still goes into an empty queue). Pairs go in and come out by
// batches: one lock round-trip per batch, not per pair. put() waits while the
// pairs do not fit, take() while the queue is empty; close() is called once
// by the producer, after which take() drains what is left and then reports
// Closed.
//
// The writer is the slow side, so the reader spends most of its time waiting
// on a full queue. Waking it after every take would cost a context switch per
// batch; it is woken only once half the queue is free, in pairs and in bytes.
class PairQueue {
 public:
  enum class TakeResult { Got, Closed, TimedOut };

  explicit PairQueue(std::size_t capacity, std::size_t byteCapacity = kDefaultQueueBytes)
      : capacity_(capacity), byteCapacity_(byteCapacity) {}

  std::size_t capacity() const { return capacity_; }
  std::size_t byteCapacity() const { return byteCapacity_; }

  // Moves the pairs of `batch` (at most capacity()) into the queue; `batch`
  // comes back empty, with a recycled buffer.
  void put(PairBatch& batch) {
    if (batch.empty()) return;
    std::unique_lock lock(mutex_);
    while (pairs_ > 0 && (pairs_ + batch.size() > capacity_ || bytes_ + batch.bytes() > byteCapacity_)) {
      producerWaiting_ = true;
      notFull_.wait(lock);
    }
    producerWaiting_ = false;
    pairs_ += batch.size();
    bytes_ += batch.bytes();
    // Small batches (a slow pipe) join the newest one, so that the number of
    // batches, and their buffers, stays small.
    if (!batches_.empty() && batches_.back().size() + batch.size() <= kJoinLimit &&
        batches_.back().bytes() + batch.bytes() <= kBatchBytes) {
      batches_.back().takeAll(batch);
    } else {
      batches_.emplace_back().swap(batch);
      if (!spare_.empty()) {
        batch.swap(spare_.back());
        spare_.pop_back();
      }
    }
    queued_.store(batches_.size(), std::memory_order_release);
    if (consumerWaiting_) notEmpty_.notify_one();
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_.store(true, std::memory_order_release);
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  // Replaces `batch` with the oldest queued batch; waits no later than
  // `deadline`. The old contents of `batch` are dropped, its buffer reused;
  // a take that times out or finds the queue closed leaves `batch` as it was.
  TakeResult takeUntil(PairBatch& batch, Clock::time_point deadline) {
    // A consumer that keeps up finds the queue empty often; a short spin
    // usually sees the next batch arrive and saves a sleep and a wake-up,
    // which cost far more than the batch itself.
    for (int spin = 0; spin < kSpins && queued_.load(std::memory_order_acquire) == 0; ++spin) {
      if (closed_.load(std::memory_order_acquire)) break;
      pause();
    }
    std::unique_lock lock(mutex_);
    while (batches_.empty()) {
      if (closed_) return TakeResult::Closed;
      consumerWaiting_ = true;
      if (deadline == Clock::time_point::max()) {
        notEmpty_.wait(lock);
      } else if (notEmpty_.wait_until(lock, deadline) == std::cv_status::timeout && batches_.empty() && !closed_) {
        consumerWaiting_ = false;
        return TakeResult::TimedOut;
      }
    }
    consumerWaiting_ = false;
    batch.clear();
    if (spare_.size() < kSpareBatches) spare_.emplace_back().swap(batch);
    batch.swap(batches_.front());
    batches_.pop_front();
    queued_.store(batches_.size(), std::memory_order_release);
    pairs_ -= batch.size();
    bytes_ -= batch.bytes();
    if (producerWaiting_ && pairs_ <= capacity_ / 2 && bytes_ <= byteCapacity_ / 2) notFull_.notify_one();
    return TakeResult::Got;
  }

  TakeResult take(PairBatch& batch) { return takeUntil(batch, Clock::time_point::max()); }

 private:
  static constexpr std::size_t kJoinLimit = 256;
  static constexpr std::size_t kSpareBatches = 4;
  static constexpr int kSpins = 4000;  // some tens of microseconds

  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  std::mutex mutex_;  // guards batches_, spare_, pairs_, bytes_ and the two waiting flags
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<PairBatch> batches_;
  std::vector<PairBatch> spare_;  // emptied buffers on their way back to the producer
  std::size_t capacity_;
  std::size_t byteCapacity_;
  std::size_t pairs_ = 0;
  std::size_t bytes_ = 0;               // field bytes of the queued pairs
  std::atomic<std::size_t> queued_{0};  // batches_.size(), for the spin outside the lock
  std::atomic<bool> closed_{false};
  bool producerWaiting_ = false;
  bool consumerWaiting_ = false;
};

// Completion latch: add() before a task starts, done() when it ends, wait()
// until the count is back at zero.
class Latch {
 public:
  void add(int n) {
    std::lock_guard lock(mutex_);
    count_ += n;
  }
  void done() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) zero_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    zero_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;  // guards count_
  std::condition_variable zero_;
  int count_ = 0;
};

// Counts `wg` down when it goes out of scope: a task's every way out.
struct CountDown {
  Latch& wg;
  ~CountDown() { wg.done(); }
};

// Periodic ticks on a fixed grid: the first one period after creation. It
// keeps at most one undelivered tick: ticks that fall while one is pending
// are dropped. After stop() no new tick is delivered; one already pending
// still is. It needs no thread of its own: a tick is pending when the clock
// has passed the next grid point, so a task waits for it by waiting on its own
// condition no later than deadline().
//
// One task takes ticks; any thread may stop the ticker.
class Ticker {
 public:
  explicit Ticker(Clock::duration period, Clock::time_point created = Clock::now())
      : period_(period), next_(created + period) {}

  // Delivers the pending tick, if there is one at `now`.
  bool tryTake(Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mutex_);
    if (now < next_ || next_ > stoppedAt_) return false;
    auto missed = (now - next_) / period_;  // ticks dropped while one was pending
    next_ += period_ * (missed + 1);
    return true;
  }

  // When the next tick falls due; max() once stopped with no tick pending.
  Clock::time_point deadline() {
    std::lock_guard lock(mutex_);
    return next_ > stoppedAt_ ? Clock::time_point::max() : next_;
  }

  void stop(Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mutex_);
    if (now < stoppedAt_) stoppedAt_ = now;
  }

 private:
  std::mutex mutex_;  // guards next_ and stoppedAt_
  const Clock::duration period_;
  Clock::time_point next_;
  Clock::time_point stoppedAt_ = Clock::time_point::max();
};

// Carries one value from one thread to another; send() returns only once the
// receiver has taken the value.
template <typename T>
class Rendezvous {
 public:
  void send(T value) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !value_.has_value(); });
    value_ = std::move(value);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !value_.has_value(); });
  }

  // The sent value, or nothing if none came before `deadline`.
  std::optional<T> receiveUntil(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return value_.has_value(); };
    if (deadline == Clock::time_point::max()) {
      changed_.wait(lock, ready);
    } else if (!changed_.wait_until(lock, deadline, ready)) {
      return std::nullopt;
    }
    std::optional<T> taken = std::move(value_);
    value_.reset();
    changed_.notify_all();
    return taken;
  }

  T receive() { return *receiveUntil(Clock::time_point::max()); }

 private:
  std::mutex mutex_;  // guards value_
  std::condition_variable changed_;
  std::optional<T> value_;
};

}  // namespace fgload
