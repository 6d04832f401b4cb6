// The first 100 bytes of a database file, as far as a build past its end
// needs them, and what the builder refuses in them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace fgload::index_build {

inline constexpr int kHeaderBytes = 100;

struct DatabaseHeader {
  int pageSize = 0;
  int reservedBytes = 0;  // at the end of each page, for extensions
  int writeVersion = 0;   // 1 rollback journal, 2 WAL
  int readVersion = 0;
  std::uint32_t changeCounter = 0;
  std::uint32_t pageCount = 0;
  std::uint32_t versionValidFor = 0;
  std::uint32_t firstFreeTrunk = 0;
  std::uint32_t freePages = 0;  // trunks and leaves
  std::uint32_t schemaCookie = 0;
  std::uint32_t schemaFormat = 0;
  std::uint32_t autoVacuumRoot = 0;  // non-zero in an auto_vacuum or incremental database

  int usableSize() const { return pageSize - reservedBytes; }
};

DatabaseHeader parseHeader(const std::uint8_t* bytes);

// Why the builder leaves a database with this header to CREATE INDEX; nothing
// when it takes it.
std::optional<std::string> unsupportedHeader(const DatabaseHeader& header);

}  // namespace fgload::index_build
