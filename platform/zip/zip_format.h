// Fields of the ZIP format that more than one part of the ZIP component reads.
// Internal to platform/zip/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qm::zip {

// General purpose bits.
inline constexpr std::uint16_t kFlagEncrypted = 0x0001;
inline constexpr std::uint16_t kFlagDescriptor = 0x0008;  // CRC and sizes follow the data
inline constexpr std::uint16_t kFlagStrongEncryption = 0x0040;
inline constexpr std::uint16_t kFlagUtf8 = 0x0800;

// Compression methods.
inline constexpr int kMethodStored = 0;
inline constexpr int kMethodDeflated = 8;
inline constexpr int kMethodBzip2 = 12;
inline constexpr int kMethodLzma = 14;
inline constexpr int kMethodZstd = 93;
inline constexpr int kMethodXz = 95;
inline constexpr int kMethodPpmd = 98;

// Extra field ids.
inline constexpr std::uint16_t kExtraZip64 = 0x0001;
inline constexpr std::uint16_t kExtraUnicodePath = 0x7075;

inline std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
inline std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::uint64_t Le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(Le32(p)) | static_cast<std::uint64_t>(Le32(p + 4)) << 32;
}

// Calls visit(id, body, bodyLength) for each field of an extra field block,
// in order, until it returns true. A field that runs past the end, and a
// stray tail too short for a field header, are skipped: some tools pad or cut
// the block, and what came before it is still good. True when a visit
// returned true.
template <typename Visit>
bool VisitExtraFields(std::string_view extra, Visit visit) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(extra.data());
  std::size_t left = extra.size();
  while (left >= 4) {
    const std::uint16_t id = Le16(p);
    const std::uint16_t length = Le16(p + 2);
    if (length > left - 4) break;
    if (visit(id, p + 4, static_cast<std::size_t>(length))) return true;
    p += 4 + length;
    left -= 4 + length;
  }
  return false;
}

}  // namespace qm::zip
