// xz through liblzma's stream decoder.
#include <lzma.h>

#include <cstdint>

#include "input/stream_decoder.h"

namespace fgload {

namespace {

// What xz -9 needs (a 64 MiB dictionary) fits with room; a file made with a
// larger dictionary is refused rather than let grow the process.
constexpr std::uint64_t kMemoryLimit = 128u << 20;

const char* describe(lzma_ret rc) {
  switch (rc) {
    case LZMA_FORMAT_ERROR:
      return "file format not recognized";
    case LZMA_OPTIONS_ERROR:
      return "unsupported options";
    case LZMA_DATA_ERROR:
      return "compressed data is corrupt";
    case LZMA_BUF_ERROR:
      return "unexpected end of compressed data";
    case LZMA_MEM_ERROR:
      return "cannot allocate memory";
    case LZMA_MEMLIMIT_ERROR:
      return "memory usage limit reached";
    default:
      return "internal error";
  }
}

class XzDecoder : public StreamDecoder {
 public:
  XzDecoder() {
    // Concatenated: streams back to back and the stream padding between
    // them are one input, as xz -d reads it.
    if (lzma_ret rc = lzma_stream_decoder(&stream_, kMemoryLimit, LZMA_CONCATENATED); rc != LZMA_OK) {
      initError_ = describe(rc);
    }
  }
  ~XzDecoder() override { lzma_end(&stream_); }
  XzDecoder(const XzDecoder&) = delete;
  XzDecoder& operator=(const XzDecoder&) = delete;

  Step decode(const unsigned char* in, std::size_t inSize, char* out, std::size_t outSize, bool inputEnded) override {
    Step step;
    if (initError_) {
      step.status = Status::Failed;
      step.failure = *initError_;
      return step;
    }
    stream_.next_in = in;
    stream_.avail_in = inSize;
    stream_.next_out = reinterpret_cast<std::uint8_t*>(out);
    stream_.avail_out = outSize;
    const lzma_ret rc = lzma_code(&stream_, inputEnded ? LZMA_FINISH : LZMA_RUN);
    step.consumed = inSize - stream_.avail_in;
    step.produced = outSize - stream_.avail_out;
    if (rc == LZMA_STREAM_END) {
      step.status = Status::MemberEnd;
    } else if (rc != LZMA_OK && rc != LZMA_BUF_ERROR) {  // BUF_ERROR: no progress, more input needed
      step.status = Status::Failed;
      step.failure = describe(rc);
      // liblzma reports a block's failed check as corrupt data, and checks
      // it after the block's data was handed on.
      step.damagedData = rc == LZMA_DATA_ERROR;
    }
    return step;
  }

  // The decoder takes every stream of the file itself: its end is the file's.
  bool startsMember(std::string_view) const override { return false; }
  std::size_t memberSignatureBytes() const override { return 1; }
  Error restart() override { return std::nullopt; }
  const char* memberName() const override { return "xz stream"; }

 private:
  lzma_stream stream_ = LZMA_STREAM_INIT;
  Error initError_;
};

}  // namespace

std::unique_ptr<StreamDecoder> makeXzDecoder() { return std::make_unique<XzDecoder>(); }

}  // namespace fgload
