#include "platform/zip/zip_archive.h"

#include <algorithm>
#include <ctime>
#include <queue>
#include <unordered_map>

#include "platform/zip/zip_format.h"

namespace qm::zip {
namespace {

constexpr std::uint32_t kMax32 = 0xFFFFFFFF;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kDescriptorSignature = 0x08074b50;
// What some writers put in front of the first local header: a split
// archive's marker, and the one of an archive that was ready to be split but
// fit in one piece.
constexpr std::uint32_t kSplitSignature = 0x08074b50;
constexpr std::uint32_t kUnsplitSignature = 0x30304b50;
constexpr std::size_t kEndRecord = 22;
constexpr std::size_t kZip64EndRecord = 56;
constexpr std::size_t kZip64Locator = 20;
constexpr std::size_t kCentralRecord = 46;
constexpr std::size_t kLocalRecord = 30;
constexpr std::size_t kMaxComment = 65535;
// How much of the central directory is read at once.
constexpr std::size_t kDirectoryWindow = 1u << 20;
// How much is read from a local header on: enough for the headers of the
// small entries behind it.
constexpr std::size_t kHeaderWindow = 256u << 10;

// DOS times are local times. mktime() looks at the time-zone file on every
// call, so the offset from UTC is asked once per hour of the calendar and the
// rest is plain arithmetic.
class LocalTimes {
 public:
  std::optional<std::int64_t> Seconds(std::uint16_t dosDate, std::uint16_t dosTime) {
    const int year = 1980 + (dosDate >> 9);
    const int month = (dosDate >> 5) & 0x0F;
    const int day = dosDate & 0x1F;
    const int hour = dosTime >> 11;
    const int minute = (dosTime >> 5) & 0x3F;
    const int second = (dosTime & 0x1F) * 2;
    if (day == 0 || month == 0 || month > 12 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    const std::int64_t utc = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    const std::int64_t hours = utc / 3600;
    auto it = offsets_.find(hours);
    if (it == offsets_.end()) {
      std::tm t{};
      t.tm_year = year - 1900;
      t.tm_mon = month - 1;
      t.tm_mday = day;
      t.tm_hour = hour;
      t.tm_isdst = -1;
      const std::time_t local = std::mktime(&t);
      if (local == static_cast<std::time_t>(-1)) return std::nullopt;
      it = offsets_.emplace(hours, static_cast<std::int64_t>(local) - hours * 3600).first;
    }
    return utc + it->second;
  }

 private:
  // Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
  static std::int64_t DaysFromCivil(int y, int m, int d) {
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  }

  std::unordered_map<std::int64_t, std::int64_t> offsets_;
};

// Where the central directory is, as the end records say.
struct Directory {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t entries = 0;
  std::uint64_t shift = 0;  // bytes in front of the archive that its offsets leave out
  bool zip64 = false;
};

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

bool ReadSignature(const ArchiveFile& archive, std::uint64_t offset, std::uint32_t signature) {
  std::uint8_t bytes[4];
  return archive.ReadAt(offset, bytes, 4) && Le32(bytes) == signature;
}

// The directory an end record at `end` describes, when it holds together:
// the directory lies before the end records and begins with a record (or is
// empty). A Zip64 end record counts only where the locator in front of the
// end record leads to one; without it, values of all ones are plain values.
std::optional<Directory> DirectoryOf(const ArchiveFile& archive, const std::uint8_t* record,
                                     std::uint64_t end) {
  Directory d;
  d.entries = Le16(record + 10);
  d.size = Le32(record + 12);
  d.offset = Le32(record + 16);
  std::uint64_t recordsStart = end;
  std::uint8_t locator[kZip64Locator];
  if (end >= kZip64Locator && archive.ReadAt(end - kZip64Locator, locator, kZip64Locator) &&
      Le32(locator) == kZip64LocatorSignature) {
    const std::uint64_t at = Le64(locator + 8);
    std::uint8_t z[kZip64EndRecord];
    if (at <= end - kZip64Locator && end - kZip64Locator - at >= kZip64EndRecord &&
        archive.ReadAt(at, z, kZip64EndRecord) && Le32(z) == kZip64EndSignature) {
      d.entries = Le64(z + 32);
      d.size = Le64(z + 40);
      d.offset = Le64(z + 48);
      d.zip64 = true;
      recordsStart = at;
    }
  }
  if (d.size > recordsStart) return std::nullopt;
  if (d.size == 0) {
    if (d.entries != 0 || d.offset > recordsStart) return std::nullopt;
    return d;
  }
  if (d.size < kCentralRecord) return std::nullopt;
  if (d.offset <= recordsStart - d.size && ReadSignature(archive, d.offset, kCentralSignature)) return d;
  // Not where it says: right in front of the end records, with bytes in front
  // of the archive that the offsets leave out.
  const std::uint64_t moved = recordsStart - d.size;
  if (moved <= d.offset || !ReadSignature(archive, moved, kCentralSignature)) return std::nullopt;
  d.shift = moved - d.offset;
  d.offset = moved;
  return d;
}

// The end record is the last one in the file's tail that describes a
// directory that holds together: a comment may contain the signature too.
std::optional<Directory> FindDirectory(const ArchiveFile& archive) {
  if (archive.size() < kEndRecord) return std::nullopt;
  const std::uint64_t tailStart =
      archive.size() - std::min<std::uint64_t>(archive.size(), kEndRecord + kMaxComment);
  std::vector<std::uint8_t> tail(static_cast<std::size_t>(archive.size() - tailStart));
  if (!archive.ReadAt(tailStart, tail.data(), tail.size())) return std::nullopt;
  for (std::size_t at = tail.size() - kEndRecord + 1; at-- > 0;) {
    if (tail[at] != 'P' || Le32(&tail[at]) != kEndSignature) continue;
    if (auto directory = DirectoryOf(archive, &tail[at], tailStart + at)) return directory;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ArchiveFile> ArchiveFile::Open(const std::filesystem::path& path) {
  files::NativeFile file = files::OpenForReading(path);
  if (!file) return std::nullopt;
  const std::optional<std::uint64_t> size = file.Size();
  if (!size) return std::nullopt;
  return ArchiveFile(std::move(file), *size);
}

bool BeginsWithLocalHeader(const ArchiveFile& archive) {
  if (ReadSignature(archive, 0, kLocalSignature)) return true;
  return (ReadSignature(archive, 0, kSplitSignature) || ReadSignature(archive, 0, kUnsplitSignature)) &&
         ReadSignature(archive, 4, kLocalSignature);
}

bool ReadCentralDirectory(const ArchiveFile& archive,
                          const std::function<void(const CentralRecord&)>& visit) {
  const std::optional<Directory> directory = FindDirectory(archive);
  if (!directory) return false;
  ReadWindow window(archive, kDirectoryWindow);
  LocalTimes times;
  const std::uint64_t end = directory->offset + directory->size;
  std::uint64_t count = 0;
  // Past 65,535 entries the plain end record counts on from 0 again.
  auto counted = [&] {
    return directory->zip64 ? count == directory->entries : (count & 0xFFFF) == directory->entries;
  };
  for (std::uint64_t at = directory->offset; at < end; ++count) {
    const std::uint8_t* p = end - at < kCentralRecord ? nullptr : window.Get(at, kCentralRecord);
    if (p == nullptr || Le32(p) != kCentralSignature) {
      if (counted()) break;  // padding behind the last record
      return false;
    }
    const std::size_t nameLength = Le16(p + 28);
    const std::size_t extraLength = Le16(p + 30);
    const std::size_t length = kCentralRecord + nameLength + extraLength + Le16(p + 32);
    if (length > end - at || (p = window.Get(at, length)) == nullptr) return false;

    CentralRecord r;
    r.rawName = std::string_view(reinterpret_cast<const char*>(p + kCentralRecord), nameLength);
    r.extra = std::string_view(reinterpret_cast<const char*>(p + kCentralRecord + nameLength), extraLength);
    r.flags = Le16(p + 8);
    r.method = Le16(p + 10);
    r.crc = Le32(p + 16);
    const std::uint32_t compressed32 = Le32(p + 20);
    const std::uint32_t size32 = Le32(p + 24);
    const std::uint32_t offset32 = Le32(p + 42);
    r.compressedSize = compressed32;
    r.size = size32;
    r.localHeader = offset32;
    VisitExtraFields(r.extra, [&](std::uint16_t id, const std::uint8_t* field, std::size_t fieldLength) {
      if (id != kExtraZip64) return false;
      // The field holds the values whose 32-bit fields are all ones, in this
      // order, as far as it reaches.
      for (auto [value, marked] :
           {std::pair{&r.size, size32 == kMax32}, std::pair{&r.compressedSize, compressed32 == kMax32},
            std::pair{&r.localHeader, offset32 == kMax32}}) {
        if (!marked) continue;
        if (fieldLength < 8) break;
        *value = Le64(field);
        field += 8;
        fieldLength -= 8;
      }
      return true;
    });
    const unsigned host = p[5];
    r.localHeader = SaturatingAdd(r.localHeader, directory->shift);
    r.madeOnUnix = host == 3 || host == 19;  // Unix, OS X
    r.externalAttributes = Le32(p + 38);
    r.modified = times.Seconds(Le16(p + 14), Le16(p + 12));
    visit(r);
    at += length;
  }
  return counted();
}

const std::uint8_t* ReadWindow::Get(std::uint64_t offset, std::size_t count) {
  if (offset >= start_ && offset - start_ <= filled_ && count <= filled_ - (offset - start_)) {
    return bytes_.data() + (offset - start_);
  }
  if (offset > archive_.size() || count > archive_.size() - offset) return nullptr;
  const auto length =
      static_cast<std::size_t>(std::min<std::uint64_t>(std::max(count, span_), archive_.size() - offset));
  if (bytes_.size() < length) bytes_.resize(length);
  filled_ = 0;
  if (!archive_.ReadAt(offset, bytes_.data(), length)) return nullptr;
  start_ = offset;
  filled_ = length;
  return bytes_.data();
}

LocalHeaderReader::LocalHeaderReader(const ArchiveFile& archive) : window_(archive, kHeaderWindow) {}

std::optional<LocalHeader> LocalHeaderReader::Read(std::uint64_t offset) {
  const std::uint8_t* p = window_.Get(offset, kLocalRecord);
  if (p == nullptr || Le32(p) != kLocalSignature) return std::nullopt;
  const std::size_t nameLength = Le16(p + 26);
  const std::size_t extraLength = Le16(p + 28);
  LocalHeader h;
  h.flags = Le16(p + 6);
  h.method = Le16(p + 8);
  h.crc = Le32(p + 14);
  if ((p = window_.Get(offset, kLocalRecord + nameLength + extraLength)) == nullptr) return std::nullopt;
  h.rawName.assign(reinterpret_cast<const char*>(p + kLocalRecord), nameLength);
  h.extra.assign(reinterpret_cast<const char*>(p + kLocalRecord + nameLength), extraLength);
  h.dataOffset = offset + kLocalRecord + nameLength + extraLength;
  return h;
}

std::optional<std::uint32_t> LocalHeaderReader::ReadDescriptorCrc(std::uint64_t offset,
                                                                  std::uint32_t expected) {
  const std::uint8_t* p = window_.Get(offset, 8);
  if (p == nullptr) return std::nullopt;
  const std::uint32_t first = Le32(p);
  if (first == kLocalSignature || first == kCentralSignature || first == kEndSignature) return std::nullopt;
  if (first != kDescriptorSignature) return first;
  const std::uint32_t second = Le32(p + 4);
  // The signature, or a CRC that happens to equal it.
  return second == expected || first != expected ? second : first;
}

std::vector<bool> FindOverlaps(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
  std::vector<std::size_t> order(ranges.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ranges[a] < ranges[b]; });
  std::vector<bool> overlapping(ranges.size());
  // Ranges not yet found overlapping that may still reach the next one, by
  // their ends; those found overlapping need only their furthest end.
  using Open = std::pair<std::uint64_t, std::size_t>;
  std::priority_queue<Open, std::vector<Open>, std::greater<>> open;
  std::uint64_t overlappingEnd = 0;
  for (const std::size_t i : order) {
    const auto [start, end] = ranges[i];
    while (!open.empty() && open.top().first <= start) open.pop();
    if (!open.empty() || start < overlappingEnd) {
      overlapping[i] = true;
      for (; !open.empty(); open.pop()) {
        overlapping[open.top().second] = true;
        overlappingEnd = std::max(overlappingEnd, open.top().first);
      }
      overlappingEnd = std::max(overlappingEnd, end);
    } else {
      open.emplace(end, i);
    }
  }
  return overlapping;
}

}  // namespace qm::zip
