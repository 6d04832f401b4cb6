// One compressed format's decoder, behind one interface so that a single
// source (decoding_source.h) reads every format the same way. Each decoder
// owns its library's state and runs on the reader's thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"

namespace fgload {

class StreamDecoder {
 public:
  enum class Status {
    Ok,         // went on; no progress at all means it needs more input
    MemberEnd,  // a member (gzip member, zstd frame, xz stream, bzip2 stream) is complete
    Failed,
  };
  struct Step {
    std::size_t consumed = 0;
    std::size_t produced = 0;
    Status status = Status::Ok;
    std::string failure;       // what the library found, when Failed
    bool damagedData = false;  // a failure found only after the member's data was handed on (a checksum)
  };

  virtual ~StreamDecoder() = default;

  // Decodes from `in` into `out`; `inputEnded`: the file has nothing past `in`.
  virtual Step decode(const unsigned char* in, std::size_t inSize, char* out, std::size_t outSize, bool inputEnded) = 0;
  // After MemberEnd: whether `next` (the following bytes, at least
  // memberSignatureBytes() of them unless the file ends first) starts another
  // member. False makes the rest trailing garbage.
  virtual bool startsMember(std::string_view next) const = 0;
  virtual std::size_t memberSignatureBytes() const = 0;
  // Readies the decoder for the member that follows.
  virtual Error restart() = 0;
  // "gzip member", "zstd frame" ...: the unit that damaged data is counted in.
  virtual const char* memberName() const = 0;
};

// A decoder whose library failed to start reports that on its first decode.
std::unique_ptr<StreamDecoder> makeGzipDecoder();
std::unique_ptr<StreamDecoder> makeZstdDecoder();
std::unique_ptr<StreamDecoder> makeXzDecoder();
std::unique_ptr<StreamDecoder> makeBzip2Decoder();

}  // namespace fgload
