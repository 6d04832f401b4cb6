// Sorted runs of index entries spilled to SQLite's temporary directory and
// merged back in order: how a table larger than the memory for its entries
// is sorted. Each run file is unlinked as soon as it is made, so none is
// left after any end of the process.
#pragma once

#include <cstdint>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <vector>

#include "store/index_build/entry.h"

namespace fgload::index_build {

// One unlinked temporary file of raw bytes.
class SpillFile {
 public:
  SpillFile() = default;
  ~SpillFile();
  SpillFile(SpillFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
  SpillFile& operator=(SpillFile&&) = delete;
  SpillFile(const SpillFile&) = delete;

  // False when no file can be made in `directory`.
  bool open(const std::string& directory);
  bool append(const void* bytes, std::size_t size);
  // Reads up to `size` bytes at `offset`; the bytes read, -1 on error.
  long long read(void* bytes, std::size_t size, std::uint64_t offset) const;
  std::uint64_t size() const { return size_; }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Reads a run back in order through a buffer of its own.
template <std::size_t N>
class RunReader {
 public:
  explicit RunReader(const SpillFile& file, std::size_t bufferEntries = 1 << 15)
      : file_(&file), buffer_(bufferEntries) {}

  // The next entry, or nothing at the run's end; `failed` on a read error.
  std::optional<Entry<N>> next(bool& failed) {
    if (at_ == filled_) {
      const long long got = file_->read(buffer_.data(), buffer_.size() * sizeof(Entry<N>), offset_);
      if (got < 0 || got % static_cast<long long>(sizeof(Entry<N>)) != 0) {
        failed = true;
        return std::nullopt;
      }
      offset_ += static_cast<std::uint64_t>(got);
      filled_ = static_cast<std::size_t>(got) / sizeof(Entry<N>);
      at_ = 0;
      if (filled_ == 0) return std::nullopt;
    }
    return buffer_[at_++];
  }

 private:
  const SpillFile* file_;
  std::vector<Entry<N>> buffer_;
  std::size_t filled_ = 0;
  std::size_t at_ = 0;
  std::uint64_t offset_ = 0;
};

// Hands every entry of the sorted `runs` to `take` in order; false on a read
// error or when `take` returns false.
template <std::size_t N, class Take>
bool mergeRuns(const std::vector<SpillFile>& runs, const Take& take) {
  std::vector<RunReader<N>> readers;
  readers.reserve(runs.size());
  for (const SpillFile& run : runs) readers.emplace_back(run);
  using Head = std::pair<Entry<N>, std::size_t>;
  std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads;
  bool failed = false;
  for (std::size_t r = 0; r < readers.size(); ++r) {
    if (std::optional<Entry<N>> e = readers[r].next(failed)) heads.push({*e, r});
  }
  while (!heads.empty() && !failed) {
    const Head head = heads.top();
    heads.pop();
    if (!take(head.first)) return false;
    if (std::optional<Entry<N>> e = readers[head.second].next(failed)) heads.push({*e, head.second});
  }
  return !failed;
}

}  // namespace fgload::index_build
