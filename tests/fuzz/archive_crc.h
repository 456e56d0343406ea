// The header CRCs of RAR and 7z archives made right again, so that the
// fuzzer's changes reach the header readers and decoders behind the checks
// (a changed byte would otherwise fail the CRC nearly every time).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace fuzz {

inline std::uint32_t Crc32(const std::uint8_t* p, std::size_t n) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

inline void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::uint64_t Get64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// 7z: the start header's CRC and the CRC of the header it points to.
inline void Fix7z(std::string& a) {
  auto* p = reinterpret_cast<std::uint8_t*>(a.data());
  if (a.size() < 32) return;
  const std::uint64_t offset = Get64(p + 12);
  const std::uint64_t size = Get64(p + 20);
  if (offset <= a.size() - 32 && size <= a.size() - 32 - offset) {
    Put32(p + 28, Crc32(p + 32 + offset, static_cast<std::size_t>(size)));
  }
  Put32(p + 8, Crc32(p + 12, 20));
}

// RAR 4 (CRC-16: the low half of a CRC-32) and RAR 5 (CRC-32), block by block.
inline void FixRar(std::string& a) {
  auto* p = reinterpret_cast<std::uint8_t*>(a.data());
  const std::size_t n = a.size();
  if (n >= 8 && std::memcmp(p, "Rar!\x1A\x07\x01\x00", 8) == 0) {
    for (std::size_t at = 8, steps = 0; at + 5 < n && steps < 10000; ++steps) {
      std::size_t q = at + 4;
      auto number = [&](std::uint64_t& v) {
        v = 0;
        for (int shift = 0; q < n && shift < 64; shift += 7) {
          const std::uint8_t b = p[q++];
          v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
          if ((b & 0x80) == 0) return true;
        }
        return false;
      };
      std::uint64_t size = 0, type = 0, flags = 0, extra = 0, data = 0;
      if (!number(size)) return;
      const std::size_t start = q;
      if (size > n - start) return;
      Put32(p + at, Crc32(p + at + 4, start - (at + 4) + static_cast<std::size_t>(size)));
      if (!number(type) || !number(flags)) return;
      if ((flags & 1) != 0 && !number(extra)) return;
      if ((flags & 2) != 0 && !number(data)) return;
      if (data > n || type == 5) return;  // after the end: padding
      at = start + static_cast<std::size_t>(size) + static_cast<std::size_t>(data);
    }
  } else if (n >= 7 && std::memcmp(p, "Rar!\x1A\x07\x00", 7) == 0) {
    for (std::size_t at = 7, steps = 0; at + 7 <= n && steps < 10000; ++steps) {
      const unsigned flags = p[at + 3] | (static_cast<unsigned>(p[at + 4]) << 8);
      const std::size_t size = p[at + 5] | (static_cast<std::size_t>(p[at + 6]) << 8);
      if (size < 7 || size > n - at) return;
      const std::uint32_t crc = Crc32(p + at + 2, size - 2);
      p[at] = static_cast<std::uint8_t>(crc);
      p[at + 1] = static_cast<std::uint8_t>(crc >> 8);
      std::size_t data = 0;
      if ((flags & 0x8000) != 0 && size >= 11) {
        data = p[at + 7] | (static_cast<std::size_t>(p[at + 8]) << 8) |
               (static_cast<std::size_t>(p[at + 9]) << 16) | (static_cast<std::size_t>(p[at + 10]) << 24);
      }
      if (data > n || p[at + 2] == 0x7B) return;  // after the end: padding
      at += size + data;
    }
  }
}

}  // namespace fuzz
