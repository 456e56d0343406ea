// The conversions that are the same on every system.
#include "platform/codepage/codepage.h"

namespace qm {

Text Utf8ToCp936(std::string_view utf8) { return Utf16ToCp936(Utf8ToUtf16(utf8)); }

std::string Cp936ToUtf8(std::string_view cp936) { return Utf16ToUtf8(Cp936ToUtf16(cp936)); }

}  // namespace qm
