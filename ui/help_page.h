// The help page shipped with the program (docs/quillmere-help.html): opened
// in the browser when the window starts, its name shown in 编辑框2 until
// an address replaces it.
#pragma once

#include <string_view>

#include "base/text.h"

namespace qm {

inline constexpr const char* kHelpPageName = "quillmere-help.html";

// The file: address of the help page of a program in `runDirectory`: beside
// it (the portable copies, a build), else in the share folder of its prefix
// (an installed copy: /usr/bin, /usr/share/quillmere). Empty when neither
// holds it, so that nothing is opened.
Text HelpPageAddress(const Text& runDirectory);

// The file: address of an absolute path in UTF-8 with "/" separators
// ("/usr/x", "C:/x", "//server/share/x"); every byte that an address may
// not carry as it is, percent-encoded.
Text FileAddress(std::string_view path);

}  // namespace qm
