/*
 * Decodes one UTF-8 sequence under strict or lenient rules, checks whole texts with the strict
 * rules, and encodes code points as UTF-16.
 */
#include "base/utf8.h"

namespace qm {
namespace {

bool IsContinuation(std::string_view text, std::size_t at) {
  return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
}

}  // namespace

Utf8Sequence DecodeUtf8(std::string_view text, std::size_t at, Utf8Rules rules) {
  const auto b0 = static_cast<unsigned char>(text[at]);
  if (b0 < 0x80) return {b0, 1, true};
  const bool strict = rules == Utf8Rules::kStrict;
  std::size_t extra = 0;
  char32_t cp = 0;
  char32_t minimum = 0;
  // Strict rules refuse the leads C0 and C1, which can only start overlong two-byte forms. Lenient
  // rules accept them, and the minimum check below then does not apply.
  if (b0 >= (strict ? 0xC2 : 0xC0) && b0 <= 0xDF) {
    extra = 1, cp = b0 & 0x1F, minimum = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    extra = 2, cp = b0 & 0x0F, minimum = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    extra = 3, cp = b0 & 0x07, minimum = 0x10000;
  } else {
    return {};
  }
  std::size_t taken = 0;
  while (taken < extra && IsContinuation(text, at + 1 + taken)) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[at + 1 + taken]) & 0x3F);
    ++taken;
  }
  // For a short sequence, strict rules consume the lead and the continuation bytes found: E4 B8
  // followed by an ASCII byte takes 2. Lenient rules take the lead alone.
  if (taken < extra) return {0, strict ? 1 + taken : 1, false};
  const bool inRange = cp <= 0x10FFFF;
  const bool wellFormed = cp >= minimum && !(cp >= 0xD800 && cp <= 0xDFFF);
  return {cp, 1 + extra, inRange && (wellFormed || !strict)};
}

bool IsValidUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Sequence sequence = DecodeUtf8(text, at);
    if (!sequence.valid) return false;
    at += sequence.length;
  }
  return true;
}

void AppendUtf16(std::u16string& out, char32_t codePoint) {
  if (codePoint < 0x10000) {
    out.push_back(static_cast<char16_t>(codePoint));
    return;
  }
  codePoint -= 0x10000;
  // For example, U+1F600 minus 0x10000 is 0xF600, which gives 0xD83D and 0xDE00.
  out.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
  out.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
}

}  // namespace qm
