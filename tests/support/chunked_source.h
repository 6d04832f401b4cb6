// A file for the tests: bytes handed out in set chunk sizes, then the end
// or a read error.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "input/byte_source.h"

namespace fgload {

// Hands out `bytes` in the `chunks` sizes in turn, then ends, or fails with
// "read NAME: input/output error". As read(2) does, a read that hands out
// nothing is the end, and every read after it is the end again.
class ChunkedSource : public ByteSource {
 public:
  ChunkedSource(std::string bytes, std::vector<std::size_t> chunks, bool failAtEnd = false, std::string name = "fake")
      : bytes_(std::move(bytes)), chunks_(std::move(chunks)), failAtEnd_(failAtEnd), name_(std::move(name)) {}

  ReadResult read(char* into, std::size_t capacity) override {
    ReadResult result;
    result.bytes = std::min({capacity, chunks_[next_++ % chunks_.size()], bytes_.size() - at_});
    bytes_.copy(into, result.bytes, at_);
    at_ += result.bytes;
    if (result.bytes == 0) {
      ended_ = true;
      if (failAtEnd_) {
        result.error = "read " + name_ + ": input/output error";
      } else {
        result.end = true;
      }
    }
    return result;
  }
  const std::string& name() const override { return name_; }
  // Whether a read has already given the end or the error.
  bool ended() const { return ended_; }

 private:
  std::string bytes_;
  std::vector<std::size_t> chunks_;
  bool failAtEnd_;
  std::string name_;
  std::size_t at_ = 0;
  std::size_t next_ = 0;
  bool ended_ = false;
};

}  // namespace fgload
