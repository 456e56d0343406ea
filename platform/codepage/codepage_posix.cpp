// Code-page conversion on Linux and other POSIX systems: UTF-8 by hand,
// code page 936 through iconv.
#include <iconv.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/utf8.h"
#include "platform/codepage/codepage.h"

namespace qm {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Picks one to four bytes by the code point's range. For example, U+4E2D falls in the three-byte
// branch and gives E4 B8 AD.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Deleter that closes a descriptor when the thread-local handle holding it is destroyed.
struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using IconvHandle = std::unique_ptr<void, IconvCloser>;

// The host's own byte order is named so that iconv reads and writes the same bytes a char16_t
// holds in memory, with no byte-order mark.
constexpr const char* kUtf16Name = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";

// iconv_open is costly next to the small texts converted here, so each thread
// keeps its two descriptors.
iconv_t Descriptor(bool toCp936) {
  thread_local IconvHandle to(iconv_open("CP936", kUtf16Name));
  thread_local IconvHandle from(iconv_open(kUtf16Name, "CP936"));
  void* cd = toCp936 ? to.get() : from.get();
  // A failed iconv_open gives (iconv_t)-1 rather than null; this turns it into nullptr, for which
  // both converters return an empty result.
  return cd == reinterpret_cast<void*>(-1) ? nullptr : static_cast<iconv_t>(cd);
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  // Each input byte gives at most one UTF-16 unit, since a four-byte sequence gives two units, so
  // this reserve is enough.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Sequence sequence = DecodeUtf8(s, i);
    // One replacement for the bytes of a broken sequence, then resync.
    if (sequence.valid) {
      AppendUtf16(out, sequence.codePoint);
    } else {
      out.push_back(kReplacement);
    }
    // The loop moves on by the sequence's length, so it relies on that length being at least one,
    // even for a broken sequence.
    i += sequence.length;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

Text Utf16ToCp936(std::u16string_view s) {
  Text out;
  iconv_t cd = Descriptor(true);
  if (s.empty() || cd == nullptr) return out;
  // The descriptor is reused by each call on this thread, so its conversion state is reset first.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  // A code-page-936 character takes one or two bytes, so two bytes per unit plus some slack
  // usually fits; E2BIG grows the buffer otherwise.
  out.resize(s.size() * 2 + 8);
  char* in = const_cast<char*>(reinterpret_cast<const char*>(s.data()));
  std::size_t inLeft = s.size() * sizeof(char16_t);
  char* outPtr = out.data();
  std::size_t outLeft = out.size();
  while (inLeft > 0) {
    if (iconv(cd, &in, &inLeft, &outPtr, &outLeft) != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) {
      const std::size_t used = out.size() - outLeft;
      // The buffer doubles, and the write position is restored from the byte count already
      // written, because resize may move the data.
      out.resize(out.size() * 2);
      outPtr = out.data() + used;
      outLeft = out.size() - used;
      continue;
    }
    // Not representable (EILSEQ) or cut short (EINVAL): the default character
    // stands for the whole UTF-16 character.
    if (outLeft < 1) {
      const std::size_t used = out.size() - outLeft;
      out.resize(out.size() * 2);
      outPtr = out.data() + used;
      outLeft = out.size() - used;
    }
    *outPtr++ = '?';
    --outLeft;
    char16_t unit;
    std::memcpy(&unit, in, sizeof unit);
    // A high surrogate with both units still left is skipped as a pair. A lone one at the end,
    // which iconv reports as EINVAL, is skipped as two bytes.
    const bool pair = unit >= 0xD800 && unit <= 0xDBFF && inLeft >= 4;
    const std::size_t skip = std::min(inLeft, pair ? std::size_t{4} : std::size_t{2});
    in += skip;
    inLeft -= skip;
  }
  // The unused slack at the end of the buffer is dropped.
  out.resize(out.size() - outLeft);
  return out;
}

std::u16string Cp936ToUtf16(std::string_view s) {
  std::u16string out;
  iconv_t cd = Descriptor(false);
  if (s.empty() || cd == nullptr) return out;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  // Each input byte gives at most one UTF-16 unit, so this size normally needs no growth.
  out.resize(s.size() + 4);
  char* in = const_cast<char*>(s.data());
  std::size_t inLeft = s.size();
  char* outPtr = reinterpret_cast<char*>(out.data());
  std::size_t outLeft = out.size() * sizeof(char16_t);
  auto grow = [&] {
    // Sizes are counted in bytes because iconv writes bytes; resize may move the data, so the
    // write position is rebuilt from what was already used.
    const std::size_t used = out.size() * sizeof(char16_t) - outLeft;
    out.resize(out.size() * 2);
    outPtr = reinterpret_cast<char*>(out.data()) + used;
    outLeft = out.size() * sizeof(char16_t) - used;
  };
  while (inLeft > 0) {
    if (iconv(cd, &in, &inLeft, &outPtr, &outLeft) != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) {
      grow();
      continue;
    }
    if (outLeft < sizeof(char16_t)) grow();
    const char16_t replacement = kReplacement;
    std::memcpy(outPtr, &replacement, sizeof replacement);
    outPtr += sizeof replacement;
    outLeft -= sizeof replacement;
    // A lead byte swallows its partner unless that partner is plain ASCII.
    const bool lead =
        static_cast<unsigned char>(*in) >= 0x81 && inLeft >= 2 && static_cast<unsigned char>(in[1]) >= 0x40;
    // For example, 0x81 0x30 skips only 0x81, so the following "0" is still converted.
    const std::size_t skip = lead ? 2 : 1;
    in += skip;
    inLeft -= skip;
  }
  // outLeft is counted in bytes, so it is divided by two to give the units to drop.
  out.resize(out.size() - outLeft / sizeof(char16_t));
  return out;
}

}  // namespace qm
