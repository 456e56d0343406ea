// ASCII letter case and hex digits: the only case folding and the only hex
// encoding of the system. Bytes of 0x80 and above are never changed, so a
// code-page-936 character stays what it is.
#pragma once

#include <string>
#include <string_view>

namespace qm {

constexpr char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal byte for byte once the ASCII letters are folded.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);
bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix);

// The upper-case hex digit of 0..15.
constexpr char HexDigit(unsigned value) { return "0123456789ABCDEF"[value & 0x0F]; }

// Appends "%XX" for the byte, upper-case hex, as addresses carry it.
void AppendPercentEncoded(std::string& out, unsigned char byte);

}  // namespace qm
