// The rules for entry names: how their bytes are decoded, and which names may
// be unpacked where. Internal to platform/zip/.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::zip {

// The entry's name as UTF-8: names flagged as UTF-8 are UTF-8; others are in
// code page 936 as Chinese Windows tools write them, unless the extra field
// carries a Unicode Path (0x7075) whose CRC matches the plain name.
// Undecodable bytes become U+FFFD, so every name is valid UTF-8.
std::string DecodeName(std::string_view raw, bool utf8Flag, std::string_view extraField);

struct SafePath {
  std::string path;     // below the destination, '/'-separated, without "." or empty components
  bool folder = false;  // the name ended in a separator
};

// Nullopt when the (decoded) name is unsafe: absolute, on a drive, climbing
// with "..", or holding control characters (which no honest tool writes and
// which a terminal or another system could take for commands). On Windows
// also streams ("a:b") and components that Windows would trim to another
// name (a trailing dot or space). Backslashes separate too, as Windows tools
// may write them; they are looked at only after decoding, since 0x5C can be
// the second byte of a code-page-936 character.
std::optional<SafePath> SafeRelativePath(std::string_view name);

}  // namespace qm::zip
