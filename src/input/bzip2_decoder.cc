// bzip2 through libbz2.
#include <bzlib.h>

#include <algorithm>
#include <climits>

#include "input/stream_decoder.h"

namespace fgload {

namespace {

const char* describe(int rc) {
  switch (rc) {
    case BZ_DATA_ERROR:
      return "compressed data is corrupt (data integrity error)";
    case BZ_DATA_ERROR_MAGIC:
      return "bad magic number in compressed data";
    case BZ_MEM_ERROR:
      return "cannot allocate memory";
    case BZ_CONFIG_ERROR:
      return "libbz2 is misconfigured";
    default:
      return "internal error";
  }
}

class Bzip2Decoder : public StreamDecoder {
 public:
  Bzip2Decoder() { start(); }
  ~Bzip2Decoder() override {
    if (started_) BZ2_bzDecompressEnd(&stream_);
  }
  Bzip2Decoder(const Bzip2Decoder&) = delete;
  Bzip2Decoder& operator=(const Bzip2Decoder&) = delete;

  Step decode(const unsigned char* in, std::size_t inSize, char* out, std::size_t outSize, bool) override {
    Step step;
    if (!started_) {
      step.status = Status::Failed;
      step.failure = describe(startError_);
      return step;
    }
    stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in));
    stream_.avail_in = static_cast<unsigned>(std::min<std::size_t>(inSize, UINT_MAX));
    stream_.next_out = out;
    stream_.avail_out = static_cast<unsigned>(std::min<std::size_t>(outSize, UINT_MAX));
    const unsigned inBefore = stream_.avail_in;
    const unsigned outBefore = stream_.avail_out;
    const int rc = BZ2_bzDecompress(&stream_);
    step.consumed = inBefore - stream_.avail_in;
    step.produced = outBefore - stream_.avail_out;
    if (rc == BZ_STREAM_END) {
      step.status = Status::MemberEnd;
    } else if (rc != BZ_OK) {
      step.status = Status::Failed;
      step.failure = describe(rc);
      // A block's CRC is checked after its data was handed on, and libbz2
      // reports a failed one as any other damage.
      step.damagedData = rc == BZ_DATA_ERROR;
    }
    return step;
  }

  bool startsMember(std::string_view next) const override {
    return next.size() >= 4 && next.substr(0, 3) == "BZh" && next[3] >= '1' && next[3] <= '9';
  }
  std::size_t memberSignatureBytes() const override { return 4; }
  // libbz2 has no reset: the next stream gets a fresh state.
  Error restart() override {
    if (started_) BZ2_bzDecompressEnd(&stream_);
    started_ = false;
    if (!start()) return std::string(describe(startError_));
    return std::nullopt;
  }
  const char* memberName() const override { return "bzip2 stream"; }

 private:
  bool start() {
    stream_ = bz_stream{};
    startError_ = BZ2_bzDecompressInit(&stream_, 0, 0);
    started_ = startError_ == BZ_OK;
    return started_;
  }

  bz_stream stream_{};
  bool started_ = false;
  int startError_ = BZ_OK;
};

}  // namespace

std::unique_ptr<StreamDecoder> makeBzip2Decoder() { return std::make_unique<Bzip2Decoder>(); }

}  // namespace fgload
