/*
 * Turns the shipped help page into a file: address: HelpPageAddress tries the run directory, then
 * its ../share/quillmere, and passes the first regular file, normalized with "/" separators, to
 * FileAddress, which adds the scheme and percent-encodes other bytes.
 */
#include "ui/help_page.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "base/ascii.h"
#include "platform/os/runtime.h"

namespace qm {

Text HelpPageAddress(const Text& runDirectory) {
  if (runDirectory.empty()) return {};
  const std::filesystem::path run = NativePath(runDirectory);
  for (const std::filesystem::path& page :
       {run / kHelpPageName, run / ".." / "share" / "quillmere" / kHelpPageName}) {
    std::error_code error;
    // The error_code overload makes a missing or unreadable path false, not an exception, so the
    // next place is tried.
    if (!std::filesystem::is_regular_file(page, error)) continue;
    const std::u8string path = page.lexically_normal().generic_u8string();
    return FileAddress(std::string_view(reinterpret_cast<const char*>(path.data()), path.size()));
  }
  return {};
}

namespace {

constexpr bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// What an address carries as it is: RFC 3986's unreserved bytes and "/".
constexpr bool Plain(char c) {
  return IsLetter(c) || (c >= '0' && c <= '9') || c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
}

}  // namespace

Text FileAddress(std::string_view path) {
  Text address = "file:";
  if (!path.starts_with("//")) address += path.starts_with('/') ? "//" : "///";
  // A drive's colon stays: "file:///C:/…" is how Windows writes it.
  const bool drive = path.size() >= 2 && IsLetter(path[0]) && path[1] == ':';
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (Plain(path[i]) || (drive && i == 1)) {
      address += path[i];
    } else {
      AppendPercentEncoded(address, static_cast<unsigned char>(path[i]));
    }
  }
  return address;
}

}  // namespace qm
