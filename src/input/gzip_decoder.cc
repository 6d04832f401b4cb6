// gzip through zlib's inflate.
#include <zlib.h>

#include <climits>

#include "input/stream_decoder.h"

namespace fgload {

namespace {

// Window bits 15 plus 16: the gzip wrapper only, so a zlib or raw stream is
// damaged data, not another format.
constexpr int kGzipOnly = 15 + 16;

class GzipDecoder : public StreamDecoder {
 public:
  GzipDecoder() {
    if (int rc = inflateInit2(&z_, kGzipOnly); rc != Z_OK) {
      initError_ = z_.msg != nullptr ? z_.msg : zError(rc);
    }
  }
  ~GzipDecoder() override {
    if (!initError_) inflateEnd(&z_);
  }
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  Step decode(const unsigned char* in, std::size_t inSize, char* out, std::size_t outSize, bool) override {
    Step step;
    if (initError_) {
      step.status = Status::Failed;
      step.failure = *initError_;
      return step;
    }
    z_.next_in = const_cast<Bytef*>(in);
    z_.avail_in = static_cast<uInt>(std::min<std::size_t>(inSize, UINT_MAX));
    z_.next_out = reinterpret_cast<Bytef*>(out);
    z_.avail_out = static_cast<uInt>(std::min<std::size_t>(outSize, UINT_MAX));
    const uInt inBefore = z_.avail_in;
    const uInt outBefore = z_.avail_out;
    const int rc = inflate(&z_, Z_NO_FLUSH);
    step.consumed = inBefore - z_.avail_in;
    step.produced = outBefore - z_.avail_out;
    switch (rc) {
      case Z_OK:
      case Z_BUF_ERROR:  // no progress: inflate needs more input
        break;
      case Z_STREAM_END:
        step.status = Status::MemberEnd;
        break;
      default:
        step.status = Status::Failed;
        step.failure = z_.msg != nullptr ? z_.msg : zError(rc);
        // The trailer's CRC-32 and length are checked after the data was inflated.
        step.damagedData = step.failure == "incorrect data check" || step.failure == "incorrect length check";
    }
    return step;
  }

  bool startsMember(std::string_view next) const override {
    return next.size() >= 2 && next[0] == '\x1f' && next[1] == '\x8b';
  }
  std::size_t memberSignatureBytes() const override { return 2; }
  Error restart() override {
    if (int rc = inflateReset(&z_); rc != Z_OK) return std::string(zError(rc));
    return std::nullopt;
  }
  const char* memberName() const override { return "gzip member"; }

 private:
  z_stream z_{};
  Error initError_;
};

}  // namespace

std::unique_ptr<StreamDecoder> makeGzipDecoder() { return std::make_unique<GzipDecoder>(); }

}  // namespace fgload
