#include "pprof_encoder.h"

#include <zlib.h>

#include <limits>
#include <unordered_map>

namespace fgload::pprof {

namespace {

constexpr unsigned kVarint = 0;
constexpr unsigned kLengthDelimited = 2;

// profile.proto field numbers, per message.
namespace profileField {
constexpr std::uint32_t sampleType = 1, sample = 2, mapping = 3, location = 4, function = 5, stringTable = 6,
                        timeNanos = 9, durationNanos = 10, periodType = 11, period = 12;
}
namespace valueTypeField {
constexpr std::uint32_t type = 1, unit = 2;
}
namespace sampleField {
constexpr std::uint32_t locationId = 1, value = 2;
}
namespace mappingField {
constexpr std::uint32_t id = 1, memoryStart = 2, memoryLimit = 3, fileOffset = 4, filename = 5, hasFunctions = 7;
}
namespace locationField {
constexpr std::uint32_t id = 1, mappingId = 2, address = 3, line = 4;
}
namespace lineField {
constexpr std::uint32_t functionId = 1;
}
namespace functionField {
constexpr std::uint32_t id = 1, name = 2, systemName = 3;
}

// Each distinct string once, in order of first use, the empty string first.
class StringTable {
 public:
  StringTable() { index(""); }
  std::int64_t index(const std::string& text) {
    auto [it, added] = indices_.try_emplace(text, static_cast<std::int64_t>(strings_.size()));
    if (added) strings_.push_back(text);
    return it->second;
  }
  const std::vector<std::string>& strings() const { return strings_; }

 private:
  std::unordered_map<std::string, std::int64_t> indices_;
  std::vector<std::string> strings_;
};

ProtoWriter encodeValueType(const ValueType& value, StringTable& strings) {
  ProtoWriter out;
  out.putInt(valueTypeField::type, strings.index(value.type));
  out.putInt(valueTypeField::unit, strings.index(value.unit));
  return out;
}

ProtoWriter encodeSample(const Sample& sample) {
  ProtoWriter out;
  out.putPackedUints(sampleField::locationId, sample.locationIds);
  out.putPackedInts(sampleField::value, sample.values);
  return out;
}

ProtoWriter encodeMapping(const Mapping& mapping, StringTable& strings) {
  ProtoWriter out;
  out.putUint(mappingField::id, mapping.id);
  out.putUint(mappingField::memoryStart, mapping.memoryStart);
  out.putUint(mappingField::memoryLimit, mapping.memoryLimit);
  out.putUint(mappingField::fileOffset, mapping.fileOffset);
  out.putInt(mappingField::filename, strings.index(mapping.filename));
  out.putBool(mappingField::hasFunctions, mapping.hasFunctions);
  return out;
}

ProtoWriter encodeLocation(const Location& location) {
  ProtoWriter out;
  out.putUint(locationField::id, location.id);
  out.putUint(locationField::mappingId, location.mappingId);
  out.putUint(locationField::address, location.address);
  if (location.functionId != 0) {
    ProtoWriter line;
    line.putUint(lineField::functionId, location.functionId);
    out.putMessage(locationField::line, line);
  }
  return out;
}

ProtoWriter encodeFunction(const Function& function, StringTable& strings) {
  ProtoWriter out;
  out.putUint(functionField::id, function.id);
  out.putInt(functionField::name, strings.index(function.name));
  out.putInt(functionField::systemName, strings.index(function.systemName));
  return out;
}

// zlib's deflate state, always released; close() reports what deflateEnd says.
class DeflateStream {
 public:
  DeflateStream() {
    // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
    initResult_ = deflateInit2(&stream_, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  }
  ~DeflateStream() {
    if (initResult_ == Z_OK) deflateEnd(&stream_);
  }
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;

  Error compressAll(std::string_view data, std::string& out) {
    if (initResult_ != Z_OK) return describe("deflateInit2", initResult_);
    out.clear();
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    std::size_t remaining = data.size();
    int result = Z_OK;
    while (result != Z_STREAM_END) {
      // avail_in is 32 bits: feed very large inputs in pieces.
      if (stream_.avail_in == 0 && remaining > 0) {
        stream_.avail_in = static_cast<uInt>(std::min<std::size_t>(remaining, std::numeric_limits<uInt>::max()));
        remaining -= stream_.avail_in;
      }
      const std::size_t used = out.size();
      out.resize(used + std::max<std::size_t>(64 * 1024, stream_.avail_in / 2));
      stream_.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      stream_.avail_out = static_cast<uInt>(out.size() - used);
      result = deflate(&stream_, remaining == 0 ? Z_FINISH : Z_NO_FLUSH);
      out.resize(out.size() - stream_.avail_out);
      if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) return describe("deflate", result);
    }
    return std::nullopt;
  }

  Error close() {
    if (initResult_ != Z_OK) return std::nullopt;
    initResult_ = Z_STREAM_ERROR;  // released either way
    const int result = deflateEnd(&stream_);
    return result == Z_OK ? Error{} : describe("deflateEnd", result);
  }

 private:
  Error describe(const char* operation, int result) const {
    std::string text = std::string(operation) + ": ";
    text += stream_.msg != nullptr ? stream_.msg : zError(result);
    return text;
  }

  z_stream stream_{};
  int initResult_;
};

}  // namespace

void ProtoWriter::putVarint(std::uint64_t value) {
  while (value >= 0x80) {
    out_.push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  out_.push_back(static_cast<char>(value));
}

void ProtoWriter::putUint(std::uint32_t field, std::uint64_t value) {
  if (value == 0) return;
  putKey(field, kVarint);
  putVarint(value);
}

void ProtoWriter::putBytes(std::uint32_t field, std::string_view bytes) {
  putKey(field, kLengthDelimited);
  putVarint(bytes.size());
  out_.append(bytes);
}

void ProtoWriter::putPackedUints(std::uint32_t field, std::span<const std::uint64_t> values) {
  if (values.empty()) return;
  ProtoWriter packed;
  for (std::uint64_t value : values) packed.putVarint(value);
  putBytes(field, packed.bytes());
}

void ProtoWriter::putPackedInts(std::uint32_t field, std::span<const std::int64_t> values) {
  if (values.empty()) return;
  ProtoWriter packed;
  for (std::int64_t value : values) packed.putVarint(static_cast<std::uint64_t>(value));
  putBytes(field, packed.bytes());
}

std::string encodeProfile(const Profile& profile) {
  // The string table is filled while the other fields are encoded, so it is
  // written after them; field order does not matter to a decoder.
  StringTable strings;
  ProtoWriter out;
  for (const ValueType& type : profile.sampleTypes)
    out.putMessage(profileField::sampleType, encodeValueType(type, strings));
  for (const Sample& sample : profile.samples) out.putMessage(profileField::sample, encodeSample(sample));
  for (const Mapping& mapping : profile.mappings)
    out.putMessage(profileField::mapping, encodeMapping(mapping, strings));
  for (const Location& location : profile.locations) out.putMessage(profileField::location, encodeLocation(location));
  for (const Function& function : profile.functions) {
    out.putMessage(profileField::function, encodeFunction(function, strings));
  }
  const ProtoWriter periodType = encodeValueType(profile.periodType, strings);
  for (const std::string& text : strings.strings()) out.putBytes(profileField::stringTable, text);
  out.putInt(profileField::timeNanos, profile.timeNanos);
  out.putInt(profileField::durationNanos, profile.durationNanos);
  out.putMessage(profileField::periodType, periodType);
  out.putInt(profileField::period, profile.period);
  return out.bytes();
}

Error gzipCompress(std::string_view data, std::string& compressed) {
  DeflateStream stream;
  if (Error err = stream.compressAll(data, compressed)) return err;
  return stream.close();
}

}  // namespace fgload::pprof
