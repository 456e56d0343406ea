// The one UTF-8 decoder of the system, for the code-page conversion, the
// script engine's texts and the checks of texts from outside.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm {

enum class Utf8Rules {
  // Well-formed UTF-8 only: no overlong forms, no surrogates, nothing beyond
  // U+10FFFF. A broken sequence takes its lead byte and the continuation
  // bytes that follow it, up to the length the lead announced.
  kStrict,
  // The script engine's own form (CESU-8 with four-byte sequences too):
  // surrogates and overlong forms pass; a lead without all its continuation
  // bytes is broken by itself (one byte).
  kLenient,
};

struct Utf8Sequence {
  char32_t codePoint = 0;  // meaningful only when `valid`
  std::size_t length = 1;  // bytes taken, at least 1
  bool valid = false;
};

// The sequence that starts at `at` (< text.size()).
Utf8Sequence DecodeUtf8(std::string_view text, std::size_t at, Utf8Rules rules = Utf8Rules::kStrict);

// Well-formed UTF-8 from end to end (the empty text is).
bool IsValidUtf8(std::string_view text);

// `codePoint` (at most U+10FFFF) as one UTF-16 unit or a surrogate pair.
void AppendUtf16(std::u16string& out, char32_t codePoint);

}  // namespace qm
