// The fan-out of the builder's work over the cores: a share per thread, the
// calling thread among them, and how many threads a piece of work is worth.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace fgload::index_build {

// Runs `work(t)` for t in [0, threads) on that many threads, the calling one
// among them; a thread that cannot be started (a limit on processes, no
// memory for it) has its share run here. An exception from a share (out of
// memory) reaches the caller once every thread has ended: one that escaped
// its thread would end the process.
template <class Work>
void onThreads(unsigned threads, const Work& work) {
  std::vector<std::exception_ptr> failures(std::max(threads, 1u));
  auto share = [&work, &failures](unsigned t) {
    try {
      work(t);
    } catch (...) {
      failures[t] = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  std::vector<unsigned> here;
  helpers.reserve(threads);
  here.reserve(threads);
  for (unsigned t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(share, t);
    } catch (const std::system_error&) {
      here.push_back(t);
    } catch (const std::bad_alloc&) {
      here.push_back(t);
    }
  }
  share(0);
  for (unsigned t : here) share(t);
  for (std::thread& helper : helpers) helper.join();
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

inline unsigned builderThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

// At most `threads`, and one per `perThread` items: a thread costs more to
// start than a small share of work saves (a small table's build, a chunk of
// a few leaves), and far more under the sanitizers.
inline unsigned threadsFor(std::size_t items, std::size_t perThread, unsigned threads = builderThreads()) {
  return static_cast<unsigned>(std::clamp<std::size_t>(items / perThread, 1, std::max(1u, threads)));
}

}  // namespace fgload::index_build
