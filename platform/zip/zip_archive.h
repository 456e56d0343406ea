// The archive reader of the ZIP component: the end records and the central
// directory, their Zip64 forms, and the local headers in front of the
// entries' data. It says what the archive holds; what may be unpacked, and
// how, is the extractor's. The archive is read with positioned reads, never
// mapped: the process's resident memory does not grow with the archive, and
// a file cut short under us is a read error rather than a fault.
// Internal to platform/zip/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/native.h"

namespace qm::zip {

class ArchiveFile {
 public:
  // Nullopt when the file cannot be opened.
  static std::optional<ArchiveFile> Open(const std::filesystem::path& path);

  std::uint64_t size() const { return size_; }
  // Exactly `count` bytes at `offset`; false when the file has fewer. Safe
  // from several threads.
  bool ReadAt(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) const {
    return offset <= size_ && count <= size_ - offset && file_.ReadAt(offset, buffer, count);
  }

 private:
  ArchiveFile(files::NativeFile file, std::uint64_t size) : file_(std::move(file)), size_(size) {}

  files::NativeFile file_;
  std::uint64_t size_ = 0;
};

// One record of the central directory. The views last until the visit ends.
struct CentralRecord {
  std::string_view rawName;  // the name's bytes as stored
  std::string_view extra;    // the central extra field
  std::uint16_t flags = 0;   // general purpose bits (zip_format.h)
  int method = 0;
  std::uint32_t crc = 0;
  // A 32-bit field of all ones is taken from the Zip64 field when the record
  // has one that covers it, and is a real value otherwise.
  std::uint64_t compressedSize = 0;
  std::uint64_t size = 0;
  std::uint64_t localHeader = 0;  // offset of the local header
  bool madeOnUnix = false;        // the upper half of the attributes is then a Unix mode
  std::uint32_t externalAttributes = 0;
  // The DOS time (a local time) in seconds since 1970, UTC; nullopt when it
  // is no valid time.
  std::optional<std::int64_t> modified;
};

// True when the file begins as a ZIP archive does: a local file header, or
// the marker that writers ready to split an archive put in front of it.
bool BeginsWithLocalHeader(const ArchiveFile& archive);

// Calls `visit` for each record of the central directory, in order. False
// when the directory cannot be read (no end record, or one that lies, a
// record cut short); records visited until then were whole. The end record
// is looked for wherever an archive comment (up to 65,535 bytes) may put it;
// the Zip64 end record counts only where its locator leads to it. Bytes after
// the last record (writers that align the end records) are skipped. Where the
// directory is not at its stated offset but right in front of the end
// records, the archive has bytes in front that its offsets leave out (a
// marker, a stub): the records' local header offsets are moved by as much.
bool ReadCentralDirectory(const ArchiveFile& archive, const std::function<void(const CentralRecord&)>& visit);

// A window over the archive for reading records one after the other: one
// read serves the records that follow it closely.
class ReadWindow {
 public:
  ReadWindow(const ArchiveFile& archive, std::size_t span) : archive_(archive), span_(span) {}
  // The bytes [offset, offset + count), valid until the next call; nullptr
  // when the file ends before.
  const std::uint8_t* Get(std::uint64_t offset, std::size_t count);

 private:
  const ArchiveFile& archive_;
  std::size_t span_;
  std::vector<std::uint8_t> bytes_;
  std::uint64_t start_ = 0;
  std::size_t filled_ = 0;
};

// A local header, as far as the extractor compares it with its record.
struct LocalHeader {
  std::string rawName;
  std::string extra;
  std::uint16_t flags = 0;
  int method = 0;
  std::uint32_t crc = 0;         // 0 and meaningless as a rule when a descriptor follows
  std::uint64_t dataOffset = 0;  // the entry's data follow the header here
};

// Reads local headers through a window, so that the headers of small entries
// that lie close together cost one read between them. Cheapest in the order
// of their offsets.
class LocalHeaderReader {
 public:
  explicit LocalHeaderReader(const ArchiveFile& archive);
  // Nullopt when no local header is at `offset`.
  std::optional<LocalHeader> Read(std::uint64_t offset);
  // The CRC of the data descriptor at `offset` (right behind the data), with
  // or without its signature; `expected` tells the two forms apart when the
  // CRC equals the signature. Nullopt when no descriptor is there: the file
  // ends, or a header follows at once (writers that set the flag and wrote
  // none).
  std::optional<std::uint32_t> ReadDescriptorCrc(std::uint64_t offset, std::uint32_t expected);

 private:
  ReadWindow window_;
};

// Byte ranges [first, second) of the archive; true for each range that
// overlaps another one. Entries whose data overlap are how non-recursive zip
// bombs make a small archive unpack to a huge size.
std::vector<bool> FindOverlaps(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges);

}  // namespace qm::zip
