#include "platform/zip/zip_names.h"

#include <libdeflate.h>

#include <algorithm>

#include "platform/codepage/codepage.h"
#include "platform/zip/zip_format.h"

namespace qm::zip {
namespace {

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The UTF-8 name that some zip tools store beside a name in the local code
// page (extra field 0x7075), valid while the CRC of the plain name matches.
std::optional<std::string> UnicodePathField(std::string_view extra, std::string_view raw) {
  std::optional<std::string> name;
  VisitExtraFields(extra, [&](std::uint16_t id, const std::uint8_t* body, std::size_t length) {
    if (id != 0x7075 || length < 5 || body[0] != 1 ||
        Le32(body + 1) != libdeflate_crc32(0, raw.data(), raw.size())) {
      return false;
    }
    name.emplace(reinterpret_cast<const char*>(body + 5), length - 5);
    return true;
  });
  return name;
}

}  // namespace

std::string DecodeName(std::string_view raw, bool utf8Flag, std::string_view extraField) {
  if (IsAscii(raw)) return std::string(raw);
  if (!utf8Flag) {
    if (auto unicode = UnicodePathField(extraField, raw)) return Utf16ToUtf8(Utf8ToUtf16(*unicode));
    return Cp936ToUtf8(raw);
  }
  return Utf16ToUtf8(Utf8ToUtf16(raw));
}

std::optional<SafePath> SafeRelativePath(std::string_view decoded) {
  std::string name(decoded);
  for (char& c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return std::nullopt;
    if (c == '\\') c = '/';
  }
  if (!name.empty() && name.front() == '/') return std::nullopt;
  SafePath safe;
  safe.folder = !name.empty() && name.back() == '/';
  bool first = true;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string_view part(name.data() + start, end - start);
    start = end + 1;
    if (first && part.size() >= 2 && part[1] == ':' &&
        ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'))) {
      return std::nullopt;
    }
    first = false;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
#ifdef _WIN32
    // Streams ("a:b") and names that Windows trims to "." or ".." or another name.
    if (part.find(':') != std::string_view::npos || part.back() == '.' || part.back() == ' ') {
      return std::nullopt;
    }
#endif
    if (!safe.path.empty()) safe.path += '/';
    safe.path += part;
  }
  return safe;
}

}  // namespace qm::zip
