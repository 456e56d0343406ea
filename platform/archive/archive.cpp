// RAR and 7z through libarchive's readers, which only read: every entry is
// written by our own file layer, with the ZIP component's rules
// (platform/zip/unpack_steps.h). libarchive streams, so the archive is read
// twice: once for the headers alone (libarchive jumps over the data, a solid
// block too while none of it was read), which settles the plan, the folders
// and the disk check before anything is written; then for the data, small
// files being made on a second thread meanwhile. The volumes are read
// through our callbacks over positioned reads. A 7z header is read here
// first for what libarchive would allocate, which it does not bound.
#include "platform/archive/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <lzma.h>
#ifndef _WIN32
#include <locale.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/busy.h"
#include "base/utf8.h"
#include "platform/codepage/codepage.h"
#include "platform/files/new_file.h"
#include "platform/os/runtime.h"
#include "platform/zip/unpack_steps.h"
#include "platform/zip/zip_archive.h"
#include "platform/zip/zip_names.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using files::NewFile;

// Entries up to this size are gathered in memory and written once whole, so
// that a damaged one never creates a file (and another thread can make it).
constexpr std::uint64_t kSmallEntry = 4u << 20;
// What one read of a volume hands to libarchive.
constexpr std::size_t kReadPiece = 64u << 10;

std::optional<std::array<std::uint8_t, 8>> FirstBytes(const fs::path& path) {
  const std::optional<zip::ArchiveFile> file = zip::ArchiveFile::Open(path);
  std::array<std::uint8_t, 8> head{};
  if (!file || !file->ReadAt(0, head.data(),
                             static_cast<std::size_t>(std::min<std::uint64_t>(file->size(), head.size())))) {
    return std::nullopt;
  }
  return head;
}

ArchiveFormat Sniff(const fs::path& path) {
  const auto head = FirstBytes(path);
  if (!head) return ArchiveFormat::kUnknown;
  auto begins = [&](std::string_view magic) {
    return std::memcmp(head->data(), magic.data(), magic.size()) == 0;
  };
  if (begins(std::string_view("PK\3\4", 4)) || begins(std::string_view("PK\5\6", 4)))
    return ArchiveFormat::kZip;
  if (begins(std::string_view("Rar!\x1A\x07", 6))) return ArchiveFormat::kRar;
  if (begins(std::string_view("7z\xBC\xAF\x27\x1C", 6))) return ArchiveFormat::kSevenZip;
  return ArchiveFormat::kUnknown;
}

// ---------------------------------------------------------------------------
// The volumes.

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

struct VolumeSet {
  std::vector<fs::path> paths;
  bool split = false;        // named as a member of a set
  bool missingPart = false;  // a member before the last one found is missing
};

// "NAME.partN.rar" (any number of digits, from 1) or "NAME.rar" followed by
// "NAME.r00", "NAME.r01"...: the members in the archive's folder, from the
// first, whichever of them was given. Up to the last one found; a gap is a
// missing member.
VolumeSet FindVolumes(const fs::path& given) {
  VolumeSet set;
  const std::u8string filename = given.filename().u8string();
  const std::string file(filename.begin(), filename.end());
  const std::string lower = Lower(file);
  const fs::path folder = given.parent_path();
  auto sibling = [&](const std::string& utf8) { return folder / zip::Utf8Path(utf8); };
  // NAME.partN.rar
  if (lower.size() > 4 && lower.ends_with(".rar")) {
    const std::size_t digitsEnd = lower.size() - 4;
    std::size_t digitsBegin = digitsEnd;
    while (digitsBegin > 0 && std::isdigit(static_cast<unsigned char>(lower[digitsBegin - 1])) != 0)
      --digitsBegin;
    const std::size_t width = digitsEnd - digitsBegin;
    if (width > 0 && width <= 6 && digitsBegin >= 5 && lower.compare(digitsBegin - 5, 5, ".part") == 0) {
      set.split = true;
      const std::string stem = file.substr(0, digitsBegin);
      const std::string suffix = file.substr(digitsEnd);
      auto member = [&](int n) {
        std::string digits = std::to_string(n);
        if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
        return sibling(stem + digits + suffix);
      };
      // The last member present (a bounded search: a set of more than this
      // many volumes is not made by any tool).
      constexpr int kMostVolumes = 10000;
      int last = 0;
      for (int n = 1, gap = 0; n <= kMostVolumes && gap < 16; ++n) {
        if (Exists(member(n))) {
          last = n;
          gap = 0;
        } else {
          ++gap;
        }
      }
      for (int n = 1; n <= last; ++n) {
        const fs::path p = member(n);
        if (!Exists(p)) {
          set.missingPart = true;
          break;
        }
        set.paths.push_back(p);
      }
      if (set.paths.empty() && !set.missingPart) set.paths.push_back(given);
      return set;
    }
  }
  // NAME.rar, NAME.r00, NAME.r01...
  const bool isRar = lower.size() > 4 && lower.ends_with(".rar");
  const bool isNumbered = lower.size() > 4 && lower.compare(lower.size() - 4, 2, ".r") == 0 &&
                          std::isdigit(static_cast<unsigned char>(lower[lower.size() - 2])) != 0 &&
                          std::isdigit(static_cast<unsigned char>(lower[lower.size() - 1])) != 0;
  if (!isRar && !isNumbered) {
    set.paths.push_back(given);
    return set;
  }
  const std::string stem = file.substr(0, file.size() - 4);
  auto either = [&](const std::string& lowerName, const std::string& upperName) {
    const fs::path p = sibling(stem + lowerName);
    return Exists(p) ? p : sibling(stem + upperName);
  };
  const fs::path first = isRar ? given : either(".rar", ".RAR");
  if (!Exists(first)) {
    set.split = true;
    set.missingPart = true;
    return set;
  }
  set.paths.push_back(first);
  for (int n = 0; n < 100; ++n) {
    const std::string digits = (n < 10 ? "0" : "") + std::to_string(n);
    const fs::path p = either(".r" + digits, ".R" + digits);
    if (!Exists(p)) break;
    set.split = true;
    set.paths.push_back(p);
  }
  return set;
}

// Whether the volume says that another one follows it: the end block's
// "next volume" flag, or, in a volume without one, a file continued in the
// next. Walks the blocks of RAR 4 and RAR 5 (headers only); nullopt when it
// cannot tell (encrypted headers, damage).
std::optional<bool> WantsNextVolume(const zip::ArchiveFile& f) {
  std::uint8_t sig[8] = {};
  if (!f.ReadAt(0, sig, sizeof sig) || std::memcmp(sig, "Rar!\x1A\x07", 6) != 0) return std::nullopt;
  bool continued = false;  // the last file block goes on in the next volume
  if (sig[6] == 0x00) {
    // RAR 4: CRC (2), type (1), flags (2), size (2), then for long blocks
    // the data size (4), and for files its high half at 32.
    for (std::uint64_t at = 7; at < f.size();) {
      std::uint8_t h[36] = {};
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof h, f.size() - at));
      if (n < 7 || !f.ReadAt(at, h, n)) return std::nullopt;
      const unsigned type = h[2];
      const unsigned flags = h[3] | (static_cast<unsigned>(h[4]) << 8);
      const unsigned size = h[5] | (static_cast<unsigned>(h[6]) << 8);
      if (size < 7) return std::nullopt;
      std::uint64_t data = 0;
      if ((flags & 0x8000) != 0) {
        if (n < 11) return std::nullopt;
        data = h[7] | (static_cast<std::uint64_t>(h[8]) << 8) | (static_cast<std::uint64_t>(h[9]) << 16) |
               (static_cast<std::uint64_t>(h[10]) << 24);
      }
      if (type == 0x74) {
        if ((flags & 0x100) != 0 && n >= 36) {
          const std::uint64_t high = h[32] | (static_cast<std::uint64_t>(h[33]) << 8) |
                                     (static_cast<std::uint64_t>(h[34]) << 16) |
                                     (static_cast<std::uint64_t>(h[35]) << 24);
          data |= high << 32;
        }
        continued = (flags & 0x02) != 0;
      } else if (type == 0x7B) {
        return (flags & 0x01) != 0;
      }
      at = zip::SaturatingAdd(zip::SaturatingAdd(at, size), data);
    }
    return continued;
  }
  if (sig[6] != 0x01 || sig[7] != 0x00) return std::nullopt;
  // RAR 5: CRC (4), the header's size, then its type, flags, extra size
  // (flag 1) and data size (flag 2), each a variable-length number.
  for (std::uint64_t at = 8; at < f.size();) {
    std::uint8_t h[64] = {};
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof h, f.size() - at));
    if (n < 6 || !f.ReadAt(at, h, n)) return std::nullopt;
    std::size_t p = 4;
    auto number = [&]() -> std::optional<std::uint64_t> {
      std::uint64_t v = 0;
      for (int shift = 0; p < n && shift < 64; shift += 7) {
        const std::uint8_t b = h[p++];
        v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
        if ((b & 0x80) == 0) return v;
      }
      return std::nullopt;
    };
    const auto size = number();
    const std::size_t headerStart = p;
    const auto type = number();
    const auto flags = number();
    if (!size || !type || !flags || *size == 0) return std::nullopt;
    if ((*flags & 0x01) != 0 && !number()) return std::nullopt;
    std::uint64_t data = 0;
    if ((*flags & 0x02) != 0) {
      const auto d = number();
      if (!d) return std::nullopt;
      data = *d;
    }
    if (*type == 4) return std::nullopt;  // encrypted headers follow
    if (*type == 2) continued = (*flags & 0x10) != 0;
    if (*type == 5) {
      const auto endFlags = number();
      if (!endFlags) return std::nullopt;
      return (*endFlags & 0x01) != 0;
    }
    at = zip::SaturatingAdd(zip::SaturatingAdd(at + headerStart, *size), data);
  }
  return continued;
}

// ---------------------------------------------------------------------------
// 7z: the memory its decoders would take.

// libarchive gives each LZMA and LZMA2 decoder the dictionary, and each PPMd
// decoder the model memory, that the coder's properties ask for, up to 4 GiB.
// The properties are read here first: an archive asking for more than this
// is refused, as ZIP entries are. 7z a asks for 16 MiB at its default level
// and 64 MiB at the highest (PPMd: 192 MiB).
constexpr std::uint64_t kDecoderMemory = 192u << 20;
// A header this large would be held in memory by libarchive too.
constexpr std::uint64_t kLargestHeader = 64u << 20;
// Entries beyond this count are refused (kTooLarge) before their records
// fill the memory: a compressed 7z header of a few kilobytes can declare
// millions of empty files.
constexpr std::uint64_t kMostEntries = 500000;

constexpr std::uint64_t kLzma = 0x030101;
constexpr std::uint64_t kLzma2 = 0x21;
constexpr std::uint64_t kPpmd = 0x030401;
constexpr std::uint64_t kCopy = 0x00;
constexpr std::uint64_t kAes = 0x06F10701;

// Reads the header's numbers and bytes; any read past the end sets !ok.
struct Cursor {
  const std::uint8_t* p = nullptr;
  std::size_t n = 0;
  std::size_t at = 0;
  bool ok = true;

  std::uint8_t Byte() {
    if (at >= n) {
      ok = false;
      return 0;
    }
    return p[at++];
  }
  // The 7z number: the first byte's leading ones count the bytes that follow.
  std::uint64_t Number() {
    const std::uint8_t first = Byte();
    std::uint8_t mask = 0x80;
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
      if ((first & mask) == 0) return value | (static_cast<std::uint64_t>(first & (mask - 1)) << (8 * i));
      value |= static_cast<std::uint64_t>(Byte()) << (8 * i);
      mask = static_cast<std::uint8_t>(mask >> 1);
    }
    return value;
  }
  void Skip(std::uint64_t count) {
    if (count > n - at) {
      ok = false;
      at = n;
    } else {
      at += static_cast<std::size_t>(count);
    }
  }
  std::uint64_t Left() const { return n - at; }
};

struct Coder {
  std::uint64_t id = 0;
  std::string props;
};

struct Folder {
  std::vector<Coder> coders;
  std::uint64_t unpackSize = 0;  // of its last output
};

struct StreamsInfo {
  std::vector<bool> folderCrc;  // whether each folder's CRC is given
  std::uint64_t packPos = 0;
  std::uint64_t firstPackSize = 0;
  std::uint64_t folderCount = 0;
  Folder first;              // the first folder (an encoded header has one)
  bool withinMemory = true;  // every folder's decoders fit the bound
  bool encrypted = false;
};
// More folders than libarchive reads.
constexpr std::uint64_t kMostFolders = 1u << 20;

std::uint64_t DecoderMemory(const Coder& coder);

// Digests: whether each of `count` is there, then the CRCs that are.
// `defined` gets the first part when given.
void SkipDigests(Cursor& c, std::uint64_t count, std::vector<bool>* defined = nullptr) {
  std::uint64_t there = count;
  const bool all = c.Byte() != 0;
  if (defined != nullptr) defined->assign(static_cast<std::size_t>(count), all);
  if (!all) {
    there = 0;
    for (std::uint64_t i = 0; i < count && c.ok; i += 8) {
      const std::uint8_t bits = c.Byte();
      for (std::uint64_t b = 0; b < 8 && i + b < count; ++b) {
        const bool bit = ((bits >> (7 - b)) & 1) != 0;
        there += bit ? 1 : 0;
        if (defined != nullptr) (*defined)[static_cast<std::size_t>(i + b)] = bit;
      }
    }
  }
  if (there > c.Left() / 4) {
    c.ok = false;
    return;
  }
  c.Skip(there * 4);
}

bool ReadFolder(Cursor& c, Folder& f) {
  const std::uint64_t coders = c.Number();
  if (coders == 0 || coders > 64) return false;
  std::uint64_t in = 0, out = 0;
  for (std::uint64_t i = 0; i < coders && c.ok; ++i) {
    const std::uint8_t flags = c.Byte();
    Coder coder;
    for (int k = 0; k < (flags & 0x0F); ++k) coder.id = (coder.id << 8) | c.Byte();
    if ((flags & 0x10) != 0) {
      in += c.Number();
      out += c.Number();
    } else {
      ++in;
      ++out;
    }
    if ((flags & 0x20) != 0) {
      const std::uint64_t size = c.Number();
      if (size > c.Left()) return false;
      coder.props.assign(reinterpret_cast<const char*>(c.p + c.at), static_cast<std::size_t>(size));
      c.Skip(size);
    }
    f.coders.push_back(std::move(coder));
  }
  if (out == 0 || out > 64 || in > 64 || in < out - 1) return false;
  for (std::uint64_t i = 0; i + 1 < out; ++i) {
    c.Number();
    c.Number();
  }
  const std::uint64_t packed = in - (out - 1);
  if (packed > 1) {
    for (std::uint64_t i = 0; i < packed; ++i) c.Number();
  }
  f.unpackSize = out;  // the count of outputs until their sizes are read
  return c.ok;
}

// Up to the folders' sizes; the substreams and the rest are libarchive's.
bool ReadStreamsInfo(Cursor& c, StreamsInfo& s) {
  for (;;) {
    const std::uint64_t type = c.Number();
    if (!c.ok) return false;
    if (type == 0) return true;
    if (type == 8) {
      // The files in each folder: their count, sizes and CRCs.
      std::vector<std::uint64_t> streams(static_cast<std::size_t>(s.folderCount), 1);
      std::uint64_t t = c.Number();
      if (t == 13) {
        for (std::uint64_t& n : streams) n = c.Number();
        t = c.Number();
      }
      if (t == 9) {
        for (const std::uint64_t n : streams) {
          for (std::uint64_t i = 1; i < n && c.ok; ++i) c.Number();
        }
        t = c.Number();
      }
      std::uint64_t digests = 0;
      for (std::size_t k = 0; k < streams.size(); ++k) {
        const bool known = streams[k] == 1 && k < s.folderCrc.size() && s.folderCrc[k];
        if (!known) digests = zip::SaturatingAdd(digests, streams[k]);
      }
      for (; t != 0 && c.ok; t = c.Number()) {
        if (t != 10) return false;
        SkipDigests(c, digests);
      }
      if (!c.ok) return false;
      continue;
    }
    if (type == 6) {
      s.packPos = c.Number();
      const std::uint64_t count = c.Number();
      if (count > c.Left()) return false;
      for (std::uint64_t t = c.Number(); t != 0 && c.ok; t = c.Number()) {
        if (t == 9) {
          for (std::uint64_t i = 0; i < count && c.ok; ++i) {
            const std::uint64_t size = c.Number();
            if (i == 0) s.firstPackSize = size;
          }
        } else if (t == 10) {
          SkipDigests(c, count);
        } else {
          return false;
        }
      }
    } else if (type == 7) {
      if (c.Number() != 11) return false;
      const std::uint64_t count = c.Number();
      if (count > kMostFolders || count > c.Left() || c.Byte() != 0) return false;
      s.folderCount = count;
      std::vector<std::uint8_t> outputs(static_cast<std::size_t>(count));
      for (std::uint64_t k = 0; k < count; ++k) {
        Folder f;
        if (!ReadFolder(c, f)) return false;
        outputs[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(f.unpackSize);
        for (const Coder& coder : f.coders) {
          if (DecoderMemory(coder) > kDecoderMemory) s.withinMemory = false;
          if (coder.id == kAes) s.encrypted = true;
        }
        if (k == 0) s.first = std::move(f);
      }
      if (c.Number() != 12) return false;
      for (std::uint64_t k = 0; k < count && c.ok; ++k) {
        for (unsigned i = 0; i < outputs[static_cast<std::size_t>(k)]; ++i) {
          const std::uint64_t size = c.Number();
          if (k == 0) s.first.unpackSize = size;
        }
      }
      for (std::uint64_t t = c.Number(); t != 0 && c.ok; t = c.Number()) {
        if (t != 10) return false;
        SkipDigests(c, count, &s.folderCrc);
      }
    } else {
      return false;
    }
    if (!c.ok) return false;
  }
}

// The memory a coder's decoder takes beyond its small state.
std::uint64_t DecoderMemory(const Coder& coder) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(coder.props.data());
  const std::size_t n = coder.props.size();
  auto le32 = [&](std::size_t at) {
    return static_cast<std::uint64_t>(p[at]) | (static_cast<std::uint64_t>(p[at + 1]) << 8) |
           (static_cast<std::uint64_t>(p[at + 2]) << 16) | (static_cast<std::uint64_t>(p[at + 3]) << 24);
  };
  if ((coder.id == kLzma || coder.id == kPpmd) && n >= 5) return le32(1);
  if (coder.id == kLzma2 && n >= 1) {
    const unsigned bits = p[0] & 0x3F;
    return bits >= 40 ? UINT64_MAX : static_cast<std::uint64_t>(2 | (bits & 1)) << (bits / 2 + 11);
  }
  return 0;
}

enum class Verdict { kFits, kTooMuch, kTooMany, kEncrypted, kUnreadable };

// The header a kEncodedHeader points to, unpacked with liblzma (7z writes
// its headers with LZMA), or nullopt when it cannot be.
std::optional<std::vector<std::uint8_t>> UnpackHeader(const zip::ArchiveFile& f, const StreamsInfo& s) {
  if (s.folderCount != 1 || s.first.coders.size() != 1) return std::nullopt;
  const Folder& folder = s.first;
  const Coder& coder = folder.coders[0];
  const std::uint64_t packed = s.firstPackSize;
  if (folder.unpackSize > kLargestHeader || packed > kLargestHeader || s.packPos > f.size() - 32 ||
      packed > f.size() - 32 - s.packPos) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> in(static_cast<std::size_t>(packed));
  if (!f.ReadAt(32 + s.packPos, in.data(), in.size())) return std::nullopt;
  if (coder.id == kCopy) return in;
  lzma_filter filters[2] = {{LZMA_VLI_UNKNOWN, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  filters[0].id = coder.id == kLzma    ? LZMA_FILTER_LZMA1
                  : coder.id == kLzma2 ? LZMA_FILTER_LZMA2
                                       : LZMA_VLI_UNKNOWN;
  if (filters[0].id == LZMA_VLI_UNKNOWN ||
      lzma_properties_decode(&filters[0], nullptr, reinterpret_cast<const std::uint8_t*>(coder.props.data()),
                             coder.props.size()) != LZMA_OK) {
    return std::nullopt;
  }
  lzma_stream stream = LZMA_STREAM_INIT;
  const lzma_ret init = lzma_raw_decoder(&stream, filters);
  std::free(filters[0].options);
  if (init != LZMA_OK) return std::nullopt;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(folder.unpackSize));
  stream.next_in = in.data();
  stream.avail_in = in.size();
  stream.next_out = out.data();
  stream.avail_out = out.size();
  lzma_ret r = LZMA_OK;
  while (r == LZMA_OK && stream.avail_out > 0) {
    const std::size_t before = stream.avail_in + stream.avail_out;
    r = lzma_code(&stream, LZMA_FINISH);
    if (r == LZMA_OK && stream.avail_in + stream.avail_out == before) break;  // no progress
  }
  lzma_end(&stream);
  if (stream.avail_out != 0) return std::nullopt;
  return out;
}

Verdict CheckHeader(const zip::ArchiveFile& f, const std::uint8_t* p, std::size_t n, int depth) {
  Cursor c{p, n};
  const std::uint64_t kind = c.Number();
  if (kind == 0x17) {  // encoded: its own coders, then the header they unpack
    StreamsInfo s;
    if (!ReadStreamsInfo(c, s)) return Verdict::kUnreadable;
    if (!s.withinMemory) return Verdict::kTooMuch;
    if (s.encrypted) return Verdict::kEncrypted;
    if (depth > 2) return Verdict::kUnreadable;
    const auto header = UnpackHeader(f, s);
    if (!header) return Verdict::kUnreadable;
    return CheckHeader(f, header->data(), header->size(), depth + 1);
  }
  if (kind != 0x01) return Verdict::kUnreadable;
  for (;;) {
    const std::uint64_t type = c.Number();
    if (!c.ok || type == 0) return c.ok ? Verdict::kFits : Verdict::kUnreadable;
    if (type == 2) {
      for (std::uint64_t t = c.Number(); t != 0 && c.ok; t = c.Number()) c.Skip(c.Number());
    } else if (type == 3 || type == 4) {
      StreamsInfo s;
      if (!ReadStreamsInfo(c, s)) return Verdict::kUnreadable;
      if (!s.withinMemory) return Verdict::kTooMuch;
    } else if (type == 5) {
      // The files: libarchive keeps a record of each, as the plan does.
      return c.Number() > kMostEntries ? Verdict::kTooMany : Verdict::kFits;
    } else {
      return Verdict::kUnreadable;
    }
  }
}

// Whether libarchive may read the 7z archive within the memory bound; an
// archive whose header cannot be read here is refused.
Verdict CheckSevenZip(const zip::ArchiveFile& f) {
  std::uint8_t start[32] = {};
  if (!f.ReadAt(0, start, sizeof start)) return Verdict::kUnreadable;
  std::uint64_t offset = 0, size = 0;
  for (int i = 7; i >= 0; --i) {
    offset = (offset << 8) | start[12 + i];
    size = (size << 8) | start[20 + i];
  }
  if (size == 0) return Verdict::kFits;  // no entries
  // Cut short: libarchive would look for the header a while to no avail.
  if (offset > f.size() - 32 || size > f.size() - 32 - offset) return Verdict::kUnreadable;
  if (size > kLargestHeader) return Verdict::kTooMuch;
  std::vector<std::uint8_t> header(static_cast<std::size_t>(size));
  if (!f.ReadAt(32 + offset, header.data(), header.size())) return Verdict::kUnreadable;
  return CheckHeader(f, header.data(), header.size(), 0);
}

// Whether every file and service header of a RAR 5 volume names its entry
// in UTF-8, as the format has it. libarchive 3.6 reads a name that is not
// and, at a later header, asks for an allocation of some 2^56 bytes, whose
// failure ends the process; such an archive is refused before. True when
// the headers cannot be walked (encrypted, damaged): libarchive says why.
bool Rar5NamesAreUtf8(const zip::ArchiveFile& f) {
  std::uint8_t sig[8] = {};
  if (!f.ReadAt(0, sig, sizeof sig) || std::memcmp(sig, "Rar!\x1A\x07\x01\x00", 8) != 0) return true;
  constexpr std::uint64_t kLargestRar5Header = 2u << 20;  // as libarchive allows
  std::vector<std::uint8_t> h;
  for (std::uint64_t at = 8; at < f.size();) {
    // The CRC, then the header's size as a variable-length number.
    std::uint8_t head[16] = {};
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof head, f.size() - at));
    if (n < 6 || !f.ReadAt(at, head, n)) return true;
    std::uint64_t size = 0;
    std::size_t p = 4;
    for (int shift = 0;; shift += 7) {
      if (p >= n || shift >= 64) return true;
      const std::uint8_t b = head[p++];
      size |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) break;
    }
    if (size == 0 || size > kLargestRar5Header || size > f.size() - at - p) return true;
    h.resize(static_cast<std::size_t>(size));
    if (!f.ReadAt(at + p, h.data(), h.size())) return true;
    std::size_t q = 0;
    bool ok = true;
    auto number = [&]() -> std::uint64_t {
      std::uint64_t v = 0;
      for (int shift = 0; shift < 64; shift += 7) {
        if (q >= h.size()) break;
        const std::uint8_t b = h[q++];
        v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
        if ((b & 0x80) == 0) return v;
      }
      ok = false;
      return 0;
    };
    const std::uint64_t type = number();
    const std::uint64_t flags = number();
    if ((flags & 0x01) != 0) number();
    const std::uint64_t data = (flags & 0x02) != 0 ? number() : 0;
    if (!ok || type == 4 || type == 5) return true;  // encrypted headers follow, or the end
    if (type == 2 || type == 3) {
      const std::uint64_t fileFlags = number();
      number();  // unpacked size
      number();  // attributes
      q += ((fileFlags & 0x02) != 0 ? 4 : 0) + ((fileFlags & 0x04) != 0 ? 4 : 0);
      number();  // compression
      number();  // host system
      const std::uint64_t length = number();
      if (!ok || q > h.size() || length > h.size() - q) return true;
      const std::string_view name(reinterpret_cast<const char*>(h.data() + q),
                                  static_cast<std::size_t>(length));
      if (!IsValidUtf8(name)) return false;
    }
    at = zip::SaturatingAdd(zip::SaturatingAdd(at + p, size), data);
  }
  return true;
}

// One file of the set, read by libarchive through the callbacks below.
struct Volume {
  fs::path path;
  std::optional<zip::ArchiveFile> file;
  std::uint64_t position = 0;
  std::vector<std::uint8_t> buffer;  // while the volume is open
  bool reachedEnd = false;           // libarchive asked for more than it holds
};

int OpenVolume(archive*, void* data) {
  auto* v = static_cast<Volume*>(data);
  v->position = 0;
  if (!v->file) v->file = zip::ArchiveFile::Open(v->path);
  return v->file ? ARCHIVE_OK : ARCHIVE_FATAL;
}

la_ssize_t ReadVolume(archive*, void* data, const void** out) {
  auto* v = static_cast<Volume*>(data);
  if (!v->file && OpenVolume(nullptr, data) != ARCHIVE_OK) return ARCHIVE_FATAL;
  try {
    if (v->buffer.empty()) v->buffer.resize(kReadPiece);
  } catch (...) {
    return ARCHIVE_FATAL;
  }
  *out = v->buffer.data();
  const std::uint64_t left = v->file->size() - std::min(v->position, v->file->size());
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, v->buffer.size()));
  if (n == 0) {
    v->reachedEnd = true;
    return 0;
  }
  if (!v->file->ReadAt(v->position, v->buffer.data(), n)) return ARCHIVE_FATAL;
  v->position += n;
  return static_cast<la_ssize_t>(n);
}

la_int64_t SkipVolume(archive*, void* data, la_int64_t request) {
  auto* v = static_cast<Volume*>(data);
  if (!v->file || request <= 0) return 0;
  const std::uint64_t left = v->file->size() - std::min(v->position, v->file->size());
  const std::uint64_t n = std::min<std::uint64_t>(left, static_cast<std::uint64_t>(request));
  v->position += n;
  return static_cast<la_int64_t>(n);
}

la_int64_t SeekVolume(archive*, void* data, la_int64_t offset, int whence) {
  auto* v = static_cast<Volume*>(data);
  if (!v->file && OpenVolume(nullptr, data) != ARCHIVE_OK) return ARCHIVE_FATAL;
  const auto size = static_cast<la_int64_t>(v->file->size());
  la_int64_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<la_int64_t>(v->position);
  if (whence == SEEK_END) base = size;
  if ((offset > 0 && base > size - offset) || base + offset < 0) return ARCHIVE_FATAL;
  const la_int64_t to = std::min(base + offset, size);
  v->position = static_cast<std::uint64_t>(to);
  return to;
}

int CloseVolume(archive*, void* data) {
  auto* v = static_cast<Volume*>(data);
  v->buffer = {};
  v->file.reset();
  return ARCHIVE_OK;
}

struct ReaderFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderFree>;

// A reader of RAR, RAR 5 and 7z over the volumes (which must outlive it).
Reader OpenReader(std::vector<Volume>& volumes) {
  Reader a(archive_read_new());
  if (!a) return {};
  if (archive_read_support_format_rar(a.get()) != ARCHIVE_OK ||
      archive_read_support_format_rar5(a.get()) != ARCHIVE_OK ||
      archive_read_support_format_7zip(a.get()) != ARCHIVE_OK) {
    return {};
  }
  for (Volume& v : volumes) {
    v.position = 0;
    v.reachedEnd = false;
    if (archive_read_append_callback_data(a.get(), &v) != ARCHIVE_OK) return {};
  }
  archive_read_set_open_callback(a.get(), OpenVolume);
  archive_read_set_read_callback(a.get(), ReadVolume);
  archive_read_set_skip_callback(a.get(), SkipVolume);
  archive_read_set_seek_callback(a.get(), SeekVolume);
  archive_read_set_close_callback(a.get(), CloseVolume);
  if (archive_read_open1(a.get()) != ARCHIVE_OK) return {};
  return a;
}

#ifndef _WIN32
// libarchive converts names into the thread's locale: UTF-8 while we read,
// whatever the program's (the C locale would turn every non-ASCII letter of
// a 7z or RAR 5 name into '?'). Windows hands out wide names instead.
class Utf8Names {
 public:
  Utf8Names() {
    static const locale_t utf8 = [] {
      locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
      if (l == static_cast<locale_t>(nullptr))
        l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
      return l;
    }();
    if (utf8 != static_cast<locale_t>(nullptr)) previous_ = uselocale(utf8);
  }
  ~Utf8Names() {
    if (previous_ != static_cast<locale_t>(nullptr)) uselocale(previous_);
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(nullptr);
};
#else
struct Utf8Names {};
#endif

// ---------------------------------------------------------------------------
// The plan.

struct Entry : zip::Placement {
  bool executable = false;
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> modified;
};

// The entry's name: 7z and RAR 5 store Unicode; RAR 4 stores Unicode or the
// bytes of the packer's code page, which libarchive does not tell apart:
// those are read like an unflagged ZIP name.
zip::DecodedName NameOf(archive_entry* entry, bool unicode) {
#ifdef _WIN32
  // A RAR 4 name stored without its Unicode form is the packer's bytes, which
  // libarchive widens through the ANSI code page: bytes that read as UTF-8
  // (as Linux and macOS packers write them) are taken as the other systems
  // take them, not as ANSI letters.
  if (const char* bytes = unicode ? nullptr : archive_entry_pathname(entry)) {
    if (zip::LooksLikeUtf8(bytes)) return zip::DecodeName(bytes, /*utf8Flag=*/false, {});
  }
  if (const wchar_t* wide = archive_entry_pathname_w(entry)) {
    const std::u16string u(wide, wide + std::wcslen(wide));
    return zip::DecodeName(Utf16ToUtf8(u), /*utf8Flag=*/true, {});
  }
#endif
  const char* raw = archive_entry_pathname(entry);
  if (raw == nullptr) raw = archive_entry_pathname_utf8(entry);
  const std::string_view name = raw != nullptr ? std::string_view(raw) : std::string_view();
  return zip::DecodeName(name, unicode && IsValidUtf8(name), {});
}

Entry MakeEntry(archive* a, archive_entry* entry) {
  Entry e;
  const bool unicode = archive_format(a) != ARCHIVE_FORMAT_RAR;
  zip::Place(NameOf(entry, unicode), e);
  const auto type = archive_entry_filetype(entry);
  if (type == AE_IFDIR) e.folder = true;
  // A link could point anywhere; a later entry would then be written through
  // it. Devices and pipes are not files either.
  if (archive_entry_symlink(entry) != nullptr || archive_entry_hardlink(entry) != nullptr ||
      (type != 0 && type != AE_IFREG && type != AE_IFDIR)) {
    e.problem = ZipProblem::kLink;
  }
  if (e.problem == ZipProblem::kNone && e.path.empty() && !e.folder) e.problem = ZipProblem::kUnsafeName;
  if (e.problem == ZipProblem::kNone && !e.folder && archive_entry_is_encrypted(entry) != 0) {
    e.problem = ZipProblem::kEncrypted;
  }
  e.executable = (archive_entry_perm(entry) & 0111) != 0 && type == AE_IFREG;
  if (archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) >= 0) {
    e.size = static_cast<std::uint64_t>(archive_entry_size(entry));
  }
  if (archive_entry_mtime_is_set(entry) != 0) e.modified = archive_entry_mtime(entry);
  return e;
}

// ---------------------------------------------------------------------------
// Unpacking.

// Writes whole small files on two more threads while the next entries are
// decoded: with many small files, making them takes longer than decoding.
// Holds up to kWriteAhead bytes of them; without a thread it writes in turn.
class FileWriter {
 public:
  FileWriter() {
    try {
      for (std::thread& t : threads_) t = std::thread([this] { Run(); });
    } catch (...) {
      // Fewer threads, or written in turn.
    }
  }
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter() { Finish(); }

  // An empty buffer, one that was written from when there is one.
  std::vector<std::uint8_t> Buffer() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (free_.empty()) return {};
    std::vector<std::uint8_t> buffer = std::move(free_.back());
    free_.pop_back();
    return buffer;
  }
  // Writes `data` as the file `target`; `result` gets kNotWritten when that
  // fails, and must not be looked at before Finish.
  void Write(ZipProblem* result, fs::path target, std::vector<std::uint8_t> data, bool executable,
             std::optional<std::int64_t> modified) {
    Job job{result, std::move(target), std::move(data), executable, modified};
    if (!threads_[0].joinable()) {
      Do(job);
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return jobs_.empty() || queued_ + job.data.size() <= kWriteAhead; });
    queued_ += job.data.size();
    jobs_.push_back(std::move(job));
    changed_.notify_all();
  }
  // Waits for every file handed over.
  void Finish() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  static constexpr std::size_t kWriteAhead = 16u << 20;
  static constexpr std::size_t kFreeBuffers = 4;

  struct Job {
    ZipProblem* result = nullptr;
    fs::path target;
    std::vector<std::uint8_t> data;
    bool executable = false;
    std::optional<std::int64_t> modified;
  };

  static void Do(const Job& job) {
    NewFile out = NewFile::Create(job.target, {.executable = job.executable, .direct = true});
    if (!out.Ok() || !out.WriteAt(0, job.data.data(), job.data.size()) ||
        !out.Commit({.modified = job.modified})) {
      *job.result = ZipProblem::kNotWritten;
    }
  }

  void Run() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      Do(job);
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        queued_ -= job.data.size();
        if (free_.size() < kFreeBuffers && job.data.capacity() <= kSmallEntry) {
          job.data.clear();
          free_.push_back(std::move(job.data));
        }
      }
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  std::vector<std::vector<std::uint8_t>> free_;
  std::size_t queued_ = 0;
  bool stopping_ = false;
  std::array<std::thread, 2> threads_;
};

struct Unpacker {
  archive* a = nullptr;
  fs::path destination;
  FileWriter* writer = nullptr;
};

// The entry's data in the buffer, or kDamaged.
ZipProblem ReadSmall(archive* a, const Entry& e, std::vector<std::uint8_t>& buffer) {
  buffer.clear();
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK || offset < 0 || static_cast<std::uint64_t>(offset) < buffer.size()) {
      return ZipProblem::kDamaged;
    }
    const std::uint64_t end = static_cast<std::uint64_t>(offset) + size;
    if (end > *e.size) return ZipProblem::kDamaged;   // never more than it declares
    buffer.resize(static_cast<std::size_t>(offset));  // a hole reads as zeros
    const auto* bytes = static_cast<const std::uint8_t*>(block);
    buffer.insert(buffer.end(), bytes, bytes + size);
    PumpWhileBusy();
  }
  // Neither format ends a file in a hole: fewer bytes are a cut entry.
  return buffer.size() == *e.size ? ZipProblem::kNone : ZipProblem::kDamaged;
}

// Writes the entry's data into the file as libarchive hands it out: its
// decoders run on this thread, and a copy to write the data on another
// cost more than it gained. `total` gets the end of the data.
ZipProblem Stream(archive* a, const Entry& e, const NewFile& out, std::uint64_t& total) {
  total = 0;
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return ZipProblem::kNone;
    if (r != ARCHIVE_OK || offset < 0 || static_cast<std::uint64_t>(offset) < total)
      return ZipProblem::kDamaged;
    const std::uint64_t end = static_cast<std::uint64_t>(offset) + size;
    if (e.size && end > *e.size) return ZipProblem::kDamaged;  // never more than it declares
    // A hole reads as zeros.
    if (size > 0 &&
        !out.WriteAt(static_cast<std::uint64_t>(offset), static_cast<const std::uint8_t*>(block), size)) {
      return ZipProblem::kNotWritten;
    }
    total = end;
    PumpWhileBusy();
  }
}

// Unpacks the entry; a small one is handed to the writer once read whole,
// which sets its problem later if the file cannot be written.
ZipProblem ExtractFile(Unpacker& u, Entry& e) {
  const fs::path target = u.destination / zip::Utf8Path(e.path);
  if (e.size && *e.size <= kSmallEntry) {
    std::vector<std::uint8_t> buffer = u.writer->Buffer();
    if (const ZipProblem problem = ReadSmall(u.a, e, buffer); problem != ZipProblem::kNone) return problem;
    u.writer->Write(&e.problem, target, std::move(buffer), e.executable, e.modified);
    return ZipProblem::kNone;
  }
  NewFile out = NewFile::Create(target, {.executable = e.executable});
  if (!out.Ok()) return ZipProblem::kNotWritten;
  std::uint64_t total = 0;
  if (const ZipProblem problem = Stream(u.a, e, out, total); problem != ZipProblem::kNone) {
    return problem;  // `out` removes the temporary file
  }
  if (e.size && total != *e.size) return ZipProblem::kDamaged;  // cut short
  return out.Commit({.modified = e.modified}) ? ZipProblem::kNone : ZipProblem::kNotWritten;
}

// Reads and drops the entry's data: RAR 4's solid blocks need it decoded for
// the entries behind it, which libarchive's skip would not do.
void Drain(archive* a) {
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  while (archive_read_data_block(a, &block, &size, &offset) == ARCHIVE_OK) PumpWhileBusy();
}

using zip::Fail;

bool ReachedLastEnd(const std::vector<Volume>& volumes) {
  return !volumes.empty() && volumes.back().reachedEnd;
}

int Decompress(const Text& archivePath, const Text& destinationFolder, ZipReport* report) {
  int refused = 0;
  const std::optional<zip::UnpackPaths> paths =
      zip::BeginUnpacking(archivePath, destinationFolder, report, refused);
  if (!paths) return refused;
  const fs::path& archiveFile = paths->archive;
  const fs::path& destination = paths->destination;

  const ArchiveFormat format = Sniff(archiveFile);
  if (format != ArchiveFormat::kRar && format != ArchiveFormat::kSevenZip) {
    return Fail(report, ZipProblem::kNotZip, 0);
  }
  const VolumeSet set = format == ArchiveFormat::kRar ? FindVolumes(archiveFile) : VolumeSet{{archiveFile}};
  if (set.missingPart) return Fail(report, ZipProblem::kMissingPart, 0);
  if (set.split) {
    // The last volume found says whether more should follow: refused before
    // anything is written, rather than ending in an entry cut short.
    const std::optional<zip::ArchiveFile> last = zip::ArchiveFile::Open(set.paths.back());
    if (last && WantsNextVolume(*last).value_or(false)) return Fail(report, ZipProblem::kMissingPart, 0);
  }
  if (format == ArchiveFormat::kSevenZip) {
    const std::optional<zip::ArchiveFile> file = zip::ArchiveFile::Open(archiveFile);
    if (!file) return Fail(report, ZipProblem::kUnreadable, 0);
    switch (CheckSevenZip(*file)) {
      case Verdict::kTooMuch:
        return Fail(report, ZipProblem::kUnsupportedMethod, 0);
      case Verdict::kTooMany:
        return Fail(report, ZipProblem::kTooLarge, 0);
      case Verdict::kUnreadable:
        return Fail(report, ZipProblem::kUnreadable, 0);
      case Verdict::kFits:
      case Verdict::kEncrypted:  // libarchive tells which entries
        break;
    }
  }
  if (format == ArchiveFormat::kRar) {
    for (const fs::path& p : set.paths) {
      const std::optional<zip::ArchiveFile> file = zip::ArchiveFile::Open(p);
      if (file && !Rar5NamesAreUtf8(*file)) return Fail(report, ZipProblem::kDamaged, 0);
    }
  }
  std::vector<Volume> volumes;
  for (const fs::path& p : set.paths) {
    Volume v;
    v.path = p;
    volumes.push_back(std::move(v));
  }

  [[maybe_unused]] const Utf8Names utf8Names;
  // The headers.
  std::vector<Entry> entries;
  bool damaged = false;  // the headers end early
  bool encrypted = false;
  {
    const Reader a = OpenReader(volumes);
    if (!a) return Fail(report, ZipProblem::kUnreadable, 0);
    for (;;) {
      archive_entry* entry = nullptr;
      const int r = archive_read_next_header(a.get(), &entry);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) {
        damaged = true;
        encrypted = archive_read_has_encrypted_entries(a.get()) > 0;
        break;
      }
      if (entries.size() >= kMostEntries) return Fail(report, ZipProblem::kTooLarge, 0);
      entries.push_back(MakeEntry(a.get(), entry));
    }
    // Every entry went by while the last volume was read to its end: the
    // rest is in a volume that is not there.
    if (damaged && set.split && ReachedLastEnd(volumes)) return Fail(report, ZipProblem::kMissingPart, 0);
  }
  if (entries.empty() && damaged) {
    return Fail(report, encrypted ? ZipProblem::kEncrypted : ZipProblem::kUnreadable, 0);
  }

  const std::vector<std::string_view> folders = zip::Plan(entries);
  std::uint64_t total = 0;
  for (const Entry& e : entries) {
    if (e.problem == ZipProblem::kNone && !e.folder && !e.superseded && e.size) {
      total = zip::SaturatingAdd(total, *e.size);
    }
  }
  // A bomb declares sizes beyond the disk; refuse it before writing anything.
  // (An entry never writes more than it declares.)
  if (!zip::FitsOnDisk(destination, total)) {
    if (report != nullptr) report->entries = static_cast<int>(std::min<std::size_t>(entries.size(), INT_MAX));
    return Fail(report, ZipProblem::kTooLarge, 0);
  }
  zip::MakeFoldersFor(destination, folders, entries);

  // The data.
  const Reader a = OpenReader(volumes);
  FileWriter writer;
  Unpacker u{a.get(), destination, &writer};
  const bool rar4 = format == ArchiveFormat::kRar;
  std::size_t next = 0;
  bool broken = !a;  // nothing more can be read
  for (; next < entries.size() && !broken; ++next) {
    Entry& e = entries[next];
    archive_entry* entry = nullptr;
    if (archive_read_next_header(a.get(), &entry) < ARCHIVE_WARN) {
      broken = true;
      break;
    }
    const bool wanted = e.problem == ZipProblem::kNone && !e.folder && !e.superseded;
    if (wanted) {
      ZipProblem problem = ZipProblem::kNone;
      try {
        problem = ExtractFile(u, e);
      } catch (...) {
        problem = ZipProblem::kNotWritten;  // out of memory for a buffer
      }
      // (A file handed to the writer is its until Finish.)
      if (problem == ZipProblem::kDamaged && archive_entry_is_encrypted(entry) != 0) {
        problem = ZipProblem::kEncrypted;
      }
      if (problem != ZipProblem::kNone) e.problem = problem;
    } else if (rar4 && archive_entry_is_encrypted(entry) == 0) {
      Drain(a.get());
    }
    PumpWhileBusy();
  }
  writer.Finish();
  // The entries that could not be reached.
  for (; next < entries.size(); ++next) {
    Entry& e = entries[next];
    if (e.problem == ZipProblem::kNone && !e.folder && !e.superseded) e.problem = ZipProblem::kDamaged;
  }
  const int result = zip::Report(entries, report);
  if (damaged && result == 1) {
    // The headers ended early: something after the last entry is lost.
    if (report != nullptr) report->problem = encrypted ? ZipProblem::kEncrypted : ZipProblem::kDamaged;
    return 0;
  }
  return result;
}

}  // namespace

ArchiveFormat SniffArchive(const Text& archivePath) {
  if (archivePath.empty()) return ArchiveFormat::kUnknown;
  try {
    return Sniff(NativePath(archivePath));
  } catch (...) {
    return ArchiveFormat::kUnknown;
  }
}

int ArchiveDecompress(const Text& archivePath, const Text& destinationFolder, ZipReport* report) {
  if (report != nullptr) *report = ZipReport{};
  try {
    return Decompress(archivePath, destinationFolder, report);
  } catch (...) {
    // Out of memory and the like: a failure like any other.
    if (report != nullptr) report->problem = ZipProblem::kNotWritten;
    return 0;
  }
}

int UnpackArchive(const Text& archivePath, const Text& destinationFolder, ZipReport* report) {
  switch (SniffArchive(archivePath)) {
    case ArchiveFormat::kRar:
    case ArchiveFormat::kSevenZip:
      return ArchiveDecompress(archivePath, destinationFolder, report);
    case ArchiveFormat::kZip:
    case ArchiveFormat::kUnknown:
      // ZipDecompress tells empty paths, missing archives and files of no
      // kind apart.
      return ZipDecompress(archivePath, destinationFolder, report);
  }
  return ZipDecompress(archivePath, destinationFolder, report);
}

}  // namespace qm
