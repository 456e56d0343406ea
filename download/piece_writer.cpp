#include "download/piece_writer.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace qm {
namespace {

// Bytes gather per connection and reach the file in writes of up to this
// size: a few system calls a megabyte, whatever the network hands over at
// a time. A block this large that arrives with nothing gathered is written
// as it is.
constexpr std::size_t kWriteBuffer = std::size_t{1} << 20;
// Each connection's written run is handed to the disk in steps of this size
// while the download goes on.
constexpr std::int64_t kWriteBackStep = std::int64_t{16} << 20;
// Blocks of zeros are not written into a file that already reads as zeros
// there: a file of zeros then costs no disk and no writing.
constexpr std::size_t kZeroBlock = 64 << 10;
// How often the free space is looked at while a file of unknown length grows.
constexpr std::int64_t kSpaceCheckInterval = std::int64_t{64} << 20;

bool AllZero(const std::uint8_t* data, std::size_t size) {
  static const std::array<std::uint8_t, kZeroBlock> kZeros{};
  return std::memcmp(data, kZeros.data(), size) == 0;
}

}  // namespace

PieceWriter::PieceWriter(PartialFile& file, int slots, std::int64_t margin)
    : file_(file), buffers_(static_cast<std::size_t>(std::max(slots, 1))), margin_(margin) {}

bool PieceWriter::RoomFor(std::int64_t bytes) const {
  const std::optional<std::uint64_t> free = file_.FreeSpace();
  if (!free) return true;
  return static_cast<std::int64_t>(std::min<std::uint64_t>(*free, INT64_MAX / 2)) -
             std::max<std::int64_t>(bytes, 0) >=
         margin_;
}

bool PieceWriter::Keep(int slot, std::int64_t at, const std::uint8_t* data, std::size_t size) {
  if (size == 0) return true;
  Buffer& b = buffers_[static_cast<std::size_t>(slot)];
  if (!b.bytes.empty() &&
      (b.at + static_cast<std::int64_t>(b.bytes.size()) != at || b.bytes.size() + size > kWriteBuffer)) {
    if (!Flush(slot)) return false;
  }
  if (b.bytes.empty() && size >= kWriteBuffer) {
    if (!Write(static_cast<std::uint64_t>(at), data, size)) {
      fault_ = Fault::kWriteFailed;
      return false;
    }
    Written(b, at, size);
  } else {
    if (b.bytes.empty()) {
      b.bytes.reserve(kWriteBuffer);
      b.at = at;
    }
    b.bytes.insert(b.bytes.end(), data, data + size);
  }
  sinceSpaceCheck_ += static_cast<std::int64_t>(size);
  if (sinceSpaceCheck_ >= kSpaceCheckInterval) {
    sinceSpaceCheck_ = 0;
    // A length known ahead was checked then; a file of unknown length is
    // watched as it grows.
    if (!presized_ && !RoomFor(0)) {
      fault_ = Fault::kNoRoom;
      return false;
    }
  }
  return true;
}

bool PieceWriter::Write(std::uint64_t at, const std::uint8_t* data, std::size_t size) {
  if (!presized_) return file_.WriteAt(at, data, size);
  // Runs of blocks that hold something are written; zeros are there already.
  std::size_t i = 0;
  while (i < size) {
    std::size_t block = std::min(kZeroBlock, size - i);
    if (AllZero(data + i, block)) {
      i += block;
      continue;
    }
    std::size_t end = i + block;
    while (end < size) {
      block = std::min(kZeroBlock, size - end);
      if (AllZero(data + end, block)) break;
      end += block;
    }
    if (!file_.WriteAt(at + i, data + i, end - i)) return false;
    i = end;
  }
  return true;
}

void PieceWriter::Written(Buffer& b, std::int64_t at, std::size_t size) {
  if (at != b.writtenEnd) {
    if (b.writtenEnd > b.written) {
      file_.StartWriteBack(static_cast<std::uint64_t>(b.written),
                           static_cast<std::uint64_t>(b.writtenEnd - b.written));
    }
    b.written = at;
  }
  b.writtenEnd = at + static_cast<std::int64_t>(size);
  if (b.writtenEnd - b.written >= kWriteBackStep) {
    file_.StartWriteBack(static_cast<std::uint64_t>(b.written),
                         static_cast<std::uint64_t>(b.writtenEnd - b.written));
    b.written = b.writtenEnd;
  }
}

bool PieceWriter::Flush(int slot) {
  Buffer& b = buffers_[static_cast<std::size_t>(slot)];
  if (b.bytes.empty()) return true;
  const bool ok = Write(static_cast<std::uint64_t>(b.at), b.bytes.data(), b.bytes.size());
  if (ok) Written(b, b.at, b.bytes.size());
  b.bytes.clear();
  if (!ok) fault_ = Fault::kWriteFailed;
  return ok;
}

bool PieceWriter::FlushAll() {
  bool ok = true;
  for (std::size_t i = 0; i < buffers_.size(); ++i) ok = Flush(static_cast<int>(i)) && ok;
  return ok;
}

void PieceWriter::DropAll() {
  for (Buffer& b : buffers_) b.bytes.clear();
}

}  // namespace qm
