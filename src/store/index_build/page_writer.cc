/*
 * Gathers consecutive pages into a run and passes full or broken-off runs to writer threads
 * through a queue. Buffers circulate: the caller fills gathering_, a worker writes it and puts it
 * in spare_, and the caller takes it up again. mutex_ guards the queue, the spares, the counters
 * and the flags, while gathering_ belongs to the calling thread alone. drain() has to come before
 * destruction, as the destructor does not hand over the run still being gathered.
 */
#include "store/index_build/page_writer.h"

#include <algorithm>
#include <new>
#include <system_error>

namespace fgload::index_build {

namespace {

// Runs in flight at most: with 64-page runs of 4 KiB pages, 8 MiB.
constexpr std::size_t kMostBuffers = 32;

}  // namespace

PageWriter::PageWriter(BuildSession& session, int pageSize, std::size_t pagesPerRun, unsigned threads)
    : session_(session), pageSize_(pageSize), pagesPerRun_(pagesPerRun) {
  gathering_.bytes.resize(pagesPerRun_ * static_cast<std::size_t>(pageSize_));
  for (unsigned t = 0; t < threads; ++t) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {  // no thread: the caller writes
      break;
    } catch (const std::bad_alloc&) {
      break;
    }
  }
}

PageWriter::~PageWriter() {
  {
    std::lock_guard guard(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

bool PageWriter::add(std::uint32_t pgno, const std::uint8_t* page) {
  // A run is one write at one offset, so it must have no gaps: after pages 5, 6 and 7, page 9
  // hands the run over and starts a new one.
  if (gathering_.count > 0 && (gathering_.count == pagesPerRun_ || pgno != gathering_.first + gathering_.count) &&
      !handOver()) {
    return false;
  }
  if (gathering_.count == 0) gathering_.first = pgno;
  const auto size = static_cast<std::size_t>(pageSize_);
  std::copy(page, page + size, gathering_.bytes.begin() + static_cast<std::ptrdiff_t>(gathering_.count * size));
  ++gathering_.count;
  return true;
}

bool PageWriter::write(const Run& run) {
  // Page numbers start at 1: with 4096-byte pages, page 3 begins at byte 8192. Widening before the
  // multiplication keeps offsets beyond 4 GiB intact.
  return session_.write(run.bytes.data(), run.count * static_cast<std::size_t>(pageSize_),
                        static_cast<std::int64_t>(run.first - 1) * pageSize_);
}

bool PageWriter::handOver() {
  if (gathering_.count == 0) return true;
  if (threads_.empty()) {
    const bool written = write(gathering_);
    gathering_.count = 0;
    return written;
  }
  Run next;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return failed_ || !spare_.empty() || buffers_ < kMostBuffers; });
    if (failed_) return false;
    if (!spare_.empty()) {
      next = std::move(spare_.back());
      spare_.pop_back();
    } else {
      ++buffers_;
    }
    queued_.push_back(std::move(gathering_));
  }
  changed_.notify_all();
  // A spare already has its full size, so the resize below allocates only for a newly made buffer.
  gathering_ = std::move(next);
  gathering_.count = 0;
  gathering_.bytes.resize(pagesPerRun_ * static_cast<std::size_t>(pageSize_));
  return true;
}

bool PageWriter::drain() {
  if (!handOver()) return false;
  std::unique_lock lock(mutex_);
  // An empty queue is not enough: a worker may have taken the last run and still be writing it,
  // which writing_ shows.
  changed_.wait(lock, [this] { return failed_ || (queued_.empty() && writing_ == 0); });
  return !failed_;
}

void PageWriter::work() {
  for (;;) {
    Run run;
    bool skip = false;  // after a failure nothing more is written
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return closing_ || !queued_.empty(); });
      // Closing ends a worker only once the queue is empty, so runs already handed over are still
      // dealt with before the join.
      if (queued_.empty()) return;
      run = std::move(queued_.front());
      queued_.pop_front();
      ++writing_;
      skip = failed_;
    }
    const bool written = !skip && write(run);
    {
      std::lock_guard guard(mutex_);
      --writing_;
      if (!written) failed_ = true;
      spare_.push_back(std::move(run));
    }
    // Workers, handOver() and drain() wait on this one condition variable for different things;
    // waking a single waiter could pick one that cannot proceed.
    changed_.notify_all();
  }
}

std::string PageWriter::failure() {
  if (std::optional<std::string> refused = session_.refusedWrite()) return *refused;
  const int code = session_.failedWriteCode();
  return code != SQLITE_OK ? sqlite3_errstr(code) : "a page write failed";
}

}  // namespace fgload::index_build
