// The head of an HTTP response as the ranged face reads it, line by line as
// the engine hands the lines over. Internal to platform/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::net {

struct ResponseHead {
  int status = 0;
  bool hasLocation = false;
  std::optional<std::int64_t> contentLength;
  std::vector<std::string> codings;  // Content-Encoding tokens, lower case, "identity" left out
  std::string contentRange;          // the values as sent, spaces trimmed
  std::string etag;
  std::string lastModified;
  std::string retryAfter;
  bool acceptsRanges = false;  // "Accept-Ranges: bytes"

  // Takes one header line as received. A status line starts a new head (an
  // interim answer, a redirect that the engine follows). True when the line
  // ended the head of the final response.
  bool Line(std::string_view line);
};

// Spaces, tabs and line ends trimmed from both ends.
std::string_view TrimHeaderSpace(std::string_view s);

// A decimal number of at most 18 digits and nothing else.
std::optional<std::int64_t> ParseDecimal(std::string_view digits);

}  // namespace qm::net
