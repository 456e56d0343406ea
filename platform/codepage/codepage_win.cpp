// Code-page conversion on Windows: the system's own, flags 0, as the program
// was made with. Malformed UTF-8 and characters outside code page 936 are
// replaced the way the system replaces them.
#include <windows.h>

#include <climits>

#include "platform/codepage/codepage.h"

namespace qm {
namespace {

constexpr UINT kCodePage936 = 936;

// Both calls first ask for the length, then convert into a buffer of that
// size. Texts of 2 GB and more are beyond the calls and give nothing.
std::u16string ToUtf16(UINT codePage, std::string_view in) {
  std::u16string out;
  if (in.empty() || in.size() > INT_MAX) return out;
  const int inSize = static_cast<int>(in.size());
  const int n = MultiByteToWideChar(codePage, 0, in.data(), inSize, nullptr, 0);
  if (n <= 0) return out;
  out.resize(static_cast<std::size_t>(n));
  const int got =
      MultiByteToWideChar(codePage, 0, in.data(), inSize, reinterpret_cast<wchar_t*>(out.data()), n);
  out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return out;
}

std::string FromUtf16(UINT codePage, std::u16string_view in) {
  std::string out;
  if (in.empty() || in.size() > INT_MAX) return out;
  const auto* wide = reinterpret_cast<const wchar_t*>(in.data());
  const int inSize = static_cast<int>(in.size());
  const int n = WideCharToMultiByte(codePage, 0, wide, inSize, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return out;
  out.resize(static_cast<std::size_t>(n));
  const int got = WideCharToMultiByte(codePage, 0, wide, inSize, out.data(), n, nullptr, nullptr);
  out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return out;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) { return ToUtf16(CP_UTF8, utf8); }

std::string Utf16ToUtf8(std::u16string_view utf16) { return FromUtf16(CP_UTF8, utf16); }

Text Utf16ToCp936(std::u16string_view utf16) { return FromUtf16(kCodePage936, utf16); }

std::u16string Cp936ToUtf16(std::string_view cp936) { return ToUtf16(kCodePage936, cp936); }

}  // namespace qm
