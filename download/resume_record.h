// What a kept partial download is: the record beside it, so that the next
// download of the same file name can tell whether the server still offers
// the same file and which bytes are still missing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "download/range_plan.h"

namespace qm {

struct ResumeRecord {
  std::int64_t total = 0;
  std::string etag;            // a strong ETag, as the server sent it
  std::string lastModified;    // used when there is no strong ETag
  std::vector<ByteSpan> left;  // the bytes still to fetch, in order

  // A few text lines with a check sum, so that a torn or foreign record is
  // refused whole.
  std::string Write() const;
  // nullopt for anything that is not a whole, consistent record.
  static std::optional<ResumeRecord> Read(const std::string& text);
};

}  // namespace qm
