// PPMd entries through libarchive's streaming ZIP reader. It reads only what
// MakePullDecoder hands it: a local header of our making (no name of the
// archive's, sizes and CRC of the record) and the entry's data.
#include <archive.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/zip/zip_format.h"
#include "platform/zip/zip_methods.h"

namespace qm::zip {
namespace {

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveFree>;

// Pieces of the entry's data handed to libarchive.
constexpr std::size_t kPiece = 256u << 10;
constexpr std::uint32_t kMax32 = 0xFFFFFFFF;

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

// A local header for the entry alone: no descriptor, the sizes in a Zip64
// field when they need one.
std::string LocalHeaderFor(int method, std::uint64_t compressedSize, std::uint64_t size, std::uint32_t crc) {
  const bool zip64 = compressedSize >= kMax32 || size >= kMax32;
  std::string h;
  Put32(h, 0x04034b50);
  Put16(h, 63);  // the version PPMd needs
  Put16(h, 0);   // flags
  Put16(h, static_cast<std::uint32_t>(method));
  Put16(h, 0);             // time
  Put16(h, (1 << 5) | 1);  // 1980-01-01
  Put32(h, crc);
  Put32(h, zip64 ? kMax32 : static_cast<std::uint32_t>(compressedSize));
  Put32(h, zip64 ? kMax32 : static_cast<std::uint32_t>(size));
  Put16(h, 1);  // the name "e"
  Put16(h, zip64 ? 20 : 0);
  h += 'e';
  if (zip64) {
    Put16(h, 0x0001);
    Put16(h, 16);
    Put64(h, size);
    Put64(h, compressedSize);
  }
  return h;
}

class PpmdDecoder final : public PullDecoder {
 public:
  PpmdDecoder(const ArchiveFile& archive, std::uint64_t dataOffset, std::uint64_t compressedSize,
              std::uint64_t size, std::uint32_t crc)
      : archive_(archive),
        dataOffset_(dataOffset),
        compressedSize_(compressedSize),
        header_(LocalHeaderFor(kMethodPpmd, compressedSize, size, crc)),
        reader_(archive_read_new()) {}
  bool ok() const { return reader_ != nullptr; }

  DecodeStatus Read(std::uint8_t*& out, std::size_t& outLeft) override {
    if (!started_) {
      started_ = true;
      failed_ = Start();
    }
    if (failed_ != DecodeStatus::kMore) return failed_;
    const la_ssize_t n = archive_read_data(reader_.get(), out, std::min<std::size_t>(outLeft, 1u << 30));
    if (n < 0) return failed_ = DecodeStatus::kDamaged;
    if (n == 0) return DecodeStatus::kEnd;
    out += n;
    outLeft -= static_cast<std::size_t>(n);
    return DecodeStatus::kMore;
  }

 private:
  DecodeStatus Start() {
    // The stream's first two bytes say how much memory its model takes:
    // beyond what a decoder may take, it is refused before libarchive
    // allocates it.
    std::array<std::uint8_t, 2> properties{};
    if (compressedSize_ < properties.size() || !archive_.ReadAt(dataOffset_, properties.data(), 2)) {
      return DecodeStatus::kDamaged;
    }
    const std::uint64_t megabytes = ((Le16(properties.data()) >> 4) & 0xFF) + 1u;
    if ((megabytes << 20) > kDecoderMemory) return DecodeStatus::kUnsupported;
    archive* a = reader_.get();
    if (archive_read_support_format_zip_streamable(a) != ARCHIVE_OK ||
        archive_read_open(a, this, nullptr, &PpmdDecoder::Supply, nullptr) != ARCHIVE_OK) {
      return DecodeStatus::kDamaged;
    }
    archive_entry* entry = nullptr;
    return archive_read_next_header(a, &entry) == ARCHIVE_OK ? DecodeStatus::kMore : DecodeStatus::kDamaged;
  }

  // libarchive's read callback: the header, then the data in pieces; 0 at
  // the end, -1 when the archive cannot be read.
  static la_ssize_t Supply(archive* a, void* self, const void** buffer) {
    auto* d = static_cast<PpmdDecoder*>(self);
    if (!d->headerSent_) {
      d->headerSent_ = true;
      *buffer = d->header_.data();
      return static_cast<la_ssize_t>(d->header_.size());
    }
    const std::uint64_t left = d->compressedSize_ - d->read_;
    if (left == 0) return 0;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece));
    if (d->piece_.size() < n) d->piece_.resize(n);
    if (!d->archive_.ReadAt(d->dataOffset_ + d->read_, d->piece_.data(), n)) {
      archive_set_error(a, EIO, "the entry's data cannot be read");
      return -1;
    }
    d->read_ += n;
    *buffer = d->piece_.data();
    return static_cast<la_ssize_t>(n);
  }

  const ArchiveFile& archive_;
  std::uint64_t dataOffset_;
  std::uint64_t compressedSize_;
  std::string header_;
  ArchiveReader reader_;
  std::vector<std::uint8_t> piece_;
  std::uint64_t read_ = 0;
  bool headerSent_ = false;
  bool started_ = false;
  DecodeStatus failed_ = DecodeStatus::kMore;
};

}  // namespace

std::unique_ptr<PullDecoder> MakePullDecoder(int method, const ArchiveFile& archive, std::uint64_t dataOffset,
                                             std::uint64_t compressedSize, std::uint64_t size,
                                             std::uint32_t crc) {
  if (method != kMethodPpmd) return nullptr;
  auto d = std::make_unique<PpmdDecoder>(archive, dataOffset, compressedSize, size, crc);
  if (!d->ok()) return nullptr;
  return d;
}

}  // namespace qm::zip
