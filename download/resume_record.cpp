/*
 * Turns a ResumeRecord into key-value lines and back. Write puts a fixed first line, then the
 * total, the ETag, the date and one line per span, then a check line with the FNV-1a sum of
 * everything above it. Read refuses the text unless that sum matches exactly, then parses the
 * lines and checks the spans against the total.
 */
#include "download/resume_record.h"

#include <charconv>
#include <cstdio>
#include <string_view>

namespace qm {
namespace {

constexpr std::string_view kFirstLine = "quillmere-part 1\n";
// Enough for every piece a download of 16 connections leaves.
constexpr std::size_t kMostSpans = 4096;

std::uint64_t CheckSum(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

bool ReadNumber(std::string_view text, std::int64_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be one non-negative number: an empty value, trailing bytes or a number
  // beyond int64 all fail.
  return error == std::errc() && end == text.data() + text.size() && value >= 0;
}

bool Printable(std::string_view value) {
  for (const char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

std::string ResumeRecord::Write() const {
  std::string text(kFirstLine);
  text += "total " + std::to_string(total) + "\n";
  text += "etag " + etag + "\n";
  text += "modified " + lastModified + "\n";
  for (const ByteSpan& span : left)
    text += "left " + std::to_string(span.first) + " " + std::to_string(span.end) + "\n";
  char sum[32];
  // The sum covers the first line too and is written as 16 lower-case hex digits; the line needs
  // 24 bytes of the 32-byte buffer.
  std::snprintf(sum, sizeof sum, "check %016llx\n", static_cast<unsigned long long>(CheckSum(text)));
  return text + sum;
}

std::optional<ResumeRecord> ResumeRecord::Read(const std::string& text) {
  std::string_view all(text);
  if (!all.starts_with(kFirstLine) || all.empty() || all.back() != '\n') return std::nullopt;
  const std::size_t checkAt = all.rfind("check ");
  // The last "check " must begin a line, and the exact comparison below then lets nothing but that
  // one line follow it.
  if (checkAt == std::string_view::npos || (checkAt > 0 && all[checkAt - 1] != '\n')) return std::nullopt;
  char sum[32];
  std::snprintf(sum, sizeof sum, "check %016llx\n",
                static_cast<unsigned long long>(CheckSum(all.substr(0, checkAt))));
  if (all.substr(checkAt) != sum) return std::nullopt;

  ResumeRecord record;
  bool haveTotal = false;
  std::string_view lines = all.substr(kFirstLine.size(), checkAt - kFirstLine.size());
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    const std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end + 1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, space);
    const std::string_view value = line.substr(space + 1);
    if (key == "total") {
      if (!ReadNumber(value, record.total)) return std::nullopt;
      haveTotal = true;
    } else if (key == "etag" && Printable(value)) {
      // This is reached only for printable values. An etag or date with a control byte falls to
      // the last branch and refuses the record, while an empty value, as Write puts for an empty
      // field, is kept.
      record.etag = value;
    } else if (key == "modified" && Printable(value)) {
      record.lastModified = value;
    } else if (key == "left") {
      const std::size_t gap = value.find(' ');
      ByteSpan span;
      // The count is checked before the push, so a 4097th span refuses the record.
      if (gap == std::string_view::npos || !ReadNumber(value.substr(0, gap), span.first) ||
          !ReadNumber(value.substr(gap + 1), span.end) || record.left.size() >= kMostSpans) {
        return std::nullopt;
      }
      record.left.push_back(span);
    } else {
      return std::nullopt;
    }
  }
  if (!haveTotal || record.total <= 0) return std::nullopt;
  // In order, inside the file, not overlapping, none empty.
  std::int64_t after = 0;
  for (const ByteSpan& span : record.left) {
    // Example with total 100: [0,10) then [10,20) passes, since spans may touch; [0,10) then
    // [5,15) fails.
    if (span.first < after || span.end <= span.first || span.end > record.total) return std::nullopt;
    after = span.end;
  }
  return record;
}

}  // namespace qm
