/*
 * Builds ZIP archives byte by byte for tests, so that each header field can be set or made wrong
 * on purpose. BuildZip walks the items in order and writes each local header, data and optional
 * descriptor straight into the archive, while collecting the matching central directory records in
 * a second string. It then appends that directory, any padding, the Zip64 end records if any item
 * asked for them, and the classic end record. The ZipFile, ZipFolder, ZipLink and With… helpers
 * only fill the structs BuildZip reads. Deflate, Crc32 and UnicodePathExtra wrap zlib, and
 * NoiseBytes and TextBytes give repeatable content for a given seed.
 */
#include "tests/support/zip_builder.h"

#include <zlib.h>

#include <ctime>
#include <stdexcept>

namespace qm::test {
namespace {

// Little-endian, as ZIP requires: Put32(out, 0x12345678) appends the bytes 78 56 34 12.
void Put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Put32(std::string& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
void Put64(std::string& out, std::uint64_t v) {
  Put32(out, static_cast<std::uint32_t>(v));
  Put32(out, static_cast<std::uint32_t>(v >> 32));
}

constexpr std::uint32_t kMax32 = 0xFFFFFFFF;
// Packed DOS fields with two-second resolution: 7<<11 | 8<<5 | 10/2 gives 14336 + 256 + 5 = 14597.
constexpr std::uint32_t kDosTime = (kZipHour << 11) | (kZipMinute << 5) | (kZipSecond / 2);
// The year counts from 1980: 44<<9 | 5<<5 | 6 gives 22528 + 160 + 6 = 22694.
constexpr std::uint32_t kDosDate = ((kZipYear - 1980) << 9) | (kZipMonth << 5) | kZipDay;

}  // namespace

std::int64_t ZipTimeStamp() {
  std::tm t{};
  t.tm_year = kZipYear - 1900;
  t.tm_mon = kZipMonth - 1;
  t.tm_mday = kZipDay;
  t.tm_hour = kZipHour;
  t.tm_min = kZipMinute;
  t.tm_sec = kZipSecond;
  // A value of -1 lets mktime decide whether daylight saving applies, so the result matches a
  // local-time reading of the DOS stamp.
  t.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&t));
}

ZipItem ZipFile(std::string name, std::string data, bool deflate) {
  ZipItem item;
  item.name = std::move(name);
  item.data = std::move(data);
  item.deflate = deflate;
  // The octal Unix mode sits in the upper 16 bits; the lower DOS half stays 0.
  item.external = 0100644u << 16;
  return item;
}

ZipItem ZipFolder(std::string name) {
  ZipItem item;
  item.name = std::move(name);
  item.deflate = false;
  // Directory mode in the upper half, plus the DOS directory bit 0x10 in the lower half.
  item.external = (040755u << 16) | 0x10;
  return item;
}

ZipItem ZipLink(std::string name, std::string target) {
  ZipItem item;
  item.name = std::move(name);
  item.data = std::move(target);
  item.deflate = false;
  item.external = 0120777u << 16;
  return item;
}

ZipOptions WithComment(std::string comment) {
  ZipOptions options;
  options.comment = std::move(comment);
  return options;
}

ZipOptions WithLayout(std::string prefix, bool prefixCounted, std::string directoryPadding,
                      std::string endPadding) {
  ZipOptions options;
  options.prefix = std::move(prefix);
  options.prefixCounted = prefixCounted;
  options.directoryPadding = std::move(directoryPadding);
  options.endPadding = std::move(endPadding);
  return options;
}

std::string UnicodePathExtra(const std::string& rawName, const std::string& utf8Name) {
  std::string extra;
  Put16(extra, 0x7075);
  // The data length covers a 1-byte version, a 4-byte CRC of the raw name and the UTF-8 name: a
  // 2-byte name gives 7.
  Put16(extra, static_cast<std::uint32_t>(5 + utf8Name.size()));
  extra.push_back(1);
  Put32(extra, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(rawName.data()),
                                                static_cast<uInt>(rawName.size()))));
  extra += utf8Name;
  return extra;
}

std::uint32_t Crc32(const std::string& data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string Deflate(const std::string& data) {
  z_stream s{};
  // Negative window bits select raw deflate with no zlib header or trailer.
  if (deflateInit2(&s, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflate");
  // deflateBound sizes the buffer for the worst case, so a single Z_FINISH call can finish the
  // stream.
  std::string out(deflateBound(&s, static_cast<uLong>(data.size())), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  // The stream is ended before the result is checked, so its memory is released on the throwing
  // path too.
  deflateEnd(&s);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

std::string NoiseBytes(std::size_t count, std::uint32_t seed) {
  std::string out(count, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  for (char& c : out) {
    // Xorshift steps; each output byte is taken from bits 24 to 31 of the state, so a seed always
    // gives the same bytes.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

std::string TextBytes(std::size_t count, std::uint32_t seed) {
  static const char* const kWords[] = {"lorem", "ipsum",   "dolor",  "sit",     "amet",
                                       "quill", "mere",    "zip",    "archive", "folder",
                                       "entry", "deflate", "stored", "name",    "byte"};
  std::string out;
  out.reserve(count + 16);
  std::uint32_t x = seed * 2654435761u + 1;
  while (out.size() < count) {
    x = x * 1103515245u + 12345u;
    // Bits from 16 upward choose one of the 15 words, and bit 8 picks a space or a newline.
    out += kWords[(x >> 16) % (sizeof kWords / sizeof *kWords)];
    out += (x & 0x100) != 0 ? ' ' : '\n';
  }
  // The last word may overshoot `count` and is cut to the exact length.
  out.resize(count);
  return out;
}

std::string BuildZip(const std::vector<ZipItem>& items, const ZipOptions& options) {
  std::string archive = options.prefix;
  // Offsets as the archive states them.
  const std::uint64_t base = options.prefixCounted ? 0 : options.prefix.size();
  std::string central;
  bool anyZip64 = false;
  std::vector<std::uint64_t> offsets;
  for (const ZipItem& item : items) {
    const bool raw = item.method.has_value();
    // An overridden method keeps the data exactly as given; only deflated items are compressed.
    const std::string stored = raw || !item.deflate ? item.data : Deflate(item.data);
    const std::uint16_t method = raw ? *item.method : (item.deflate ? 8 : 0);
    // The CRC is taken over the uncompressed data unless the item supplies its own.
    const std::uint32_t crc = item.crc.value_or(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(item.data.data()), static_cast<uInt>(item.data.size()))));
    const std::uint64_t size = item.size.value_or(item.data.size());
    const std::uint64_t compressed = stored.size();
    // at() throws unless the index names an earlier item, since only those offsets are recorded
    // yet.
    const std::uint64_t offset = item.sharesDataOf ? offsets.at(*item.sharesDataOf) : archive.size() - base;
    offsets.push_back(offset);
    const std::uint16_t flags = static_cast<std::uint16_t>(item.flags | (item.descriptor ? 0x0008 : 0));
    const std::string& localName = item.localName ? *item.localName : item.name;
    // Version needed to extract: 4.5 for Zip64 entries, 2.0 otherwise.
    const std::uint16_t needed = item.zip64 ? 45 : 20;
    anyZip64 = anyZip64 || item.zip64;

    std::string localExtra = item.localExtra.value_or(item.extra);
    std::string centralExtra = item.extra;
    // The local extra carries only the two sizes (16 bytes), while the central one also carries
    // the offset (24 bytes).
    if (item.zip64) {
      std::string z;
      Put16(z, 0x0001);
      Put16(z, 16);
      Put64(z, size);
      Put64(z, compressed);
      localExtra += z;
      std::string c;
      Put16(c, 0x0001);
      Put16(c, 24);
      Put64(c, size);
      Put64(c, compressed);
      Put64(c, offset);
      centralExtra += c;
    }

    // Shared items point at another item's header, so they write no local header or data of their
    // own.
    if (!item.sharesDataOf) {
      Put32(archive, 0x04034b50);
      Put16(archive, needed);
      Put16(archive, flags);
      Put16(archive, method);
      Put16(archive, kDosTime);
      Put16(archive, kDosDate);
      Put32(archive, item.localCrc.value_or(item.descriptor ? 0 : crc));
      // With a descriptor the sizes are zeros; with Zip64 the all-ones marker sends readers to the
      // extra field.
      Put32(archive, item.descriptor ? 0 : item.zip64 ? kMax32 : static_cast<std::uint32_t>(compressed));
      Put32(archive, item.descriptor ? 0 : item.zip64 ? kMax32 : static_cast<std::uint32_t>(size));
      Put16(archive, static_cast<std::uint32_t>(localName.size()));
      Put16(archive, static_cast<std::uint32_t>(localExtra.size()));
      archive += localName;
      archive += localExtra;
      archive += stored;
      if (item.descriptor) {
        if (item.descriptorSignature) Put32(archive, 0x08074b50);
        Put32(archive, item.descriptorCrc.value_or(crc));
        // Zip64 descriptors carry 8-byte sizes, the others 4-byte ones.
        if (item.zip64) {
          Put64(archive, compressed);
          Put64(archive, size);
        } else {
          Put32(archive, static_cast<std::uint32_t>(compressed));
          Put32(archive, static_cast<std::uint32_t>(size));
        }
      }
      archive += item.padding;
    }

    // Every item gets a central record, shared ones included, so the directory counts items.size()
    // records.
    Put32(central, 0x02014b50);
    Put16(central, item.madeBy);
    Put16(central, needed);
    Put16(central, flags);
    Put16(central, method);
    Put16(central, kDosTime);
    Put16(central, kDosDate);
    Put32(central, crc);
    Put32(central, item.zip64 ? kMax32 : static_cast<std::uint32_t>(compressed));
    Put32(central, item.zip64 ? kMax32 : static_cast<std::uint32_t>(size));
    Put16(central, static_cast<std::uint32_t>(item.name.size()));
    Put16(central, static_cast<std::uint32_t>(centralExtra.size()));
    Put16(central, 0);  // comment
    Put16(central, 0);  // disk
    Put16(central, 0);  // internal attributes
    Put32(central, item.external);
    Put32(central, item.zip64 ? kMax32 : static_cast<std::uint32_t>(offset));
    central += item.name;
    central += centralExtra;
  }
  // Taken before directoryPadding is added, so the padding counts toward the directory's size but
  // not its start.
  const std::uint64_t centralOffset = archive.size() - base;
  central += options.directoryPadding;
  archive += central;
  archive += options.endPadding;
  if (anyZip64) {
    const std::uint64_t zip64End = archive.size() - base;
    Put32(archive, 0x06064b50);
    // The record size excludes its first 12 bytes: 2+2+4+4+8+8+8+8 = 44.
    Put64(archive, 44);
    Put16(archive, 0x031E);
    Put16(archive, 45);
    Put32(archive, 0);
    Put32(archive, 0);
    Put64(archive, items.size());
    Put64(archive, items.size());
    Put64(archive, central.size());
    Put64(archive, centralOffset);
    // Locator: disk 0, the Zip64 end record's offset, and a total of 1 disk.
    Put32(archive, 0x07064b50);
    Put32(archive, 0);
    Put64(archive, zip64End);
    Put32(archive, 1);
  }
  Put32(archive, 0x06054b50);
  Put16(archive, 0);
  Put16(archive, 0);
  // When any item is Zip64 the counts, size and offset are saturated, so readers take them from
  // the Zip64 record.
  Put16(archive, anyZip64 ? 0xFFFF : static_cast<std::uint32_t>(items.size()));
  Put16(archive, anyZip64 ? 0xFFFF : static_cast<std::uint32_t>(items.size()));
  Put32(archive, anyZip64 ? kMax32 : static_cast<std::uint32_t>(central.size()));
  Put32(archive, anyZip64 ? kMax32 : static_cast<std::uint32_t>(centralOffset));
  Put16(archive, static_cast<std::uint32_t>(options.comment.size()));
  archive += options.comment;
  return archive;
}

}  // namespace qm::test
