#include "store/index_build/database_header.h"

#include "store/index_build/adoption_vfs.h"
#include "store/index_build/big_endian.h"

namespace fgload::index_build {

DatabaseHeader parseHeader(const std::uint8_t* bytes) {
  DatabaseHeader h;
  const int size = bytes[16] << 8 | bytes[17];
  h.pageSize = size == 1 ? 65536 : size;
  h.writeVersion = bytes[18];
  h.readVersion = bytes[19];
  h.reservedBytes = bytes[20];
  h.changeCounter = get4(bytes + 24);
  h.pageCount = get4(bytes + 28);
  h.firstFreeTrunk = get4(bytes + 32);
  h.freePages = get4(bytes + 36);
  h.schemaCookie = get4(bytes + 40);
  h.schemaFormat = get4(bytes + 44);
  h.autoVacuumRoot = get4(bytes + 52);
  h.versionValidFor = get4(bytes + 92);
  return h;
}

std::optional<std::string> unsupportedHeader(const DatabaseHeader& h) {
  if (h.pageSize < 512 || h.pageSize > 65536 || (h.pageSize & (h.pageSize - 1)) != 0) return "page size";
  if (h.writeVersion != 1 || h.readVersion != 1) return "not a rollback-journal database";
  if (h.usableSize() < 480) return "reserved bytes";
  if (h.schemaFormat != 4) return "schema format " + std::to_string(h.schemaFormat);
  if (h.autoVacuumRoot != 0) return "auto_vacuum";
  // SQLite trusts the header's page count only while these agree.
  if (h.pageCount == 0 || h.changeCounter != h.versionValidFor) return "page count not valid";
  if (!checksumSkipsAdoptedFields(h.pageSize)) return "journal checksum covers the page count";
  return std::nullopt;
}

}  // namespace fgload::index_build
