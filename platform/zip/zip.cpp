// The ZIP component's extractor. The archive reader (zip_archive.h) walks the
// central directory and the local headers with positioned reads, the name
// rules (zip_names.h) decode and vet the names, the decoders (zip_methods.h)
// unpack the data; up to two workers unpack disjoint entries. Memory stays
// bounded whatever the entries' sizes. A small entry (and a deflated one that
// compresses well, up to kInflatedInMemory) is unpacked and checked (size,
// CRC) in memory before its file is created, so a damaged one never creates
// anything; deflate is then inflated by libdeflate in one piece (about 2.5
// times zlib's speed). A larger entry streams through its decoder in pieces
// while a second thread writes the piece before, into a temporary file that
// is renamed once the whole entry checked out.
#include "platform/zip/zip.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/busy.h"
#include "platform/files/native.h"
#include "platform/files/new_file.h"
#include "platform/os/runtime.h"
#include "platform/zip/unpack_steps.h"
#include "platform/zip/zip_archive.h"
#include "platform/zip/zip_format.h"
#include "platform/zip/zip_methods.h"
#include "platform/zip/zip_names.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using files::NewFile;
using zip::ArchiveFile;
using zip::CentralRecord;
using zip::kMethodDeflated;
using zip::kMethodStored;
// Entries up to this size are unpacked in memory (a buffer each worker
// reuses).
constexpr std::uint64_t kSmallEntry = 4u << 20;
// Deflated entries that compress well are inflated in memory by libdeflate up
// to this size: two workers then hold at most twice this for the output and
// twice for the input, and the decoders of other methods hold up to
// zip::kDecoderMemory.
constexpr std::uint64_t kInflatedInMemory = 32u << 20;
// Pieces read from the archive, and pieces handed to the writing thread.
constexpr std::size_t kPiece = 1u << 20;
constexpr std::size_t kPiecesInFlight = 4;

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};
using Decompressor = std::unique_ptr<libdeflate_decompressor, DecompressorFree>;

// ---------------------------------------------------------------------------
// The plan.

struct Entry : zip::Placement {
  bool executable = false;
  int method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t size = 0;
  std::uint64_t localHeader = 0;
  std::uint64_t dataOffset = 0;
  std::optional<std::int64_t> modified;
  // The record's name as stored, to compare with the local header's.
  std::string rawName;
  std::string extra;
  std::uint16_t flags = 0;
};

constexpr unsigned kUnixTypeMask = 0170000;
constexpr unsigned kUnixLink = 0120000;
constexpr unsigned kUnixFile = 0100000;
constexpr unsigned kUnixFolder = 0040000;
constexpr unsigned kDosFolder = 0x10;

// What the extractor makes of one record of the archive: where it goes, and
// why it is not unpacked, if it is not.
Entry MakeEntry(const CentralRecord& r) {
  Entry e;
  const zip::DecodedName decoded = zip::DecodeName(r.rawName, (r.flags & zip::kFlagUtf8) != 0, r.extra);
  e.method = r.method;
  e.crc = r.crc;
  e.compressedSize = r.compressedSize;
  e.size = r.size;
  e.localHeader = r.localHeader;
  e.modified = r.modified;
  e.rawName = r.rawName;
  e.extra = r.extra;
  e.flags = r.flags;
  const unsigned unixMode = (r.externalAttributes >> 16) & 0xFFFF;
  const unsigned unixType = unixMode & kUnixTypeMask;
  e.executable = r.madeOnUnix && (unixMode & 0111) != 0;

  zip::Place(decoded, e);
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
    } else if (!zip::IsSupportedMethod(e.method)) {
      e.problem = ZipProblem::kUnsupportedMethod;
    } else if (e.method == kMethodStored && e.compressedSize != e.size) {
      e.problem = ZipProblem::kDamaged;
    }
  }
  return e;
}

// The local header names the entry as its record does. Writers spell one
// name in several ways: the same bytes, UTF-8 in one header and the code page
// in the other, a Unicode Path field in either or both (its CRC of that
// header's own name, which may be another spelling, even plain ASCII with
// '?' for what the code page lacks). A spelling of one that is a spelling of
// the other will do; a header naming another file has none in common.
bool SameName(const zip::LocalHeader& local, const Entry& e) {
  if (local.rawName == e.rawName) return true;
  const std::string localDecoded =
      zip::DecodeName(local.rawName, (local.flags & zip::kFlagUtf8) != 0, local.extra).text;
  const std::string recordDecoded = zip::DecodeName(e.rawName, (e.flags & zip::kFlagUtf8) != 0, e.extra).text;
  return localDecoded == recordDecoded || localDecoded == e.rawName || local.rawName == recordDecoded;
}

// The CRCs the archive states for an entry, besides its record's: the local
// header's (unless a data descriptor follows and it left the field 0) and the
// descriptor's. The data must match every one, so CRCs that disagree damage
// the entry whichever is right: the record's alone would let a copy that
// checked out against it differ from what other unpackers check.
bool StatedCrcsAgree(zip::LocalHeaderReader& reader, const zip::LocalHeader& local, const Entry& e) {
  const bool descriptor = (local.flags & zip::kFlagDescriptor) != 0;
  if ((!descriptor || local.crc != 0) && local.crc != e.crc) return false;
  if (!descriptor) return true;
  const std::optional<std::uint32_t> stated =
      reader.ReadDescriptorCrc(local.dataOffset + e.compressedSize, e.crc);
  return !stated || *stated == e.crc;
}

// Finds each entry's data behind its local header, which must agree with the
// record, and refuses entries whose bytes overlap another entry's: a bomb
// lets many records share one stretch of deflated data.
void FindData(const ArchiveFile& archive, std::vector<Entry>& entries) {
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return entries[a].localHeader < entries[b].localHeader; });
  zip::LocalHeaderReader reader(archive);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges(entries.size());
  std::vector<bool> damaged(entries.size());
  for (const std::size_t i : order) {
    Entry& e = entries[i];
    const std::optional<zip::LocalHeader> local = reader.Read(e.localHeader);
    const std::uint64_t data =
        local ? local->dataOffset : zip::SaturatingAdd(e.localHeader, 30 + e.rawName.size());
    ranges[i] = {e.localHeader, zip::SaturatingAdd(data, e.compressedSize)};
    if (local && local->method == e.method && SameName(*local, e) && data <= archive.size() &&
        e.compressedSize <= archive.size() - data && StatedCrcsAgree(reader, *local, e)) {
      e.dataOffset = data;
    } else {
      damaged[i] = true;
    }
    e.rawName = std::string();
    e.extra = std::string();
  }
  const std::vector<bool> overlapping = zip::FindOverlaps(ranges);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Entry& e = entries[i];
    if (e.problem != ZipProblem::kNone) continue;
    if (overlapping[i]) {
      e.problem = ZipProblem::kOverlapping;
    } else if (damaged[i] && !e.folder) {
      e.problem = ZipProblem::kDamaged;
    }
  }
}

// ---------------------------------------------------------------------------
// Unpacking one file.

struct Worker {
  Decompressor decompressor{libdeflate_alloc_decompressor()};
  std::vector<std::uint8_t> buffer;  // unpacked data of an entry kept in memory
  std::vector<std::uint8_t> input;   // data read from the archive
  bool pumps = false;                // on the window thread: keep the window painted

  void Pump() const {
    if (pumps) PumpWhileBusy();
  }
  void ReleaseBuffers() {
    buffer = {};
    input = {};
  }
};

// Where a decoder puts what it unpacks.
class Sink {
 public:
  virtual ~Sink() = default;
  // Room for the next output.
  virtual std::pair<std::uint8_t*, std::size_t> Room() = 0;
  // `count` bytes of the room were filled; false when they cannot be kept.
  virtual bool Filled(std::size_t count) = 0;
};

// The whole entry in the worker's buffer, with one byte more than it
// declares, so that a stream that goes on is caught.
class MemorySink final : public Sink {
 public:
  MemorySink(std::vector<std::uint8_t>& buffer, std::uint64_t size) : buffer_(buffer) {
    if (buffer_.size() < size + 1) buffer_.resize(static_cast<std::size_t>(size + 1));
    capacity_ = static_cast<std::size_t>(size + 1);
  }
  std::pair<std::uint8_t*, std::size_t> Room() override {
    return {buffer_.data() + filled_, capacity_ - filled_};
  }
  bool Filled(std::size_t count) override {
    filled_ += count;
    return true;
  }

 private:
  std::vector<std::uint8_t>& buffer_;
  std::size_t capacity_ = 0;
  std::size_t filled_ = 0;
};

// Hands full pieces to a second thread, which writes them while the decoder
// fills the next (the CRC is taken as pieces fill: writing into new pages of
// the file is the slower half): a few pieces of memory, whatever the entry's
// size. Without a second thread it writes in turn.
class WriteBehind final : public Sink {
 public:
  explicit WriteBehind(const NewFile& out) : out_(out) {
    for (auto& piece : pieces_) piece.resize(kPiece);
    try {
      writer_ = std::thread([this] { Write(); });
    } catch (...) {
      // Written in turn.
    }
  }
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;
  ~WriteBehind() override { Finish(); }

  std::pair<std::uint8_t*, std::size_t> Room() override {
    return {pieces_[current_].data() + filled_, kPiece - filled_};
  }
  bool Filled(std::size_t count) override {
    crc_ = libdeflate_crc32(crc_, pieces_[current_].data() + filled_, count);
    filled_ += count;
    return filled_ < kPiece ? !failed_ : Hand();
  }
  // Waits for the last piece. The CRC of everything written, or nullopt when
  // a write failed.
  std::optional<std::uint32_t> Finish() {
    if (!finished_) {
      finished_ = true;
      if (filled_ > 0) Hand();
      if (writer_.joinable()) {
        {
          const std::lock_guard<std::mutex> lock(mutex_);
          stopping_ = true;
        }
        changed_.notify_all();
        writer_.join();
      }
    }
    if (failed_) return std::nullopt;
    return crc_;
  }

 private:
  bool Hand() {
    lengths_[current_] = filled_;
    filled_ = 0;
    if (!writer_.joinable()) {
      WritePiece(current_);
      return !failed_;
    }
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ++queued_;
      changed_.notify_all();
      // The next piece is free once fewer than all are waiting to be written.
      changed_.wait(lock, [&] { return queued_ < kPiecesInFlight; });
    }
    current_ = (current_ + 1) % kPiecesInFlight;
    return !failed_;
  }

  void WritePiece(std::size_t index) {
    const std::size_t n = lengths_[index];
    if (!failed_ && !out_.WriteAt(written_, pieces_[index].data(), n)) failed_ = true;
    written_ += n;
  }

  void Write() {
    for (std::size_t next = 0;; next = (next + 1) % kPiecesInFlight) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return queued_ > 0 || stopping_; });
        if (queued_ == 0) return;
      }
      WritePiece(next);
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        --queued_;
      }
      changed_.notify_all();
    }
  }

  const NewFile& out_;
  std::array<std::vector<std::uint8_t>, kPiecesInFlight> pieces_;
  std::array<std::size_t, kPiecesInFlight> lengths_{};
  std::size_t current_ = 0;  // the piece being filled
  std::size_t filled_ = 0;
  // Shared with the writing thread.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t queued_ = 0;
  bool stopping_ = false;
  std::atomic<bool> failed_{false};
  std::uint64_t written_ = 0;  // the writing thread's own until it is joined
  std::uint32_t crc_ = 0;
  bool finished_ = false;
  std::thread writer_;
};

ZipProblem FromStatus(zip::DecodeStatus status, std::uint64_t produced, std::uint64_t size) {
  switch (status) {
    case zip::DecodeStatus::kEnd:
      return produced == size ? ZipProblem::kNone : ZipProblem::kDamaged;
    case zip::DecodeStatus::kDamaged:
      return ZipProblem::kDamaged;
    case zip::DecodeStatus::kUnsupported:
      return ZipProblem::kUnsupportedMethod;
    case zip::DecodeStatus::kMore:
      break;
  }
  return ZipProblem::kNone;
}

// Fills `sink` from a decoder that reads the entry's data itself.
ZipProblem DecodePulled(const Entry& e, const ArchiveFile& archive, Sink& sink, Worker& w) {
  const std::unique_ptr<zip::PullDecoder> decoder =
      zip::MakePullDecoder(e.method, archive, e.dataOffset, e.compressedSize, e.size, e.crc);
  if (!decoder) return ZipProblem::kNotWritten;  // out of memory
  std::uint64_t produced = 0;
  for (;;) {
    const auto [room, roomSize] = sink.Room();
    std::uint8_t* out = room;
    std::size_t outLeft = roomSize;
    const zip::DecodeStatus status = decoder->Read(out, outLeft);
    const std::size_t made = roomSize - outLeft;
    produced += made;
    if (produced > e.size) return ZipProblem::kDamaged;
    if (made > 0 && !sink.Filled(made)) return ZipProblem::kNotWritten;
    if (status != zip::DecodeStatus::kMore) return FromStatus(status, produced, e.size);
    w.Pump();
  }
}

// Streams the entry's data through its decoder into `sink`, reading the
// archive in pieces. Checks the size; the CRC is the sink's.
ZipProblem Decode(const Entry& e, const ArchiveFile& archive, Sink& sink, Worker& w) {
  if (zip::PullsItsData(e.method)) return DecodePulled(e, archive, sink, w);
  const std::unique_ptr<zip::Decoder> decoder = zip::MakeDecoder(e.method, e.size);
  if (!decoder) return ZipProblem::kNotWritten;  // out of memory
  w.input.resize(std::max(w.input.size(), kPiece));
  std::uint64_t read = 0;
  std::uint64_t produced = 0;
  const std::uint8_t* in = nullptr;
  std::size_t inLeft = 0;
  int idle = 0;  // steps at the end of the input that made nothing
  for (;;) {
    if (inLeft == 0 && read < e.compressedSize) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, e.compressedSize - read));
      if (!archive.ReadAt(e.dataOffset + read, w.input.data(), n)) return ZipProblem::kDamaged;
      in = w.input.data();
      inLeft = n;
      read += n;
    }
    const bool last = read == e.compressedSize;
    const auto [room, roomSize] = sink.Room();
    std::uint8_t* out = room;
    std::size_t outLeft = roomSize;
    const std::size_t inBefore = inLeft;
    const zip::DecodeStatus status = decoder->Step(in, inLeft, last, out, outLeft);
    const std::size_t made = roomSize - outLeft;
    produced += made;
    if (produced > e.size) return ZipProblem::kDamaged;  // more than it declares: never write past it
    if (made > 0 && !sink.Filled(made)) return ZipProblem::kNotWritten;
    if (status != zip::DecodeStatus::kMore) return FromStatus(status, produced, e.size);
    idle = last && made == 0 && inBefore == inLeft ? idle + 1 : 0;
    if (idle > 2) return ZipProblem::kDamaged;  // the input ended before the stream
    w.Pump();
  }
}

// Unpacks the entry into the worker's buffer: stored and deflate by a read
// and libdeflate, the others through their decoders.
ZipProblem UnpackInMemory(const Entry& e, const ArchiveFile& archive, Worker& w) {
  const auto size = static_cast<std::size_t>(e.size);
  if (e.method == kMethodStored) {
    if (w.buffer.size() < size + 1) w.buffer.resize(size + 1);
    return archive.ReadAt(e.dataOffset, w.buffer.data(), size) ? ZipProblem::kNone : ZipProblem::kDamaged;
  }
  if (e.method == kMethodDeflated) {
    const auto compressed = static_cast<std::size_t>(e.compressedSize);
    if (w.input.size() < compressed) w.input.resize(compressed);
    if (w.buffer.size() < size + 1) w.buffer.resize(size + 1);
    if (!archive.ReadAt(e.dataOffset, w.input.data(), compressed)) return ZipProblem::kDamaged;
    std::size_t got = 0;
    return libdeflate_deflate_decompress(w.decompressor.get(), w.input.data(), compressed, w.buffer.data(),
                                         size, &got) == LIBDEFLATE_SUCCESS &&
                   got == size
               ? ZipProblem::kNone
               : ZipProblem::kDamaged;
  }
  MemorySink sink(w.buffer, e.size);
  return Decode(e, archive, sink, w);
}

bool FitsInMemory(const Entry& e) {
  if (e.method != kMethodDeflated) return e.size <= kSmallEntry;
  if (e.compressedSize > kInflatedInMemory) return false;
  // Hardly compressed data gain nothing from libdeflate: inflating is copying.
  return e.size <= kSmallEntry || (e.size <= kInflatedInMemory && e.compressedSize < e.size - e.size / 16);
}

// The entry checked out in memory before its file is created.
ZipProblem ExtractInMemory(const Entry& e, const ArchiveFile& archive, const fs::path& target, Worker& w) {
  if (const ZipProblem problem = UnpackInMemory(e, archive, w); problem != ZipProblem::kNone) return problem;
  const auto size = static_cast<std::size_t>(e.size);
  if (libdeflate_crc32(0, w.buffer.data(), size) != e.crc) return ZipProblem::kDamaged;
  NewFile out = NewFile::Create(target, {.executable = e.executable, .direct = true});
  if (!out.Ok() || !out.WriteAt(0, w.buffer.data(), size) || !out.Commit({.modified = e.modified})) {
    return ZipProblem::kNotWritten;
  }
  return ZipProblem::kNone;
}

ZipProblem ExtractFile(const Entry& e, const ArchiveFile& archive, const fs::path& destination, Worker& w) {
  if (!w.decompressor) return ZipProblem::kNotWritten;
  const fs::path target = destination / zip::Utf8Path(e.path);
  if (FitsInMemory(e)) {
    const ZipProblem problem = ExtractInMemory(e, archive, target, w);
    if (e.size > kSmallEntry) w.ReleaseBuffers();  // not kept beside a decoder's memory
    return problem;
  }
  NewFile out = NewFile::Create(target, {.executable = e.executable});
  if (!out.Ok()) return ZipProblem::kNotWritten;
  std::optional<std::uint32_t> crc;
  ZipProblem result = ZipProblem::kNone;
  {
    WriteBehind sink(out);
    result = Decode(e, archive, sink, w);
    crc = sink.Finish();
  }
  if (result != ZipProblem::kNone) return result;  // `out` removes the temporary file
  if (!crc) return ZipProblem::kNotWritten;
  if (*crc != e.crc) return ZipProblem::kDamaged;
  return out.Commit({.modified = e.modified}) ? ZipProblem::kNone : ZipProblem::kNotWritten;
}

// Unpacks the files with up to two workers over disjoint entries; the calling
// thread is one of them.
void ExtractFiles(std::vector<Entry>& entries, const std::vector<std::size_t>& files,
                  const ArchiveFile& archive, const fs::path& destination) {
  std::atomic<std::size_t> next{0};
  auto work = [&](Worker& w) {
    for (std::size_t k = next.fetch_add(1); k < files.size(); k = next.fetch_add(1)) {
      Entry& e = entries[files[k]];
      try {
        e.problem = ExtractFile(e, archive, destination, w);
      } catch (...) {
        // Out of memory for a buffer or a thread: this entry fails, the
        // others go on (the helper thread must not end the program).
        e.problem = ZipProblem::kNotWritten;
      }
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

using zip::Fail;

int Decompress(const Text& archivePath, const Text& destinationFolder, ZipReport* report) {
  int refused = 0;
  const std::optional<zip::UnpackPaths> paths =
      zip::BeginUnpacking(archivePath, destinationFolder, report, refused);
  if (!paths) return refused;
  const fs::path& archiveFile = paths->archive;
  const fs::path& destination = paths->destination;

  const std::optional<ArchiveFile> archive = ArchiveFile::Open(archiveFile);
  if (!archive) return Fail(report, ZipProblem::kUnreadable, 0);
  if (!zip::BeginsWithLocalHeader(*archive)) return Fail(report, ZipProblem::kNotZip, 0);
  std::vector<Entry> entries;
  if (!zip::ReadCentralDirectory(
          *archive, [&](const CentralRecord& record) { entries.push_back(MakeEntry(record)); })) {
    return Fail(report, ZipProblem::kUnreadable, 0);
  }
  FindData(*archive, entries);
  const std::vector<std::string_view> folders = zip::Plan(entries);

  std::vector<std::size_t> files;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (e.problem != ZipProblem::kNone || e.folder || e.superseded) continue;
    files.push_back(i);
    total = zip::SaturatingAdd(total, e.size);
  }
  // A bomb declares sizes beyond the disk; refuse it before writing anything.
  // (An entry never writes more than it declares.)
  if (!zip::FitsOnDisk(destination, total)) {
    if (report != nullptr) report->entries = static_cast<int>(std::min<std::size_t>(entries.size(), INT_MAX));
    return Fail(report, ZipProblem::kTooLarge, 0);
  }

  zip::MakeFoldersFor(destination, folders, entries);
  files.erase(std::remove_if(files.begin(), files.end(),
                             [&](std::size_t i) { return entries[i].problem != ZipProblem::kNone; }),
              files.end());

  ExtractFiles(entries, files, *archive, destination);

  return zip::Report(entries, report);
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
