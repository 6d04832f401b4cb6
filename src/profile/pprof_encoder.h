// The pprof profile format: a profile.proto message, gzip-compressed.
//
// A CPU profile needs only a handful of the message's fields, so the
// protocol-buffer encoding is a few helpers here rather than a library.
// Plain functions for an ordinary thread, once sampling has stopped: they
// allocate, so never from the signal handler.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace fgload::pprof {

// Appends protocol-buffer fields to a byte string.
class ProtoWriter {
 public:
  void putVarint(std::uint64_t value);
  // Scalar fields are left out when zero, as a proto3 encoder does.
  void putUint(std::uint32_t field, std::uint64_t value);
  void putInt(std::uint32_t field, std::int64_t value) { putUint(field, static_cast<std::uint64_t>(value)); }
  void putBool(std::uint32_t field, bool value) { putUint(field, value ? 1 : 0); }
  // Length-delimited fields are always written, even when empty: the string
  // table's first entry is the empty string.
  void putBytes(std::uint32_t field, std::string_view bytes);
  void putMessage(std::uint32_t field, const ProtoWriter& message) { putBytes(field, message.bytes()); }
  void putPackedUints(std::uint32_t field, std::span<const std::uint64_t> values);
  void putPackedInts(std::uint32_t field, std::span<const std::int64_t> values);

  const std::string& bytes() const { return out_; }

 private:
  void putKey(std::uint32_t field, unsigned wireType) { putVarint(std::uint64_t{field} << 3 | wireType); }
  std::string out_;
};

// The profile as plain data; strings are interned into the string table
// when it is encoded.
struct ValueType {
  std::string type;
  std::string unit;
};

struct Sample {
  std::vector<std::uint64_t> locationIds;  // leaf first
  std::vector<std::int64_t> values;        // one per sample type
};

struct Mapping {
  std::uint64_t id = 0;
  std::uint64_t memoryStart = 0;
  std::uint64_t memoryLimit = 0;
  std::uint64_t fileOffset = 0;
  std::string filename;
  bool hasFunctions = false;
};

struct Location {
  std::uint64_t id = 0;
  std::uint64_t mappingId = 0;  // 0: in no mapping
  std::uint64_t address = 0;
  std::uint64_t functionId = 0;  // 0: no function known
};

struct Function {
  std::uint64_t id = 0;
  std::string name;        // demangled
  std::string systemName;  // as in the symbol table
};

struct Profile {
  std::vector<ValueType> sampleTypes;
  std::vector<Sample> samples;
  std::vector<Mapping> mappings;
  std::vector<Location> locations;
  std::vector<Function> functions;
  std::int64_t timeNanos = 0;
  std::int64_t durationNanos = 0;
  ValueType periodType;
  std::int64_t period = 0;
};

// The serialized Profile message (not compressed).
std::string encodeProfile(const Profile& profile);

// Compresses `data` into one gzip member at zlib's fastest level.
Error gzipCompress(std::string_view data, std::string& compressed);

}  // namespace fgload::pprof
