// An index entry: the indexed values, then the rowid. Entries sort as
// SQLite's index does, value by value and the rowid last.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace fgload::index_build {

template <std::size_t N>
using Entry = std::array<std::int64_t, N>;

// Entries made by the million and filled on every core: a vector whose
// resize leaves them unset, so that no one thread first clears them all.
template <class T>
struct UnsetAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnsetAllocator<U>;
  };
  UnsetAllocator() = default;
  template <class U>
  UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

template <std::size_t N>
using UnsetEntries = std::vector<Entry<N>, UnsetAllocator<Entry<N>>>;

}  // namespace fgload::index_build
