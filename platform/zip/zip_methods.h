// The compression methods the ZIP component unpacks, as streaming decoders
// over Debian's own libraries: stored, deflate (ISA-L, or zlib where ISA-L is
// missing), bzip2 (libbz2), LZMA
// and xz (liblzma), Zstandard (libzstd), PPMd (libarchive). Each keeps its
// memory within kDecoderMemory whatever the entry's size. Internal to
// platform/zip/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/zip/zip_archive.h"

namespace qm::zip {

// What a decoder may allocate for one entry: the dictionaries of xz -9 and
// 7-Zip's strongest LZMA (64 MiB) and Zstandard's windows up to level 21
// fit, and two at once, beside the extractor's buffers, stay below the
// component's bound of 256 MiB of resident memory. An entry that needs more
// is refused as a method we cannot unpack.
inline constexpr std::uint64_t kDecoderMemory = 80u << 20;

enum class DecodeStatus {
  kMore,         // call again with more input or more room
  kEnd,          // the stream ended
  kDamaged,      // not a valid stream, or cut short
  kUnsupported,  // valid, perhaps, but beyond what we unpack (memory, options)
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Decodes from [in, in + inLeft) into [out, out + outLeft), moving both
  // on by what was used. `last`: no input follows what is given.
  virtual DecodeStatus Step(const std::uint8_t*& in, std::size_t& inLeft, bool last, std::uint8_t*& out,
                            std::size_t& outLeft) = 0;
};

// A decoder that reads the entry's data itself.
class PullDecoder {
 public:
  virtual ~PullDecoder() = default;
  // Decodes into [out, out + outLeft), moving both on; kEnd once the entry
  // has ended.
  virtual DecodeStatus Read(std::uint8_t*& out, std::size_t& outLeft) = 0;
};

bool IsSupportedMethod(int method);
// True for the methods that MakePullDecoder serves instead of MakeDecoder.
bool PullsItsData(int method);

// A decoder for an entry of `method` (IsSupportedMethod) that unpacks to
// `size` bytes; nullptr when the library cannot start one.
std::unique_ptr<Decoder> MakeDecoder(int method, std::uint64_t size);

// PPMd (var. I rev. 1, as written for .zipx) has no decoder of its own in
// Debian's libraries: libarchive's ZIP reader decodes it, handed a local
// header made from the record and the entry's data from `dataOffset` on, so
// that it sees one entry, nothing of the archive's names or layout, and
// writes nothing. nullptr when libarchive cannot start.
std::unique_ptr<PullDecoder> MakePullDecoder(int method, const ArchiveFile& archive, std::uint64_t dataOffset,
                                             std::uint64_t compressedSize, std::uint64_t size,
                                             std::uint32_t crc);

}  // namespace qm::zip
