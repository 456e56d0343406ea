// The ZIP component's extractor. The archive reader (zip_archive.h) walks the
// central directory of the archive, mapped into memory; the name rules
// (zip_names.h) decode and vet the names. The entries' data are inflated by
// libdeflate in one piece (about 2.5 times zlib's speed) or, where that would
// take much memory or copying, streamed through zlib. A small entry is checked
// (size, CRC) in memory before its file is created; a large one is written
// under a temporary name and renamed once it checked out.
#include "platform/zip/zip.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/busy.h"
#include "platform/files/native.h"
#include "platform/files/new_file.h"
#include "platform/files/read_mapping.h"
#include "platform/os/runtime.h"
#include "platform/zip/zip_archive.h"
#include "platform/zip/zip_format.h"
#include "platform/zip/zip_names.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using files::FolderState;
using files::Mapping;
using files::NewFile;
using files::ReadMapping;
using zip::CentralRecord;
using zip::kMethodDeflated;
using zip::kMethodStored;
// Entries up to this size are inflated into a buffer each worker reuses.
constexpr std::uint64_t kSmallEntry = 4u << 20;
// Pieces for writing and for the zlib stream.
constexpr std::size_t kPiece = 256u << 10;
// How far the second core faults pages in ahead of the inflater.
constexpr std::uint64_t kPrefaultStep = 8u << 20;

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};
using Decompressor = std::unique_ptr<libdeflate_decompressor, DecompressorFree>;

fs::path Utf8Path(std::string_view utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

// ---------------------------------------------------------------------------
// The plan.

struct Entry {
  std::string name;  // decoded, for reports
  std::string path;  // below the destination
  bool folder = false;
  bool executable = false;
  bool superseded = false;  // a later entry of the same name wins
  int method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t size = 0;
  std::uint64_t dataOffset = 0;
  std::optional<std::int64_t> modified;
  ZipProblem problem = ZipProblem::kNone;
};

constexpr unsigned kUnixTypeMask = 0170000;
constexpr unsigned kUnixLink = 0120000;
constexpr unsigned kUnixFile = 0100000;
constexpr unsigned kUnixFolder = 0040000;
constexpr unsigned kDosFolder = 0x10;

// What the extractor makes of one record of the archive: where it goes, and
// why it is not unpacked, if it is not.
Entry MakeEntry(const ReadMapping& archive, const CentralRecord& r) {
  Entry e;
  e.name = zip::DecodeName(r.rawName, (r.flags & zip::kFlagUtf8) != 0, r.extra);
  e.method = r.method;
  e.crc = r.crc;
  e.compressedSize = r.compressedSize;
  e.size = r.size;
  e.modified = r.modified;
  const unsigned unixMode = (r.externalAttributes >> 16) & 0xFFFF;
  const unsigned unixType = unixMode & kUnixTypeMask;
  e.executable = r.madeOnUnix && (unixMode & 0111) != 0;

  if (std::optional<zip::SafePath> safe = zip::SafeRelativePath(e.name)) {
    e.path = std::move(safe->path);
    e.folder = safe->folder;
  } else {
    e.problem = ZipProblem::kUnsafeName;
  }
  // A link could point anywhere; a later entry would then be written through
  // it. Devices and pipes are not files either.
  if (unixType == kUnixLink ||
      (r.madeOnUnix && unixType != 0 && unixType != kUnixFile && unixType != kUnixFolder)) {
    e.problem = ZipProblem::kLink;
  }
  if (!e.folder && e.size == 0 && ((r.externalAttributes & kDosFolder) != 0 || unixType == kUnixFolder)) {
    e.folder = true;  // some tools mark folders by attribute only
  }
  if (e.problem == ZipProblem::kNone && e.path.empty() && !e.folder) e.problem = ZipProblem::kUnsafeName;

  if (e.problem == ZipProblem::kNone && !e.folder) {
    if ((r.flags & (zip::kFlagEncrypted | zip::kFlagStrongEncryption)) != 0) {
      e.problem = ZipProblem::kEncrypted;
    } else if (e.method != kMethodStored && e.method != kMethodDeflated) {
      e.problem = ZipProblem::kUnsupportedMethod;
    } else if (const auto offset = zip::FindData(archive, r);
               !offset || (e.method == kMethodStored && e.compressedSize != e.size)) {
      e.problem = ZipProblem::kDamaged;
    } else {
      e.dataOffset = *offset;
    }
  }
  return e;
}

std::string_view ParentOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

bool IsWithin(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.substr(0, folder.size()) == folder && path[folder.size()] == '/';
}

// Orders paths component by component ("a/b", "a/b/c", "a/b-c"), so that a
// folder's subtree follows the folder without a gap.
bool ComponentLess(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const int kx = x == '/' ? -1 : static_cast<unsigned char>(x);
    const int ky = y == '/' ? -1 : static_cast<unsigned char>(y);
    return kx < ky;
  });
}

// Settles which entries land where: the last of several entries of one name
// wins; a folder wins over a file of the same path (its contents need it).
// Returns the folders that files go into and the folder entries, in
// component order. Only these are kept, not every ancestor, so that memory
// stays within the size of the names however deep a hostile archive nests.
std::vector<std::string_view> Plan(std::vector<Entry>& entries) {
  std::unordered_set<std::string_view> folders;
  std::unordered_map<std::string_view, std::size_t> lastFile;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (e.problem != ZipProblem::kNone) continue;
    const std::string_view folder = e.folder ? std::string_view(e.path) : ParentOf(e.path);
    if (!folder.empty()) folders.insert(folder);
    if (!e.folder) lastFile[e.path] = i;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Entry& e = entries[i];
    if (e.problem != ZipProblem::kNone || e.folder) continue;
    if (folders.count(e.path) != 0) {
      e.problem = ZipProblem::kConflict;
    } else if (lastFile[e.path] != i) {
      e.superseded = true;
    }
  }
  std::vector<std::string_view> sorted(folders.begin(), folders.end());
  std::sort(sorted.begin(), sorted.end(), ComponentLess);
  return sorted;
}

// Creates the folders with their missing ancestors, each once. Returns the
// folders of the list that are not usable: a file or a link is in the way of
// them or of an ancestor (a blocked folder blocks its whole subtree).
std::unordered_set<std::string_view> MakeFolders(const fs::path& destination,
                                                 const std::vector<std::string_view>& folders) {
  std::unordered_set<std::string_view> blocked;
  std::vector<std::string_view> ready;  // the ancestors of the current folder that exist
  std::string_view blockedRoot;
  for (const std::string_view folder : folders) {
    if (!blockedRoot.empty() && (folder == blockedRoot || IsWithin(folder, blockedRoot))) {
      blocked.insert(folder);
      continue;
    }
    blockedRoot = {};
    while (!ready.empty() && !IsWithin(folder, ready.back())) ready.pop_back();
    std::size_t start = ready.empty() ? 0 : ready.back().size() + 1;
    for (;;) {
      const std::size_t slash = folder.find('/', start);
      const std::string_view step = folder.substr(0, slash);
      if (files::MakeFolder(destination / Utf8Path(step)) != FolderState::kReady) {
        blockedRoot = step;
        blocked.insert(folder);
        break;
      }
      ready.push_back(step);
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  return blocked;
}

// ---------------------------------------------------------------------------
// Unpacking one file.

struct Worker {
  Decompressor decompressor{libdeflate_alloc_decompressor()};
  std::vector<std::uint8_t> buffer;  // inflated data
  std::vector<std::uint8_t> input;   // pieces read from the archive
  bool pumps = false;                // on the window thread: keep the window painted

  void Pump() const {
    if (pumps) PumpWhileBusy();
  }
};

class ZStream {
 public:
  ZStream() { ok_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK; }
  ZStream(const ZStream&) = delete;
  ZStream& operator=(const ZStream&) = delete;
  ~ZStream() {
    if (ok_) inflateEnd(&stream_);
  }
  bool ok() const { return ok_; }
  z_stream* get() { return &stream_; }

 private:
  z_stream stream_{};
  bool ok_ = false;
};

// Copies a large stored entry piece by piece. Bulk data is read into a small
// hot buffer rather than through the mapping: on virtual machines every page
// of a mapping costs a TLB miss with a two-level walk, and reading it is then
// several times slower than read().
ZipProblem CopyStored(const Entry& e, const ReadMapping& archive, const NewFile& out, Worker& w) {
  w.input.resize(kPiece);
  std::uint32_t crc = 0;
  for (std::uint64_t done = 0; done < e.size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, e.size - done));
    if (!archive.ReadAt(e.dataOffset + done, w.input.data(), n)) return ZipProblem::kDamaged;
    crc = libdeflate_crc32(crc, w.input.data(), n);
    if (!out.WriteAt(done, w.input.data(), n)) return ZipProblem::kNotWritten;
    done += n;
    w.Pump();
  }
  return crc == e.crc ? ZipProblem::kNone : ZipProblem::kDamaged;
}

// Inflates in pieces with zlib: little memory whatever the size.
ZipProblem InflateStreaming(const Entry& e, const ReadMapping& archive, const NewFile& out, Worker& w) {
  ZStream zs;
  if (!zs.ok()) return ZipProblem::kNotWritten;
  z_stream* s = zs.get();
  w.input.resize(kPiece);
  w.buffer.resize(std::max<std::size_t>(w.buffer.size(), kPiece));
  std::uint64_t read = 0;
  std::uint64_t produced = 0;
  std::uint32_t crc = 0;
  for (;;) {
    if (s->avail_in == 0 && read < e.compressedSize) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, e.compressedSize - read));
      if (!archive.ReadAt(e.dataOffset + read, w.input.data(), n)) return ZipProblem::kDamaged;
      s->next_in = w.input.data();
      s->avail_in = static_cast<uInt>(n);
      read += n;
    }
    s->next_out = w.buffer.data();
    s->avail_out = static_cast<uInt>(kPiece);
    const int rc = inflate(s, Z_NO_FLUSH);
    const std::size_t n = kPiece - s->avail_out;
    produced += n;
    if (produced > e.size) return ZipProblem::kDamaged;  // more than it claims: never write past it
    crc = libdeflate_crc32(crc, w.buffer.data(), n);
    if (n > 0 && !out.WriteAt(produced - n, w.buffer.data(), n)) return ZipProblem::kNotWritten;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && read == e.compressedSize && s->avail_in == 0)
      return ZipProblem::kDamaged;  // cut short
    if (rc != Z_OK && rc != Z_BUF_ERROR) return ZipProblem::kDamaged;
    w.Pump();
  }
  return produced == e.size && crc == e.crc ? ZipProblem::kNone : ZipProblem::kDamaged;
}

// Inflates a large entry in one piece straight into the mapped output file,
// while another thread faults the next pages in: page allocation costs about
// as much as inflating here.
ZipProblem InflateIntoMapping(const Entry& e, const std::uint8_t* in, const Mapping& map, Worker& w) {
  std::jthread prefault;
  try {
    prefault = std::jthread([&map](std::stop_token stop) {
      for (std::uint64_t at = 0; at < map.size() && !stop.stop_requested(); at += kPrefaultStep) {
        if (!map.Prefault(at, kPrefaultStep)) break;
      }
    });
  } catch (...) {
    // Without a second thread the inflater faults the pages in itself.
  }
  std::size_t got = 0;
  const libdeflate_result rc =
      libdeflate_deflate_decompress(w.decompressor.get(), in, e.compressedSize, map.data(), e.size, &got);
  if (prefault.joinable()) {
    prefault.request_stop();
    prefault.join();
  }
  if (rc != LIBDEFLATE_SUCCESS || got != e.size) return ZipProblem::kDamaged;
  return libdeflate_crc32(0, map.data(), got) == e.crc ? ZipProblem::kNone : ZipProblem::kDamaged;
}

// A small entry is inflated (or found, when stored) and checked in memory
// before its file is created, so a damaged one never creates anything.
ZipProblem ExtractSmall(const Entry& e, const ReadMapping& archive, const fs::path& target, Worker& w) {
  const std::uint8_t* data = archive.data() + e.dataOffset;
  if (e.method == kMethodDeflated) {
    if (w.buffer.size() < e.size + 1) w.buffer.resize(e.size + 1);
    std::size_t got = 0;
    if (libdeflate_deflate_decompress(w.decompressor.get(), data, e.compressedSize, w.buffer.data(), e.size,
                                      &got) != LIBDEFLATE_SUCCESS ||
        got != e.size) {
      return ZipProblem::kDamaged;
    }
    data = w.buffer.data();
  }
  const auto size = static_cast<std::size_t>(e.size);
  if (libdeflate_crc32(0, data, size) != e.crc) return ZipProblem::kDamaged;
  NewFile out = NewFile::Create(target, {.executable = e.executable, .direct = true});
  if (!out.Ok() || !out.WriteAt(0, data, size) || !out.Commit({.modified = e.modified})) {
    return ZipProblem::kNotWritten;
  }
  return ZipProblem::kNone;
}

// A large entry is streamed into a temporary file that is renamed once the
// whole entry checked out.
ZipProblem ExtractLarge(const Entry& e, const ReadMapping& archive, const fs::path& target, Worker& w) {
  NewFile out = NewFile::Create(target, {.executable = e.executable});
  if (!out.Ok()) return ZipProblem::kNotWritten;
  ZipProblem result = ZipProblem::kNone;
  if (e.method == kMethodStored) {
    result = CopyStored(e, archive, out, w);
  } else if (e.compressedSize >= e.size - e.size / 16) {
    // Hardly compressed: inflating is copying, and writing from a small hot
    // buffer beats faulting a mapping in.
    result = InflateStreaming(e, archive, out, w);
  } else if (const Mapping map = out.MapForWriting(e.size)) {
    result = InflateIntoMapping(e, archive.data() + e.dataOffset, map, w);
  } else {
    result = InflateStreaming(e, archive, out, w);
  }
  if (result != ZipProblem::kNone) return result;  // `out` removes the temporary file
  return out.Commit({.modified = e.modified}) ? ZipProblem::kNone : ZipProblem::kNotWritten;
}

ZipProblem ExtractFile(const Entry& e, const ReadMapping& archive, const fs::path& destination, Worker& w) {
  if (!w.decompressor) return ZipProblem::kNotWritten;
  const fs::path target = destination / Utf8Path(e.path);
  return e.size <= kSmallEntry ? ExtractSmall(e, archive, target, w) : ExtractLarge(e, archive, target, w);
}

// Unpacks the files with up to two workers over disjoint entries; the calling
// thread is one of them.
void ExtractFiles(std::vector<Entry>& entries, const std::vector<std::size_t>& files,
                  const ReadMapping& archive, const fs::path& destination) {
  std::atomic<std::size_t> next{0};
  auto work = [&](Worker& w) {
    for (std::size_t k = next.fetch_add(1); k < files.size(); k = next.fetch_add(1)) {
      Entry& e = entries[files[k]];
      e.problem = ExtractFile(e, archive, destination, w);
      w.Pump();
    }
  };
  std::jthread helper;
  if (files.size() >= 8 && std::thread::hardware_concurrency() > 1) {
    try {
      helper = std::jthread([&] {
        Worker w;
        work(w);
      });
    } catch (...) {
      // One worker it is.
    }
  }
  Worker w;
  w.pumps = true;
  work(w);
}

fs::path WithoutTrailingSeparators(const fs::path& path) {
  fs::path::string_type s = path.native();
  while (s.size() > 1 && (s.back() == '/' || s.back() == fs::path::preferred_separator)) s.pop_back();
  return fs::path(std::move(s));
}

int Fail(ZipReport* report, ZipProblem problem, int result) {
  if (report != nullptr) report->problem = problem;
  return result;
}

int Decompress(const Text& archivePath, const Text& destinationFolder, ZipReport* report) {
  if (archivePath.empty() || destinationFolder.empty()) return Fail(report, ZipProblem::kEmptyPath, -1);
  const fs::path archiveFile = NativePath(archivePath);
  std::error_code ec;
  if (!fs::exists(archiveFile, ec)) return Fail(report, ZipProblem::kNoArchive, -1);

  const fs::path destination = WithoutTrailingSeparators(NativePath(destinationFolder));
  fs::create_directories(destination, ec);
  if (!fs::is_directory(destination, ec)) return Fail(report, ZipProblem::kFolderNotCreated, 0);

  const std::optional<ReadMapping> archive = ReadMapping::Open(archiveFile);
  if (!archive) return Fail(report, ZipProblem::kUnreadable, 0);
  if (!zip::BeginsWithLocalHeader(*archive)) return Fail(report, ZipProblem::kNotZip, 0);
  std::vector<Entry> entries;
  if (!zip::ReadCentralDirectory(
          *archive, [&](const CentralRecord& record) { entries.push_back(MakeEntry(*archive, record)); })) {
    return Fail(report, ZipProblem::kUnreadable, 0);
  }
  const std::vector<std::string_view> folders = Plan(entries);

  std::vector<std::size_t> files;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (e.problem != ZipProblem::kNone || e.folder || e.superseded) continue;
    files.push_back(i);
    total = e.size > UINT64_MAX - total ? UINT64_MAX : total + e.size;
  }
  // A bomb declares sizes beyond the disk; refuse it before writing anything.
  // (An entry never writes more than it declares.)
  if (const auto space = files::FreeSpace(destination); space && total > *space) {
    if (report != nullptr) report->entries = static_cast<int>(std::min<std::size_t>(entries.size(), INT_MAX));
    return Fail(report, ZipProblem::kTooLarge, 0);
  }

  const std::unordered_set<std::string_view> blocked = MakeFolders(destination, folders);
  for (Entry& e : entries) {
    if (e.problem != ZipProblem::kNone || e.path.empty()) continue;
    if (blocked.count(e.folder ? std::string_view(e.path) : ParentOf(e.path)) != 0) {
      e.problem = ZipProblem::kNotWritten;
    }
  }
  files.erase(std::remove_if(files.begin(), files.end(),
                             [&](std::size_t i) { return entries[i].problem != ZipProblem::kNone; }),
              files.end());

  ExtractFiles(entries, files, *archive, destination);

  ZipReport local;
  ZipReport& r = report != nullptr ? *report : local;
  r = ZipReport{};
  r.entries = static_cast<int>(std::min<std::size_t>(entries.size(), INT_MAX));
  for (const Entry& e : entries) {
    if (e.problem == ZipProblem::kNone) {
      if (!e.superseded) ++r.written;
      continue;
    }
    if (r.problem == ZipProblem::kNone) r.problem = e.problem;
    r.failures.push_back({e.name, e.problem});
  }
  return r.problem == ZipProblem::kNone ? 1 : 0;
}

}  // namespace

int ZipDecompress(const Text& archivePath, const Text& destinationFolder, ZipReport* report) {
  if (report != nullptr) *report = ZipReport{};
  try {
    return Decompress(archivePath, destinationFolder, report);
  } catch (...) {
    // Out of memory and the like: a failure like any other.
    if (report != nullptr) report->problem = ZipProblem::kNotWritten;
    return 0;
  }
}

}  // namespace qm
