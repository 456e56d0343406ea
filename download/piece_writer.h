// The bytes of a download on their way into its partial file: each
// connection gathers what it receives and writes it in large blocks at its
// place; blocks of zeros are not written into a file that already reads as
// zeros there; the free space is watched so that a download never fills the
// disk; what was written is handed to the disk as the download goes, so
// that the flush before the file takes its name is short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/files/partial_file.h"

namespace qm {

class PieceWriter {
 public:
  enum class Fault { kNone, kNoRoom, kWriteFailed };

  // `slots` buffers, one per connection; `margin` bytes stay free on the disk.
  PieceWriter(PartialFile& file, int slots, std::int64_t margin);

  // The file was given its length: what was never written reads as zeros.
  void SetPresized(bool presized) { presized_ = presized; }
  bool Presized() const { return presized_; }

  // Takes `size` bytes for the file at `at` through the buffer of `slot`.
  // False when they cannot be kept (Fault() says why).
  bool Keep(int slot, std::int64_t at, const std::uint8_t* data, std::size_t size);
  // Writes what `slot` holds.
  bool Flush(int slot);
  bool FlushAll();
  // Forgets what `slot` holds (bytes of a version that was given up).
  void Drop(int slot) { buffers_[static_cast<std::size_t>(slot)].bytes.clear(); }
  void DropAll();

  // `bytes` more can be written without going below the margin (true when
  // the free space cannot be told: the writes will tell).
  bool RoomFor(std::int64_t bytes) const;
  Fault LastFault() const { return fault_; }

 private:
  struct Buffer {
    std::vector<std::uint8_t> bytes;
    std::int64_t at = 0;
    // Written since its write-back was last started: [written, writtenEnd).
    std::int64_t written = 0;
    std::int64_t writtenEnd = 0;
  };
  bool Write(std::uint64_t at, const std::uint8_t* data, std::size_t size);
  // `slot` wrote [at, at + size): its run goes to the disk once long enough,
  // or when the slot goes on elsewhere.
  void Written(Buffer& b, std::int64_t at, std::size_t size);

  PartialFile& file_;
  std::vector<Buffer> buffers_;
  std::int64_t margin_;
  bool presized_ = false;
  std::int64_t sinceSpaceCheck_ = 0;
  Fault fault_ = Fault::kNone;
};

}  // namespace qm
