#include "platform/zip/zip_names.h"

#include <libdeflate.h>

#include <algorithm>
#include <vector>

#include "base/utf8.h"
#include "platform/codepage/codepage.h"
#include "platform/zip/zip_format.h"

namespace qm::zip {
namespace {

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Whether every byte pair is a character of code page 936: iconv gives
// U+FFFD for those that are not (no code-page-936 character decodes to it);
// Windows gives a '?', which only the way back shows.
bool IsCp936(std::string_view s) {
  const std::u16string wide = Cp936ToUtf16(s);
  return std::find(wide.begin(), wide.end(), u'\uFFFD') == wide.end() && Utf16ToCp936(wide) == s;
}

// The UTF-8 name that some zip tools store beside a name in the local code
// page (extra field 0x7075), valid while the CRC of the plain name matches.
std::optional<std::string> UnicodePathField(std::string_view extra, std::string_view raw) {
  std::optional<std::string> name;
  VisitExtraFields(extra, [&](std::uint16_t id, const std::uint8_t* body, std::size_t length) {
    if (id != kExtraUnicodePath || length < 5 || body[0] != 1 ||
        Le32(body + 1) != libdeflate_crc32(0, raw.data(), raw.size())) {
      return false;
    }
    name.emplace(reinterpret_cast<const char*>(body + 5), length - 5);
    return true;
  });
  if (name && !IsValidUtf8(*name)) name.reset();
  return name;
}

// What a character of a name is, for telling words from chance.
enum class Kind {
  kAsciiLetter,
  kAsciiUpper,
  kAsciiOther,
  kLatin,  // an accented Latin letter of a living language
  kLatinUpper,
  kCombining,  // a combining mark, as decomposed (NFD) names hold them
  kGreekUpper,
  kGreekLower,
  kCyrillicUpper,
  kCyrillicLower,
  kOther,
};

// Only the code points that a two-byte sequence with a second byte of 0xA1
// to 0xBF can give need a kind: every other non-ASCII one settles the
// question before.
Kind KindOf(char32_t c) {
  if (c >= 'a' && c <= 'z') return Kind::kAsciiLetter;
  if (c >= 'A' && c <= 'Z') return Kind::kAsciiUpper;
  if (c < 0x80) return Kind::kAsciiOther;
  if (c >= 0x00E1 && c <= 0x00FF && c != 0x00F7) return Kind::kLatin;
  // Latin Extended-A as Baltic, Central European and Turkish names use it
  // (pairs of capital and small letter); the rest is rare enough to doubt.
  static constexpr std::pair<char32_t, char32_t> kLiving[] = {
      {0x0122, 0x0123}, {0x012A, 0x012B}, {0x012E, 0x0131}, {0x0136, 0x0137}, {0x0139, 0x013E},
      {0x0145, 0x0146}, {0x0160, 0x0165}, {0x016A, 0x016B}, {0x016E, 0x0173}, {0x0178, 0x017E}};
  for (const auto& [first, last] : kLiving) {
    if (c < first || c > last) continue;
    // Capitals are the even ones here, except in U+0139..U+0148 and U+0178..U+017E.
    const bool oddCapitals = (c >= 0x0139 && c <= 0x0148) || c >= 0x0179;
    const bool capital = c == 0x0178 || c == 0x0130 || (c != 0x0131 && ((c % 2 == 1) == oddCapitals));
    return capital ? Kind::kLatinUpper : Kind::kLatin;
  }
  // Dot below, comma below, cedilla, ogonek: the marks of these code points
  // that languages use.
  if (c == 0x0323 || c == 0x0326 || c == 0x0327 || c == 0x0328) return Kind::kCombining;
  if (c >= 0x03A1 && c <= 0x03AB && c != 0x03A2) return Kind::kGreekUpper;
  if (c >= 0x03AC && c <= 0x03BF) return Kind::kGreekLower;
  if (c >= 0x0421 && c <= 0x042F) return Kind::kCyrillicUpper;
  if (c >= 0x0430 && c <= 0x043F) return Kind::kCyrillicLower;
  return Kind::kOther;
}

bool IsUpper(Kind k) { return k == Kind::kGreekUpper || k == Kind::kCyrillicUpper; }
bool IsGreek(Kind k) { return k == Kind::kGreekUpper || k == Kind::kGreekLower; }
bool IsCyrillic(Kind k) { return k == Kind::kCyrillicUpper || k == Kind::kCyrillicLower; }
bool IsLatinWordPart(Kind k) {
  return k == Kind::kAsciiLetter || k == Kind::kAsciiUpper || k == Kind::kLatin || k == Kind::kLatinUpper ||
         k == Kind::kCombining;
}

// A name whose every non-ASCII character could be a GB2312 character as well:
// taken as UTF-8 only when it reads as words of one script.
bool ReadsAsWords(const std::vector<Kind>& kinds) {
  bool latin = false, greek = false, cyrillic = false;
  for (const Kind k : kinds) {
    if (k == Kind::kOther) return false;
    latin = latin || k == Kind::kLatin || k == Kind::kLatinUpper || k == Kind::kCombining;
    greek = greek || IsGreek(k);
    cyrillic = cyrillic || IsCyrillic(k);
  }
  if (latin + greek + cyrillic != 1) return false;
  const std::size_t n = kinds.size();
  if (latin) {
    // Accented letters are the few inside words of ASCII letters ("café",
    // "résumé"), which are capitalised at most on their first letter; marks
    // follow a letter.
    for (std::size_t start = 0; start < n;) {
      if (!IsLatinWordPart(kinds[start])) {
        ++start;
        continue;
      }
      std::size_t end = start;
      int ascii = 0, accented = 0, capitals = 0;
      for (; end < n && IsLatinWordPart(kinds[end]); ++end) {
        const Kind k = kinds[end];
        if (k == Kind::kAsciiLetter || k == Kind::kAsciiUpper) {
          ++ascii;
        } else {
          ++accented;
        }
        capitals += end > start && (k == Kind::kAsciiUpper || k == Kind::kLatinUpper);
      }
      if (accented > 0 && (kinds[start] == Kind::kCombining || ascii < 2 * accented || capitals > 0))
        return false;
      start = end;
    }
    return true;
  }
  // Cyrillic and Greek: words of three letters or more, apart from ASCII
  // letters, capitalised at most on their first letter unless all capitals.
  const auto inScript = [&](Kind k) { return greek ? IsGreek(k) : IsCyrillic(k); };
  for (std::size_t start = 0; start < n;) {
    if (!inScript(kinds[start])) {
      ++start;
      continue;
    }
    std::size_t end = start;
    int upperAfterFirst = 0;
    for (; end < n && inScript(kinds[end]); ++end) upperAfterFirst += end > start && IsUpper(kinds[end]);
    const std::size_t length = end - start;
    if (length < 3) return false;
    const auto asciiLetter = [](Kind k) { return k == Kind::kAsciiLetter || k == Kind::kAsciiUpper; };
    if ((start > 0 && asciiLetter(kinds[start - 1])) || (end < n && asciiLetter(kinds[end]))) {
      return false;
    }
    if (upperAfterFirst != 0 && (upperAfterFirst != static_cast<int>(length) - 1 || !IsUpper(kinds[start]))) {
      return false;
    }
    start = end;
  }
  return true;
}

}  // namespace

bool LooksLikeUtf8(std::string_view raw) {
  std::vector<Kind> kinds;
  bool multiByte = false;
  for (std::size_t at = 0; at < raw.size();) {
    const Utf8Sequence s = DecodeUtf8(raw, at);
    if (!s.valid) return false;
    if (s.length >= 3 || (s.length == 2 && static_cast<unsigned char>(raw[at + 1]) < 0xA1)) {
      // No GB2312 text gives this sequence; the rest need only be valid.
      return IsValidUtf8(raw.substr(at + s.length));
    }
    multiByte = multiByte || s.length > 1;
    kinds.push_back(KindOf(s.codePoint));
    at += s.length;
  }
  return multiByte && ReadsAsWords(kinds);
}

DecodedName DecodeName(std::string_view raw, bool utf8Flag, std::string_view extraField) {
  // The Unicode Path field counts over an ASCII name too: writers put '?' or
  // '_' in the plain name for what the code page lacks.
  if (!utf8Flag) {
    if (auto unicode = UnicodePathField(extraField, raw)) return {std::move(*unicode)};
  }
  if (IsAscii(raw)) return {std::string(raw)};
  if (utf8Flag) {
    if (IsValidUtf8(raw)) return {std::string(raw)};
  } else {
    if (LooksLikeUtf8(raw)) return {std::string(raw)};
  }
  if (IsCp936(raw)) return {Cp936ToUtf8(raw)};
  if (IsValidUtf8(raw)) return {std::string(raw)};
  return {std::string(raw), /*raw=*/true};
}

std::string DisplayName(const DecodedName& name) {
  return name.raw ? Utf16ToUtf8(Utf8ToUtf16(name.text)) : name.text;
}

std::optional<SafePath> SafeRelativePath(std::string_view decoded, bool backslashSeparates) {
  std::string name(decoded);
  for (char& c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return std::nullopt;
    if (c == '\\' && backslashSeparates) c = '/';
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
