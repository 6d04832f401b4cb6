#include "pprof_encoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <limits>
#include <string>

namespace fgload::pprof {
namespace {

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

TEST(ProtoWriter, VarintsAtTheirBoundaries) {
  const struct {
    std::uint64_t value;
    const char* bytes;
  } cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7f"},
      {128, "80 01"},
      {300, "ac 02"},
      {16383, "ff 7f"},
      {16384, "80 80 01"},
      {std::uint64_t{1} << 63, "80 80 80 80 80 80 80 80 80 01"},
      {std::numeric_limits<std::uint64_t>::max(), "ff ff ff ff ff ff ff ff ff 01"},
  };
  for (const auto& c : cases) {
    ProtoWriter out;
    out.putVarint(c.value);
    EXPECT_EQ(hex(out.bytes()), c.bytes) << c.value;
  }
}

TEST(ProtoWriter, FieldsKeysAndDefaults) {
  ProtoWriter out;
  out.putUint(1, 0);  // a zero scalar is left out
  out.putBool(2, false);
  out.putInt(3, -1);    // negative int64: ten bytes
  out.putUint(16, 1);   // the first field number with a two-byte key
  out.putBytes(6, "");  // an empty string is still written
  out.putPackedInts(2, {});
  const std::uint64_t ids[] = {1, 300};
  out.putPackedUints(1, ids);
  EXPECT_EQ(hex(out.bytes()), "18 ff ff ff ff ff ff ff ff ff 01 80 01 01 32 00 0a 03 01 ac 02");
}

TEST(ProtoWriter, NestedMessageIsLengthDelimited) {
  ProtoWriter inner;
  inner.putUint(1, 150);
  ProtoWriter outer;
  outer.putMessage(3, inner);
  outer.putMessage(4, ProtoWriter());
  EXPECT_EQ(hex(outer.bytes()), "1a 03 08 96 01 22 00");
}

TEST(EncodeProfile, TinyProfileByteForByte) {
  Profile profile;
  profile.sampleTypes = {{"samples", "count"}};
  profile.samples = {{{1}, {2}}};
  profile.mappings = {
      {.id = 1, .memoryStart = 0x1000, .memoryLimit = 0x2000, .filename = "a.out", .hasFunctions = true}};
  profile.locations = {{.id = 1, .mappingId = 1, .address = 0x1010, .functionId = 1}};
  profile.functions = {{.id = 1, .name = "main", .systemName = "main"}};
  profile.timeNanos = 5;
  profile.periodType = {"cpu", "nanoseconds"};
  profile.period = 10;

  const std::string expected =
      "0a 04 08 01 10 02 "                                      // sample_type ("samples" 1, "count" 2)
      "12 06 0a 01 01 12 01 02 "                                // sample: location_id [1], value [2]
      "1a 0c 08 01 10 80 20 18 80 40 28 03 38 01 "              // mapping: no offset; filename "a.out" 3
      "22 0b 08 01 10 01 18 90 20 22 02 08 01 "                 // location with one line
      "2a 06 08 01 10 04 18 04 "                                // function: name and system name "main" 4
      "32 00 "                                                  // string table: "" first, each string once
      "32 07 73 61 6d 70 6c 65 73 32 05 63 6f 75 6e 74 "        // "samples" "count"
      "32 05 61 2e 6f 75 74 32 04 6d 61 69 6e "                 // "a.out" "main"
      "32 03 63 70 75 32 0b 6e 61 6e 6f 73 65 63 6f 6e 64 73 "  // "cpu" "nanoseconds"
      "48 05 "                                                  // time_nanos; duration 0 left out
      "5a 04 08 05 10 06 "                                      // period_type
      "60 0a";                                                  // period
  EXPECT_EQ(hex(encodeProfile(profile)), expected);
}

std::string gunzip(const std::string& compressed) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(stream.avail_in, 0u);  // one member, nothing after it
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return out;
}

TEST(GzipCompress, OneGzipMemberAtTheFastestLevel) {
  for (const std::string& data : {std::string(), std::string(300'000, 'x') + "end"}) {
    std::string compressed;
    ASSERT_FALSE(gzipCompress(data, compressed));
    ASSERT_GE(compressed.size(), 10u);
    EXPECT_EQ(hex(compressed.substr(0, 3)), "1f 8b 08");  // gzip magic, deflate
    EXPECT_EQ(static_cast<unsigned char>(compressed[8]), 4) << "extra flags name the fastest level";
    EXPECT_EQ(gunzip(compressed), data);
  }
}

}  // namespace
}  // namespace fgload::pprof
