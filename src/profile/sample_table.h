// The table the SIGPROF handler counts stacks into: distinct stacks and how
// many samples hit each, in memory reserved before sampling starts.
//
// count() is async-signal-safe and lock-free: it allocates nothing, takes no
// lock, and any number of threads' handlers may run it at once. read() is for
// an ordinary thread once no count() can be running any more.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fgload {

// Frames kept of one stack; the walk stops there.
inline constexpr std::uint32_t kMaxStackDepth = 48;

// One distinct stack and how many samples hit it. frames[0] is the
// interrupted instruction; each later entry is a return address less one, so
// that it falls inside the call instruction.
struct StackCount {
  std::vector<std::uintptr_t> frames;
  std::uint64_t count = 0;
};

struct SampledStacks {
  std::vector<StackCount> stacks;
  std::uint64_t overflow = 0;  // samples that found the table full
};

class SampleTable {
 public:
  static constexpr std::size_t kDefaultSlots = 1 << 14;

  // Reserves `slots` slots (a power of two), each one distinct stack. The
  // pages become real at the first count() that touches them.
  explicit SampleTable(std::size_t slots = kDefaultSlots);
  ~SampleTable();
  SampleTable(const SampleTable&) = delete;
  SampleTable& operator=(const SampleTable&) = delete;

  // False when the memory could not be reserved; count() must not be called then.
  bool ok() const { return slots_ != nullptr; }

  // Adds one sample of frames[0, depth), depth at most kMaxStackDepth. Two
  // threads may claim slots for the same new stack at once; read() then
  // lists it twice, and its consumer adds the two up.
  void count(const std::uintptr_t* frames, std::uint32_t depth);

  // Every filled slot, in slot order, and the samples that found no slot.
  SampledStacks read() const;

 private:
  struct Slot;
  Slot* slots_ = nullptr;
  std::size_t slotCount_;
  std::atomic<std::uint64_t> overflow_{0};
};

}  // namespace fgload
