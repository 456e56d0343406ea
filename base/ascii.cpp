/*
 * Builds case-insensitive comparison and percent-encoding on LowerAscii and HexDigit.
 */
#include "base/ascii.h"

#include <algorithm>

namespace qm {

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

void AppendPercentEncoded(std::string& out, unsigned char byte) {
  out += '%';
  // HexDigit masks to the low four bits, so byte 0xA1 gives 'A' from the shift and '1' from the
  // byte itself.
  out += HexDigit(byte >> 4);
  out += HexDigit(byte);
}

}  // namespace qm
