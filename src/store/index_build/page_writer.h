// Runs of consecutive pages written through a build's session on threads of
// their own, so that the page cache's copies and the file system's
// allocation, most of a direct load's cost, run beside the packing. Memory is
// bounded: a full set of buffers makes the next hand-over wait.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/index_build/build_session.h"

namespace fgload::index_build {

class PageWriter {
 public:
  // `threads` writers (none: every write runs on the caller), runs of up to
  // `pagesPerRun` pages of `pageSize` bytes.
  PageWriter(BuildSession& session, int pageSize, std::size_t pagesPerRun, unsigned threads);
  ~PageWriter();
  PageWriter(const PageWriter&) = delete;
  PageWriter& operator=(const PageWriter&) = delete;

  // Adds page `pgno` to the run being gathered; a page that does not follow
  // it starts the next. False once a write failed (failure() says why).
  bool add(std::uint32_t pgno, const std::uint8_t* page);
  // Writes everything handed over and waits until it is written; false
  // when a write failed.
  bool drain();
  // Why a write failed: the session's refusal, SQLite's text for the code
  // of a failed write, or the plain fact.
  std::string failure();

 private:
  struct Run {
    std::uint32_t first = 0;
    std::size_t count = 0;
    std::vector<std::uint8_t> bytes;
  };
  bool handOver();
  bool write(const Run& run);
  void work();

  BuildSession& session_;
  const int pageSize_;
  const std::size_t pagesPerRun_;
  Run gathering_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Run> queued_;
  std::vector<Run> spare_;
  std::size_t buffers_ = 0;  // made so far, at most kMostBuffers
  std::size_t writing_ = 0;
  bool failed_ = false;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace fgload::index_build
