// Which version of a file an answer carries: what a download compares to
// know that bytes from two answers (or from a kept part and an answer) may
// go into one file.
#pragma once

#include <cstdint>
#include <string>

namespace qm {

struct Validator {
  std::int64_t length = -1;  // the whole file's length; -1: not known
  std::string etag;          // a strong ETag as sent; a weak one is no proof of the same bytes
  std::string lastModified;  // used only where there is no strong ETag

  // An answer's validator: a weak ETag ("W/…") is dropped.
  static Validator Of(std::int64_t length, const std::string& etag, const std::string& lastModified) {
    Validator v;
    v.length = length;
    if (!etag.empty() && !etag.starts_with("W/")) v.etag = etag;
    v.lastModified = lastModified;
    return v;
  }

  // It names a version, so that bytes can be kept for a later answer.
  bool NamesVersion() const { return !etag.empty() || !lastModified.empty(); }

  // What If-Range carries: the ETag, else the date.
  const std::string& IfRange() const { return etag.empty() ? lastModified : etag; }

  // `answer` is of the same version as this one, as far as the host says:
  // the lengths agree where both are known, and the ETag (else the date)
  // that this one has is the answer's too. A validator that names no
  // version accepts any answer of its length.
  bool Accepts(const Validator& answer) const {
    if (length >= 0 && answer.length >= 0 && length != answer.length) return false;
    if (!etag.empty()) return answer.etag == etag;
    if (!lastModified.empty()) return answer.lastModified == lastModified;
    return true;
  }

  bool operator==(const Validator&) const = default;
};

}  // namespace qm
