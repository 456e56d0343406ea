// The archive reader of the ZIP component: the end records and the central
// directory (through minizip, over the mapped archive), their Zip64 forms,
// and the local headers in front of the entries' data. It says what the
// archive holds; what may be unpacked, and how, is the extractor's.
// Internal to platform/zip/.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/files/read_mapping.h"

namespace qm::zip {

// One record of the central directory. The views last until the visit ends.
struct CentralRecord {
  std::string_view rawName;  // the name's bytes as stored
  std::string_view extra;    // the central extra field
  std::uint16_t flags = 0;   // general purpose bits (zip_format.h)
  int method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressedSize = 0;  // from the Zip64 field where the record defers to it
  std::uint64_t size = 0;
  std::uint64_t localHeader = 0;  // offset of the local header
  bool madeOnUnix = false;        // the upper half of the attributes is then a Unix mode
  std::uint32_t externalAttributes = 0;
  // The DOS time (a local time) in seconds since 1970, UTC; nullopt when it
  // is no valid time.
  std::optional<std::int64_t> modified;
};

// True when the file begins as a ZIP archive does (a local file header).
bool BeginsWithLocalHeader(const files::ReadMapping& archive);

// Calls `visit` for each record of the central directory, in order. False
// when the directory cannot be read (the end records are missing or lie, a
// record is cut short or disagrees with what minizip read); records visited
// until then were whole.
bool ReadCentralDirectory(const files::ReadMapping& archive,
                          const std::function<void(const CentralRecord&)>& visit);

// The offset of the entry's data behind its local header, when the header is
// there, agrees with the record, and the data lie within the file.
std::optional<std::uint64_t> FindData(const files::ReadMapping& archive, const CentralRecord& record);

}  // namespace qm::zip
