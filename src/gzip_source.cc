#include "gzip_source.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace fgload {

namespace {

constexpr std::size_t kInputBuffer = 65536;
constexpr unsigned char kMagic[2] = {0x1f, 0x8b};
// Window bits 15 plus 16: the gzip wrapper only, so a zlib or raw stream is
// damaged data, not another format.
constexpr int kGzipOnly = 15 + 16;

bool startsWithMagic(const unsigned char* bytes, std::size_t size) {
  return size >= 2 && bytes[0] == kMagic[0] && bytes[1] == kMagic[1];
}

}  // namespace

InflateStream::InflateStream() {
  if (int rc = inflateInit2(&stream_, kGzipOnly); rc != Z_OK) {
    initError_ = stream_.msg != nullptr ? stream_.msg : zError(rc);
  }
}

InflateStream::~InflateStream() {
  if (!initError_) inflateEnd(&stream_);
}

GzipSource::GzipSource(ByteSource& file, std::string_view leading, bool fileEnded)
    : file_(file), in_(std::max(kInputBuffer, leading.size())), fileEnded_(fileEnded) {
  std::memcpy(in_.data(), leading.data(), leading.size());
  z_stream& z = inflate_.get();
  z.next_in = in_.data();
  z.avail_in = static_cast<uInt>(leading.size());
}

Error GzipSource::readError(std::string_view what) const {
  return "read " + name() + ": " + std::string(what);
}

// Keeps the bytes inflate has not taken yet and reads more behind them.
Error GzipSource::refill() {
  z_stream& z = inflate_.get();
  if (z.avail_in > 0 && z.next_in != in_.data()) std::memmove(in_.data(), z.next_in, z.avail_in);
  z.next_in = in_.data();
  ReadResult got = file_.read(reinterpret_cast<char*>(in_.data()) + z.avail_in, in_.size() - z.avail_in);
  z.avail_in += static_cast<uInt>(got.bytes);
  if (got.end) fileEnded_ = true;
  return got.error;
}

ReadResult GzipSource::read(char* into, std::size_t capacity) {
  if (finished_) return {.bytes = 0, .end = true, .error = std::nullopt};
  z_stream& z = inflate_.get();
  const uInt room = static_cast<uInt>(std::min<std::size_t>(capacity, UINT_MAX));
  z.next_out = reinterpret_cast<Bytef*>(into);
  z.avail_out = room;
  auto handOn = [&] { return ReadResult{.bytes = room - z.avail_out, .end = false, .error = std::nullopt}; };
  // The end (no error) or a failure: either way the last read.
  auto stop = [&](Error error) {
    finished_ = true;
    bool end = !error;
    return ReadResult{.bytes = room - z.avail_out, .end = end, .error = std::move(error)};
  };
  if (inflate_.initError()) return stop(readError(*inflate_.initError()));

  while (z.avail_out > 0) {
    if (memberEnded_) {
      // The end of the file, or the next member: nothing else may follow.
      if (z.avail_in < 2 && !fileEnded_) {
        if (z.avail_out < room) return handOn();  // before a read that may wait
        if (Error error = refill()) return stop(std::move(error));
        continue;
      }
      if (z.avail_in == 0) return stop(std::nullopt);
      if (!startsWithMagic(z.next_in, z.avail_in)) return stop(readError("trailing garbage after compressed data"));
      inflateReset(&z);
      memberEnded_ = false;
    }
    const uInt before = z.avail_in;
    int rc = inflate(&z, Z_NO_FLUSH);
    consumed_ += before - z.avail_in;
    switch (rc) {
      case Z_OK:
        break;
      case Z_STREAM_END:
        memberEnded_ = true;
        break;
      case Z_BUF_ERROR:  // no progress: inflate needs more input
        if (fileEnded_) return stop(readError("unexpected end of compressed data"));
        if (z.avail_out < room) return handOn();
        if (Error error = refill()) return stop(std::move(error));
        break;
      default:
        return stop(readError(z.msg != nullptr ? z.msg : zError(rc)));
    }
  }
  return handOn();
}

ReadResult GzipOrPlainSource::read(char* into, std::size_t capacity) {
  if (gzip_) return gzip_->read(into, capacity);
  if (decided_ && held_.empty()) return file_.read(into, capacity);
  if (decided_) {
    ReadResult result;
    result.bytes = held_.copy(into, capacity);
    held_.erase(0, result.bytes);
    if (held_.empty()) {
      result.end = heldEnd_;
      result.error = std::move(heldError_);
    }
    return result;
  }
  decided_ = true;
  // The first two bytes decide; a first read of one byte (a pipe) is topped
  // up. They land in the caller's buffer unless it has no room for two.
  char peek[2];
  const bool inPlace = capacity >= sizeof peek;
  char* at = inPlace ? into : peek;
  const std::size_t room = inPlace ? capacity : sizeof peek;
  ReadResult first = file_.read(at, room);
  while (first.bytes < 2 && !first.end && !first.error) {
    ReadResult more = file_.read(at + first.bytes, room - first.bytes);
    first.bytes += more.bytes;
    first.end = more.end;
    first.error = std::move(more.error);
  }
  if (startsWithMagic(reinterpret_cast<const unsigned char*>(at), first.bytes)) {
    if (first.error) return {.bytes = 0, .end = false, .error = std::move(first.error)};
    gzip_.emplace(file_, std::string_view(at, first.bytes), first.end);
    return gzip_->read(into, capacity);
  }
  if (inPlace || first.bytes == 0) return first;
  held_.assign(at, first.bytes);
  heldEnd_ = first.end;
  heldError_ = std::move(first.error);
  return read(into, capacity);
}

}  // namespace fgload
