#include "platform/zip/zip_archive.h"

#include <minizip/unzip.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "platform/zip/zip_format.h"

namespace qm::zip {
namespace {

// ---------------------------------------------------------------------------
// minizip over the mapped archive.

struct MemoryStream {
  const std::uint8_t* data;
  std::uint64_t size;
  std::uint64_t position = 0;
};

voidpf ZCALLBACK OpenMemory(voidpf opaque, const void* /*name*/, int mode) {
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
  const auto* mapping = static_cast<const files::ReadMapping*>(opaque);
  return new (std::nothrow) MemoryStream{mapping->data(), mapping->size()};
}

uLong ZCALLBACK ReadMemory(voidpf /*opaque*/, voidpf stream, void* buffer, uLong size) {
  auto* s = static_cast<MemoryStream*>(stream);
  if (s->position >= s->size) return 0;
  const std::uint64_t n = std::min<std::uint64_t>(size, s->size - s->position);
  std::memcpy(buffer, s->data + s->position, n);
  s->position += n;
  return static_cast<uLong>(n);
}

uLong ZCALLBACK WriteMemory(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK TellMemory(voidpf /*opaque*/, voidpf stream) {
  return static_cast<MemoryStream*>(stream)->position;
}

long ZCALLBACK SeekMemory(voidpf /*opaque*/, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<MemoryStream*>(stream);
  std::uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      base = 0;
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      base = s->position;
      break;
    case ZLIB_FILEFUNC_SEEK_END:
      base = s->size;
      break;
    default:
      return -1;
  }
  // minizip steps back by passing a negative offset in the unsigned type, as
  // fseek would take it; the sum wraps around to the intended position.
  const std::uint64_t target = base + offset;
  if (target > s->size) return -1;
  s->position = target;
  return 0;
}

int ZCALLBACK CloseMemory(voidpf /*opaque*/, voidpf stream) {
  delete static_cast<MemoryStream*>(stream);
  return 0;
}

int ZCALLBACK ErrorMemory(voidpf, voidpf) { return 0; }

struct UnzCloser {
  void operator()(void* file) const { unzClose(static_cast<unzFile>(file)); }
};
using UnzHandle = std::unique_ptr<void, UnzCloser>;

UnzHandle OpenArchive(const files::ReadMapping& mapping) {
  zlib_filefunc64_def io{};
  io.zopen64_file = OpenMemory;
  io.zread_file = ReadMemory;
  io.zwrite_file = WriteMemory;
  io.ztell64_file = TellMemory;
  io.zseek64_file = SeekMemory;
  io.zclose_file = CloseMemory;
  io.zerror_file = ErrorMemory;
  io.opaque = const_cast<files::ReadMapping*>(&mapping);
  return UnzHandle(unzOpen2_64("archive", &io));
}

// ---------------------------------------------------------------------------
// Fields minizip does not give.

// DOS times are local times. mktime() looks at the time-zone file on every
// call, so the offset from UTC is asked once per hour of the calendar and the
// rest is plain arithmetic.
class LocalTimes {
 public:
  std::optional<std::int64_t> Seconds(const tm_unz& d) {
    if (d.tm_mday == 0 || d.tm_mday > 31 || d.tm_mon > 11 || d.tm_hour > 23 || d.tm_min > 59 ||
        d.tm_sec > 59) {
      return std::nullopt;
    }
    const std::int64_t utc = DaysFromCivil(static_cast<int>(d.tm_year), static_cast<int>(d.tm_mon) + 1,
                                           static_cast<int>(d.tm_mday)) *
                                 86400 +
                             d.tm_hour * 3600 + d.tm_min * 60 + d.tm_sec;
    const std::int64_t hour = utc / 3600;
    auto it = offsets_.find(hour);
    if (it == offsets_.end()) {
      std::tm t{};
      t.tm_year = static_cast<int>(d.tm_year) - 1900;
      t.tm_mon = static_cast<int>(d.tm_mon);
      t.tm_mday = static_cast<int>(d.tm_mday);
      t.tm_hour = static_cast<int>(d.tm_hour);
      t.tm_isdst = -1;
      const std::time_t local = std::mktime(&t);
      if (local == static_cast<std::time_t>(-1)) return std::nullopt;
      it = offsets_.emplace(hour, static_cast<std::int64_t>(local) - hour * 3600).first;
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

constexpr std::uint32_t kMax32 = 0xFFFFFFFF;

struct Placement {
  std::uint64_t size = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t localHeader = 0;
};

// The sizes and the local header's offset from the central directory record
// at `record`, with their Zip64 forms. minizip 1.1 as Debian ships it misses
// the Zip64 extra field on 64-bit systems (it compares the 32-bit fields with
// (unsigned long)-1), so these few fields are read here.
std::optional<Placement> ReadPlacement(const files::ReadMapping& archive, std::uint64_t record,
                                       std::string_view extra, std::size_t nameLength) {
  if (record > archive.size() || archive.size() - record < 46) return std::nullopt;
  const std::uint8_t* p = archive.data() + record;
  if (Le32(p) != 0x02014b50 || Le16(p + 28) != nameLength) return std::nullopt;
  Placement place{Le32(p + 24), Le32(p + 20), Le32(p + 42)};
  if (place.size != kMax32 && place.compressedSize != kMax32 && place.localHeader != kMax32) return place;
  bool whole = false;
  VisitExtraFields(extra, [&](std::uint16_t id, const std::uint8_t* field, std::size_t fieldLeft) {
    if (id != 0x0001) return false;
    for (std::uint64_t* value : {&place.size, &place.compressedSize, &place.localHeader}) {
      if (*value != kMax32) continue;
      if (fieldLeft < 8) return true;
      *value = static_cast<std::uint64_t>(Le32(field)) | static_cast<std::uint64_t>(Le32(field + 4)) << 32;
      field += 8;
      fieldLeft -= 8;
    }
    whole = true;
    return true;
  });
  if (!whole) return std::nullopt;
  return place;
}

}  // namespace

bool BeginsWithLocalHeader(const files::ReadMapping& archive) {
  static constexpr std::uint8_t kLocalHeader[4] = {'P', 'K', 3, 4};
  return archive.size() >= 4 && std::memcmp(archive.data(), kLocalHeader, 4) == 0;
}

bool ReadCentralDirectory(const files::ReadMapping& archive,
                          const std::function<void(const CentralRecord&)>& visit) {
  const UnzHandle handle = OpenArchive(archive);
  if (!handle) return false;
  auto* uf = static_cast<unzFile>(handle.get());
  LocalTimes times;
  std::vector<char> name(65536);
  std::vector<char> extra(65536);
  int err = unzGoToFirstFile(uf);
  while (err == UNZ_OK) {
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(uf, &info, name.data(), static_cast<uLong>(name.size()), extra.data(),
                                static_cast<uLong>(extra.size()), nullptr, 0) != UNZ_OK) {
      return false;
    }
    CentralRecord r;
    r.rawName = std::string_view(name.data(), std::min<std::size_t>(info.size_filename, name.size()));
    r.extra = std::string_view(extra.data(), std::min<std::size_t>(info.size_file_extra, extra.size()));
    const std::optional<Placement> place =
        ReadPlacement(archive, unzGetOffset64(uf), r.extra, r.rawName.size());
    if (!place) return false;
    r.flags = static_cast<std::uint16_t>(info.flag);
    r.method = static_cast<int>(info.compression_method);
    r.crc = static_cast<std::uint32_t>(info.crc);
    r.compressedSize = place->compressedSize;
    r.size = place->size;
    r.localHeader = place->localHeader;
    const unsigned host = (info.version >> 8) & 0xFF;
    r.madeOnUnix = host == 3 || host == 19;  // Unix, OS X
    r.externalAttributes = static_cast<std::uint32_t>(info.external_fa);
    r.modified = times.Seconds(info.tmu_date);
    visit(r);
    err = unzGoToNextFile(uf);
  }
  return err == UNZ_END_OF_LIST_OF_FILE;
}

std::optional<std::uint64_t> FindData(const files::ReadMapping& archive, const CentralRecord& record) {
  if (record.localHeader > archive.size() || archive.size() - record.localHeader < 30) return std::nullopt;
  const std::uint8_t* p = archive.data() + record.localHeader;
  if (Le32(p) != 0x04034b50 || Le16(p + 8) != record.method || Le16(p + 26) != record.rawName.size()) {
    return std::nullopt;
  }
  const std::uint64_t offset = record.localHeader + 30 + Le16(p + 26) + Le16(p + 28);
  if (offset > archive.size() || record.compressedSize > archive.size() - offset) return std::nullopt;
  return offset;
}

}  // namespace qm::zip
