// A sample sort on all cores: splitters from a sample, a parallel scatter
// into buckets, each bucket sorted by std::sort on whichever thread is free.
// Input already in order (followers_user of a grouped load) is seen first
// and left as it is; input in order of its first value (followers_unique of
// a grouped load) is sorted in place, run by run. Entries are std::arrays.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "store/index_build/threads.h"

namespace fgload::index_build {

// Whether no value of `values` comes `before` the one ahead of it, looked
// at on `threads` threads.
template <class T, class A, class Before>
bool noneBefore(const std::vector<T, A>& values, unsigned threads, const Before& before) {
  const std::size_t n = values.size();
  threads = threadsFor(n, 1 << 16, threads);
  std::atomic<bool> sorted{true};
  onThreads(threads, [&](unsigned t) {
    const std::size_t end = std::min(n, n * (t + 1) / threads + 1);
    for (std::size_t i = n * t / threads + 1; i < end && sorted.load(std::memory_order_relaxed); ++i) {
      if (before(values[i], values[i - 1])) sorted = false;
    }
  });
  return sorted;
}

// Whether `values` are in order of their first value, looked at on `threads` threads.
template <class T, class A>
bool inOrderOfFirst(const std::vector<T, A>& values, unsigned threads = builderThreads()) {
  return noneBefore(values, threads, [](const T& a, const T& b) { return a[0] < b[0]; });
}

// Sorts `values` ascending by operator<, on `threads` threads; unless they
// are in order of their first value, it needs room for a second copy.
template <class T, class A>
void parallelSort(std::vector<T, A>& values, unsigned threads = builderThreads()) {
  const std::size_t n = values.size();
  constexpr std::size_t kSmall = 1 << 16;
  if (n < kSmall || threads <= 1) {
    if (!std::is_sorted(values.begin(), values.end())) std::sort(values.begin(), values.end());
    return;
  }
  auto slice = [&](unsigned t, unsigned of) { return n * t / of; };

  if (noneBefore(values, threads, std::less<T>{})) return;
  if (inOrderOfFirst(values, threads)) {
    // Each thread sorts the runs that start in its slice. Where those runs
    // begin and end is found first, while nothing moves: a run that crosses
    // a slice's end is another thread's to sort.
    std::vector<std::size_t> from(threads + 1, n);
    onThreads(threads, [&](unsigned t) {
      std::size_t i = slice(t, threads);
      while (i > 0 && i < n && values[i][0] == values[i - 1][0]) ++i;
      from[t] = i;
    });
    onThreads(threads, [&](unsigned t) {
      const std::size_t end = std::max(from[t], from[t + 1]);
      for (std::size_t i = from[t]; i < end;) {
        std::size_t j = i + 1;
        while (j < end && values[j][0] == values[i][0]) ++j;
        std::sort(values.begin() + i, values.begin() + j);
        i = j;
      }
    });
    return;
  }

  // Buckets of a few times the threads, so that a heavy bucket does not hold the rest back.
  const unsigned buckets = threads * 8;
  constexpr unsigned kOversample = 32;
  std::vector<T> sample;
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (unsigned i = 0; i < buckets * kOversample; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    sample.push_back(values[state % n]);
  }
  std::sort(sample.begin(), sample.end());
  std::vector<T> splitters;
  for (unsigned b = 1; b < buckets; ++b) splitters.push_back(sample[b * kOversample]);
  auto bucketOf = [&](const T& v) {
    return static_cast<std::uint32_t>(std::upper_bound(splitters.begin(), splitters.end(), v) - splitters.begin());
  };

  std::vector<std::vector<std::size_t>> counts(threads, std::vector<std::size_t>(buckets, 0));
  std::vector<std::uint16_t> bucket(n);
  onThreads(threads, [&](unsigned t) {
    for (std::size_t i = slice(t, threads); i < slice(t + 1, threads); ++i) {
      bucket[i] = static_cast<std::uint16_t>(bucketOf(values[i]));
      ++counts[t][bucket[i]];
    }
  });
  std::vector<std::size_t> starts(buckets + 1, 0);
  std::vector<std::vector<std::size_t>> next(threads, std::vector<std::size_t>(buckets));
  std::size_t at = 0;
  for (unsigned b = 0; b < buckets; ++b) {
    starts[b] = at;
    for (unsigned t = 0; t < threads; ++t) {
      next[t][b] = at;
      at += counts[t][b];
    }
  }
  starts[buckets] = at;
  std::vector<T, A> out(n);
  onThreads(threads, [&](unsigned t) {
    for (std::size_t i = slice(t, threads); i < slice(t + 1, threads); ++i) out[next[t][bucket[i]]++] = values[i];
  });
  std::vector<std::uint16_t>().swap(bucket);
  std::atomic<unsigned> nextBucket{0};
  onThreads(threads, [&](unsigned) {
    for (unsigned b; (b = nextBucket++) < buckets;) std::sort(out.begin() + starts[b], out.begin() + starts[b + 1]);
  });
  values.swap(out);
}

// Sorts `values` by their first value alone, keeping the order of equal
// ones: entries already in order of the rest (a table's rows in rowid
// order) come out in their full order. A radix sort on every core, least
// significant digit first, over the span the first values take; no
// comparison, two or three passes for ids of a few hundred million.
template <class T, class A>
void radixSortByFirst(std::vector<T, A>& values, unsigned threads = builderThreads()) {
  const std::size_t n = values.size();
  if (n < 2) return;
  threads = threadsFor(n, 1 << 16, threads);
  auto slice = [&](unsigned t) { return n * t / threads; };
  std::vector<std::int64_t> lows(threads, values[0][0]);
  std::vector<std::int64_t> highs(threads, values[0][0]);
  onThreads(threads, [&](unsigned t) {
    for (std::size_t i = slice(t); i < slice(t + 1); ++i) {
      lows[t] = std::min(lows[t], values[i][0]);
      highs[t] = std::max(highs[t], values[i][0]);
    }
  });
  const std::int64_t low = *std::min_element(lows.begin(), lows.end());
  const std::uint64_t span =
      static_cast<std::uint64_t>(*std::max_element(highs.begin(), highs.end())) - static_cast<std::uint64_t>(low);
  int bits = 0;
  while (bits < 64 && (span >> bits) != 0) ++bits;
  if (bits == 0) return;
  constexpr int kMostDigitBits = 12;
  const int passes = (bits + kMostDigitBits - 1) / kMostDigitBits;
  const int digitBits = (bits + passes - 1) / passes;
  const std::size_t buckets = std::size_t{1} << digitBits;
  auto digit = [&](const T& v, int shift) {
    return static_cast<std::size_t>(((static_cast<std::uint64_t>(v[0]) - static_cast<std::uint64_t>(low)) >> shift) &
                                    (buckets - 1));
  };
  std::vector<T, A> other(n);
  std::vector<std::vector<std::size_t>> at(threads, std::vector<std::size_t>(buckets));
  for (int pass = 0; pass < passes; ++pass) {
    const int shift = pass * digitBits;
    onThreads(threads, [&](unsigned t) {
      std::fill(at[t].begin(), at[t].end(), 0);
      for (std::size_t i = slice(t); i < slice(t + 1); ++i) ++at[t][digit(values[i], shift)];
    });
    std::size_t next = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
      for (unsigned t = 0; t < threads; ++t) {
        const std::size_t count = at[t][b];
        at[t][b] = next;
        next += count;
      }
    }
    onThreads(threads, [&](unsigned t) {
      std::vector<std::size_t>& to = at[t];
      for (std::size_t i = slice(t); i < slice(t + 1); ++i) other[to[digit(values[i], shift)]++] = values[i];
    });
    values.swap(other);
  }
}

}  // namespace fgload::index_build
