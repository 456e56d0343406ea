#pragma once
// Windows' wide strings (UTF-16 in wchar_t) to and from our texts, for the
// wide API calls of the Windows halves.
#include <string>
#include <string_view>

#include "platform/codepage/codepage.h"

namespace qm {

inline std::wstring WideFromUtf8(std::string_view utf8) {
  const std::u16string wide = Utf8ToUtf16(utf8);
  return std::wstring(wide.begin(), wide.end());
}

inline std::wstring WideFromCp936(std::string_view cp936) {
  const std::u16string wide = Cp936ToUtf16(cp936);
  return std::wstring(wide.begin(), wide.end());
}

inline std::string Utf8FromWide(std::wstring_view wide) {
  return Utf16ToUtf8(std::u16string(wide.begin(), wide.end()));
}

inline Text Cp936FromWide(std::wstring_view wide) {
  return Utf16ToCp936(std::u16string(wide.begin(), wide.end()));
}

}  // namespace qm
