#include "sample_table.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

namespace fgload {

namespace {

constexpr std::size_t kMaxSlotProbes = 32;

enum SlotState : std::uint32_t { kEmpty = 0, kFilling = 1, kReady = 2 };

std::uint64_t hashFrames(const std::uintptr_t* frames, std::uint32_t depth) {
  std::uint64_t hash = depth;
  for (std::uint32_t i = 0; i < depth; ++i) {
    hash ^= frames[i];
    hash *= 0x9e3779b97f4a7c15ULL;
    hash ^= hash >> 29;
  }
  return hash;
}

}  // namespace

// Plain data, so that zeroed pages from mmap are a table of empty slots.
// The state and count are only touched through atomic_ref.
struct SampleTable::Slot {
  std::uint32_t state;
  std::uint32_t depth;
  std::uint64_t hash;
  std::uint64_t count;
  std::uintptr_t frames[kMaxStackDepth];
};
static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);

// Anonymous memory, never allocated from the handler.
SampleTable::SampleTable(std::size_t slots) : slotCount_(slots) {
  void* memory = ::mmap(nullptr, slotCount_ * sizeof(Slot), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory != MAP_FAILED) slots_ = static_cast<Slot*>(memory);
}

SampleTable::~SampleTable() {
  if (slots_ != nullptr) ::munmap(slots_, slotCount_ * sizeof(Slot));
}

// Adds one to the stack's slot, claiming an empty one for a new stack.
void SampleTable::count(const std::uintptr_t* frames, std::uint32_t depth) {
  const std::uint64_t hash = hashFrames(frames, depth);
  const std::size_t mask = slotCount_ - 1;
  std::size_t index = hash & mask;
  for (std::size_t probe = 0; probe < std::min(kMaxSlotProbes, slotCount_); ++probe, index = (index + 1) & mask) {
    Slot& slot = slots_[index];
    std::atomic_ref<std::uint32_t> slotState(slot.state);
    std::uint32_t seen = slotState.load(std::memory_order_acquire);
    if (seen == kEmpty) {
      if (slotState.compare_exchange_strong(seen, kFilling, std::memory_order_acq_rel)) {
        slot.hash = hash;
        slot.depth = depth;
        std::memcpy(slot.frames, frames, depth * sizeof(std::uintptr_t));
        std::atomic_ref<std::uint64_t>(slot.count).store(1, std::memory_order_relaxed);
        slotState.store(kReady, std::memory_order_release);
        return;
      }
    }
    if (seen == kReady && slot.hash == hash && slot.depth == depth &&
        std::memcmp(slot.frames, frames, depth * sizeof(std::uintptr_t)) == 0) {
      std::atomic_ref<std::uint64_t>(slot.count).fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  overflow_.fetch_add(1, std::memory_order_relaxed);
}

SampledStacks SampleTable::read() const {
  SampledStacks result;
  if (slots_ == nullptr) return result;
  for (std::size_t i = 0; i < slotCount_; ++i) {
    const Slot& slot = slots_[i];
    if (slot.state != kReady) continue;
    result.stacks.push_back({std::vector<std::uintptr_t>(slot.frames, slot.frames + slot.depth), slot.count});
  }
  result.overflow = overflow_.load();
  return result;
}

}  // namespace fgload
