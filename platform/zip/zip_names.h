// The rules for entry names: how their bytes are decoded, and which names may
// be unpacked where. Internal to platform/zip/.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::zip {

struct DecodedName {
  std::string text;  // UTF-8; the stored bytes as they are when `raw`
  // Neither UTF-8 nor code page 936: kept byte for byte rather than with
  // replacement characters, so that the file still gets its own name.
  bool raw = false;
};

// The entry's name. Names flagged as UTF-8 are UTF-8. The others are in code
// page 936, as Chinese Windows tools write them, unless
// - the extra field carries a Unicode Path (0x7075) whose CRC matches the
//   stored name: that UTF-8 name is taken;
// - the name reads as UTF-8 by LooksLikeUtf8 (macOS and Linux tools write
//   UTF-8 without the flag).
// A name that fits neither of its readings is `raw`.
DecodedName DecodeName(std::string_view raw, bool utf8Flag, std::string_view extraField);

// True when an unflagged name is taken as UTF-8: well-formed UTF-8 with
// multi-byte sequences, and either a sequence that no GB2312 text produces
// (three or four bytes, or two with a second byte below 0xA1), or, where every
// sequence could be a GB2312 character too, the shape of words: accented
// Latin letters inside ASCII words, or Cyrillic or Greek words of three
// letters or more, with combining marks only behind letters.
bool LooksLikeUtf8(std::string_view raw);

// The name as UTF-8 for messages: raw bytes become U+FFFD there.
std::string DisplayName(const DecodedName& name);

struct SafePath {
  std::string path;     // below the destination, '/'-separated, without "." or empty components
  bool folder = false;  // the name ended in a separator
};

// Nullopt when the (decoded) name is unsafe: absolute, on a drive, climbing
// with "..", or holding control characters (which no honest tool writes and
// which a terminal or another system could take for commands). On Windows
// also streams ("a:b") and components that Windows would trim to another
// name (a trailing dot or space). Backslashes separate too, as Windows tools
// may write them, unless `backslashSeparates` is false (a raw name, whose
// 0x5C may be the second byte of a character); they are looked at only after
// decoding, since 0x5C can be the second byte of a code-page-936 character.
std::optional<SafePath> SafeRelativePath(std::string_view name, bool backslashSeparates = true);

}  // namespace qm::zip
