#include "input/decoding_source.h"

#include <algorithm>
#include <cstring>

namespace fgload {

namespace {

constexpr std::size_t kInputBuffer = 65536;

std::unique_ptr<StreamDecoder> decoderFor(InputKind kind) {
  switch (kind) {
    case InputKind::Gzip:
      return makeGzipDecoder();
    case InputKind::Zstd:
      return makeZstdDecoder();
    case InputKind::Xz:
      return makeXzDecoder();
    case InputKind::Bzip2:
      return makeBzip2Decoder();
    default:
      return nullptr;
  }
}

}  // namespace

DecompressingSource::DecompressingSource(ByteSource& file, std::unique_ptr<StreamDecoder> decoder,
                                         std::string_view leading, bool fileEnded)
    : file_(file),
      decoder_(std::move(decoder)),
      in_(std::max(kInputBuffer, leading.size())),
      inEnd_(leading.size()),
      fileEnded_(fileEnded) {
  std::memcpy(in_.data(), leading.data(), leading.size());
}

Error DecompressingSource::readError(std::string_view what) const {
  return "read " + name() + ": " + std::string(what);
}

// Keeps the bytes the decoder has not taken yet and reads more behind them.
Error DecompressingSource::refill() {
  if (inStart_ > 0) {
    std::memmove(in_.data(), in_.data() + inStart_, inEnd_ - inStart_);
    inEnd_ -= inStart_;
    inStart_ = 0;
  }
  ReadResult got = file_.read(reinterpret_cast<char*>(in_.data()) + inEnd_, in_.size() - inEnd_);
  inEnd_ += got.bytes;
  if (got.end) fileEnded_ = true;
  return got.error;
}

ReadResult DecompressingSource::read(char* into, std::size_t capacity) {
  if (finished_) return {.bytes = 0, .end = true, .error = std::nullopt};
  std::size_t produced = 0;
  auto handOn = [&] { return ReadResult{.bytes = produced, .end = false, .error = std::nullopt}; };
  // The end (no error) or a failure: either way the last read.
  auto stop = [&](Error error) {
    finished_ = true;
    bool end = !error;
    return ReadResult{.bytes = produced, .end = end, .error = std::move(error)};
  };

  while (produced < capacity) {
    const std::size_t available = inEnd_ - inStart_;
    if (memberEnded_) {
      // The end of the file, or the next member: nothing else may follow.
      if (available < decoder_->memberSignatureBytes() && !fileEnded_) {
        if (produced > 0) return handOn();  // before a read that may wait
        if (Error error = refill()) return stop(std::move(error));
        continue;
      }
      if (available == 0) return stop(std::nullopt);
      std::string_view next(reinterpret_cast<const char*>(in_.data() + inStart_), available);
      if (!decoder_->startsMember(next)) return stop(readError("trailing garbage after compressed data"));
      if (Error error = decoder_->restart()) return stop(readError(*error));
      memberEnded_ = false;
      memberOutput_ = 0;
    }
    if (available == 0 && !fileEnded_) {
      if (produced > 0) return handOn();
      if (Error error = refill()) return stop(std::move(error));
      continue;
    }
    StreamDecoder::Step step =
        decoder_->decode(in_.data() + inStart_, available, into + produced, capacity - produced, fileEnded_);
    inStart_ += step.consumed;
    consumed_ += static_cast<std::int64_t>(step.consumed);
    produced += step.produced;
    memberOutput_ += static_cast<std::int64_t>(step.produced);
    if (step.status == StreamDecoder::Status::Failed) {
      std::string what = step.failure;
      if (step.damagedData && memberOutput_ > 0) {
        what += ": rows committed since this " + std::string(decoder_->memberName()) + " began may hold damaged data";
      }
      return stop(readError(what));
    }
    if (step.status == StreamDecoder::Status::MemberEnd) {
      memberEnded_ = true;
    } else if (step.consumed == 0 && step.produced == 0) {
      // No progress: the decoder needs more input than the buffer holds.
      if (fileEnded_) return stop(readError("unexpected end of compressed data"));
      if (produced > 0) return handOn();
      if (inStart_ == 0 && inEnd_ == in_.size()) return stop(readError("the decoder makes no progress"));
      if (Error error = refill()) return stop(std::move(error));
    }
  }
  return handOn();
}

ReadResult DecodingSource::read(char* into, std::size_t capacity) {
  if (decoded_) return decoded_->read(into, capacity);
  if (refused_) return {.bytes = 0, .end = true, .error = std::nullopt};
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
  // The first bytes decide; reads are topped up (a pipe may give one byte at
  // a time) only while they could still begin a signature. They land in the
  // caller's buffer unless it has no room for the longest.
  char peek[kSignatureBytes];
  const bool inPlace = capacity >= sizeof peek;
  char* at = inPlace ? into : peek;
  const std::size_t room = inPlace ? capacity : sizeof peek;
  ReadResult first = file_.read(at, room);
  std::optional<InputKind> kind;
  for (;;) {
    kind = detectInputKind(std::string_view(at, first.bytes), first.end || first.error || first.bytes == room);
    if (kind || first.end || first.error) break;
    ReadResult more = file_.read(at + first.bytes, room - first.bytes);
    first.bytes += more.bytes;
    first.end = more.end;
    first.error = std::move(more.error);
  }
  if (!kind) kind = InputKind::Plain;  // a read error before the signature was whole
  if (std::string refused = refusalReason(*kind); !refused.empty()) {
    refused_ = true;
    return {.bytes = 0, .end = false, .error = "read " + name() + ": " + refused};
  }
  if (std::unique_ptr<StreamDecoder> decoder = decoderFor(*kind)) {
    if (first.error) return {.bytes = 0, .end = false, .error = std::move(first.error)};
    decoded_.emplace(file_, std::move(decoder), std::string_view(at, first.bytes), first.end);
    return decoded_->read(into, capacity);
  }
  if (inPlace || first.bytes == 0) return first;
  held_.assign(at, first.bytes);
  heldEnd_ = first.end;
  heldError_ = std::move(first.error);
  return read(into, capacity);
}

}  // namespace fgload
