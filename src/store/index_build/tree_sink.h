// Where a tree's entries and pages go on their way to the file. At its door
// it refuses what the tree must not hold: an entry not after the one before
// it (for a unique index, a pair repeated: CREATE UNIQUE INDEX fails on one)
// and a page number past SQLite's limit. Pages it writes through the build's
// session, consecutive ones in one write.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "store/index_build/build_session.h"
#include "store/index_build/entry.h"
#include "store/index_build/parallel_sort.h"

namespace fgload::index_build {

inline constexpr std::uint32_t kMaxPageCount = 1073741823;

template <std::size_t N>
class TreeSink {
 public:
  // Pages gathered at most into one write of add().
  static constexpr std::size_t kPagesPerWrite = 16;

  TreeSink(BuildSession& session, int pageSize, bool unique)
      : session_(session),
        pageSize_(pageSize),
        unique_(unique),
        batch_(kPagesPerWrite * static_cast<std::size_t>(pageSize)) {}

  // The next entry; false, with why(), when it cannot follow the one before.
  bool admit(const Entry<N>& entry) {
    if (previous_) {
      if (const char* no = refusal(*previous_, entry)) return refuse(no);
    }
    previous_ = entry;
    return true;
  }
  // Entries in order at once, looked at on every core.
  template <class A>
  bool admit(const std::vector<Entry<N>, A>& entries) {
    const bool fine = (!previous_ || entries.empty() || refusal(*previous_, entries.front()) == nullptr) &&
                      noneBefore(entries, builderThreads(), [this](const Entry<N>& entry, const Entry<N>& before) {
                        return refusal(before, entry) != nullptr;
                      });
    if (fine) {
      if (!entries.empty()) previous_ = entries.back();
      return true;
    }
    for (const Entry<N>& entry : entries) {
      if (!admit(entry)) return false;
    }
    return true;
  }

  // `count` pages numbered from `first` on, in one write.
  bool write(std::uint32_t first, const std::uint8_t* bytes, std::size_t count) {
    if (first + count - 1 > kMaxPageCount) return refuse("too many pages");
    const auto size = static_cast<std::size_t>(pageSize_);
    if (!session_.write(bytes, count * size, static_cast<std::int64_t>(first - 1) * pageSize_)) {
      return fail("a page write failed");
    }
    return true;
  }
  // One page, gathered with the ones numbered after it into one write.
  bool add(std::uint32_t pgno, const std::uint8_t* page) {
    if (count_ > 0 && (count_ == kPagesPerWrite || pgno != first_ + count_) && !flush()) return false;
    if (count_ == 0) first_ = pgno;
    const auto size = static_cast<std::size_t>(pageSize_);
    std::memcpy(&batch_[count_ * size], page, size);
    ++count_;
    return true;
  }
  // Writes the pages add() gathered.
  bool flush() {
    const bool ok = count_ == 0 || write(first_, batch_.data(), count_);
    count_ = 0;
    return ok;
  }

  // What stopped the tree: a refusal or a failed write.
  const std::string& why() const { return why_; }
  // Whether the door refused (not a write that failed).
  bool refused() const { return refused_; }

 private:
  const char* refusal(const Entry<N>& before, const Entry<N>& entry) const {
    if (unique_ && std::equal(entry.begin(), entry.end() - 1, before.begin())) return "a repeated pair";
    if (!(before < entry)) return "entries out of order";
    return nullptr;
  }
  bool refuse(const char* why) {
    refused_ = true;
    return fail(why);
  }
  bool fail(const char* why) {
    why_ = why;
    return false;
  }

  BuildSession& session_;
  const int pageSize_;
  const bool unique_;
  std::optional<Entry<N>> previous_;
  std::vector<std::uint8_t> batch_;
  std::uint32_t first_ = 0;
  std::size_t count_ = 0;
  std::string why_;
  bool refused_ = false;
};

}  // namespace fgload::index_build
