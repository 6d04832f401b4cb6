// The tests' chunked file, held to the manners the readers promise.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chunked_source.h"
#include "fuzz_check.h"

namespace fuzz {

// Never asked for nothing; with `endOnce`, never read on after the end.
class CheckedSource : public fgload::ChunkedSource {
 public:
  CheckedSource(std::string_view data, std::vector<std::size_t> chunks, bool failAtEnd, bool endOnce)
      : ChunkedSource(std::string(data), std::move(chunks), failAtEnd, "fuzz"), endOnce_(endOnce) {}
  fgload::ReadResult read(char* into, std::size_t capacity) override {
    check(capacity > 0, "read with no room");
    check(!endOnce_ || !ended(), "read again after the end");
    return ChunkedSource::read(into, capacity);
  }

 private:
  bool endOnce_;
};

}  // namespace fuzz
