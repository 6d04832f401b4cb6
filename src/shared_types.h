// The pieces the tasks share: the pair, the bounded pair queue, the counters,
// the completion latch, the ticker and the rendezvous signal.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fgload {

using Clock = std::chrono::steady_clock;

// An error value: empty when the operation succeeded, else the error's text.
using Error = std::optional<std::string>;

// One written by the reader, read by the reporter; whole 64-bit loads and stores.
using Counter = std::atomic<std::int64_t>;

// The two fields of one input line, user first, follower second, exactly as
// read. Both live in one string so that moving a pair through the queue swaps
// buffers instead of allocating.
class Pair {
 public:
  void assign(std::string_view user, std::string_view follower) {
    text_.resize(user.size() + follower.size());
    if (!user.empty()) std::memcpy(text_.data(), user.data(), user.size());
    if (!follower.empty()) std::memcpy(text_.data() + user.size(), follower.data(), follower.size());
    split_ = user.size();
  }
  std::string_view user() const { return std::string_view(text_).substr(0, split_); }
  std::string_view follower() const { return std::string_view(text_).substr(split_); }
  void swap(Pair& other) noexcept {
    text_.swap(other.text_);
    std::swap(split_, other.split_);
  }

 private:
  std::string text_;
  std::size_t split_ = 0;
};

// Bounded FIFO of pairs for one producer and one consumer. put() waits while
// the queue is full, take() while it is empty; close() is called once by the
// producer, after which take() drains what is left and then reports Closed.
//
// The writer is the slow side, so the reader spends most of its time waiting
// on a full queue. Waking it after every take would cost a context switch per
// pair; it is woken only once half the queue is free.
class PairQueue {
 public:
  enum class TakeResult { Got, Closed, TimedOut };

  explicit PairQueue(std::size_t capacity) : slots_(capacity) {}

  std::size_t capacity() const { return slots_.size(); }

  // Moves the pair into the queue; `pair` gets back an old buffer to reuse.
  void put(Pair& pair) {
    std::unique_lock lock(mutex_);
    while (size_ == slots_.size()) {
      producerWaiting_ = true;
      notFull_.wait(lock);
    }
    producerWaiting_ = false;
    slots_[(head_ + size_) % slots_.size()].swap(pair);
    ++size_;
    if (consumerWaiting_) notEmpty_.notify_one();
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  // Takes the oldest pair into `pair`; waits no later than `deadline`.
  TakeResult takeUntil(Pair& pair, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    while (size_ == 0) {
      if (closed_) return TakeResult::Closed;
      consumerWaiting_ = true;
      if (deadline == Clock::time_point::max()) {
        notEmpty_.wait(lock);
      } else if (notEmpty_.wait_until(lock, deadline) == std::cv_status::timeout && size_ == 0 && !closed_) {
        consumerWaiting_ = false;
        return TakeResult::TimedOut;
      }
    }
    consumerWaiting_ = false;
    slots_[head_].swap(pair);
    head_ = (head_ + 1) % slots_.size();
    --size_;
    if (producerWaiting_ && size_ <= slots_.size() / 2) notFull_.notify_one();
    return TakeResult::Got;
  }

  TakeResult take(Pair& pair) { return takeUntil(pair, Clock::time_point::max()); }

 private:
  std::mutex mutex_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::vector<Pair> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  bool closed_ = false;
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
  std::mutex mutex_;
  std::condition_variable zero_;
  int count_ = 0;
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
  std::mutex mutex_;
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
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<T> value_;
};

}  // namespace fgload
