/*
 * Builds a ResponseHead from header lines handed over one at a time: a status line wipes what was
 * gathered, so only the final answer's fields survive, and Line reports the blank line that closes
 * that final head. The trimming and the bounded decimal parsing also serve the ranged face's own
 * reading of header values.
 */
#include "platform/net/response_head.h"

#include <cstdlib>

#include "base/ascii.h"

namespace qm::net {

std::string_view TrimHeaderSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::optional<std::int64_t> ParseDecimal(std::string_view digits) {
  // Eighteen digits stay below the int64 limit, so value * 10 + digit cannot overflow; signs,
  // spaces and an empty text are refused.
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool ResponseHead::Line(std::string_view line) {
  if (StartsWithIgnoringAsciiCase(line, "HTTP/")) {
    *this = ResponseHead{};
    const std::size_t space = line.find(' ');
    // "HTTP/1.1 206 Partial Content" gives 206; a status line without a number leaves 0.
    if (space != std::string_view::npos) status = std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    return false;
  }
  const std::string_view trimmed = TrimHeaderSpace(line);
  if (trimmed.empty()) {
    // Interim answers and redirects that the engine follows are not the final head.
    if (status >= 100 && status < 200) return false;
    // A 3xx carrying a Location is followed by the engine, so its blank line is not final; a 304
    // without one is.
    if (status >= 300 && status < 400 && hasLocation) return false;
    return true;
  }
  const std::size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = TrimHeaderSpace(trimmed.substr(0, colon));
  const std::string_view value = TrimHeaderSpace(trimmed.substr(colon + 1));
  if (EqualsIgnoringAsciiCase(name, "Location")) {
    hasLocation = !value.empty();
  } else if (EqualsIgnoringAsciiCase(name, "Content-Length")) {
    // An unparseable length keeps any earlier value.
    if (const auto length = ParseDecimal(value)) contentLength = length;
  } else if (EqualsIgnoringAsciiCase(name, "Content-Encoding")) {
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::string token(TrimHeaderSpace(rest.substr(0, comma)));
      for (char& c : token) c = LowerAscii(c);
      // "gzip, identity" keeps only "gzip", in the order sent.
      if (!token.empty() && token != "identity") codings.push_back(token);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  } else if (EqualsIgnoringAsciiCase(name, "Content-Range")) {
    contentRange = value;
  } else if (EqualsIgnoringAsciiCase(name, "ETag")) {
    etag = value;
  } else if (EqualsIgnoringAsciiCase(name, "Last-Modified")) {
    lastModified = value;
  } else if (EqualsIgnoringAsciiCase(name, "Retry-After")) {
    retryAfter = value;
  } else if (EqualsIgnoringAsciiCase(name, "Accept-Ranges")) {
    acceptsRanges = EqualsIgnoringAsciiCase(value, "bytes");
  }
  return false;
}

}  // namespace qm::net
