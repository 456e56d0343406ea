/*
 * Adapts each library's streaming decoder to the one Decoder::Step interface. Each Step loads the
 * library's next/avail fields from the caller's pointers, runs the library once, then moves the
 * caller's pointers and counts on by what it used and made. It then turns the library's return
 * code into a DecodeStatus. MakeDecoder picks the class by method, and Checked drops any decoder
 * whose library failed to initialise. PPMd is listed as supported but gets no Decoder here;
 * PullsItsData sends it down the pull path instead.
 */
#include "platform/zip/zip_methods.h"

#include <bzlib.h>
#if QUILLMERE_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/zip/zip_format.h"

namespace qm::zip {
namespace {

// The libraries count in unsigned int; larger pieces are fed in parts.
constexpr std::size_t kMaxStep = UINT_MAX;

// Counts above UINT_MAX are cut to UINT_MAX, so a 5 GiB buffer is fed 4 GiB − 1 bytes at a time.
// Since the caller's pointers advance only by what was used, the rest goes in on later calls.
unsigned int Clamp(std::size_t n) { return static_cast<unsigned int>(std::min(n, kMaxStep)); }

// Copies as much as both buffers allow. It ends only once `last` is set and all input is gone, so
// an empty entry with `last` set ends on the first call.
class StoredDecoder final : public Decoder {
 public:
  DecodeStatus Step(const std::uint8_t*& in, std::size_t& inLeft, bool last, std::uint8_t*& out,
                    std::size_t& outLeft) override {
    const std::size_t n = std::min(inLeft, outLeft);
    if (n > 0) std::memcpy(out, in, n);
    in += n, inLeft -= n, out += n, outLeft -= n;
    return last && inLeft == 0 ? DecodeStatus::kEnd : DecodeStatus::kMore;
  }
};

#if QUILLMERE_HAVE_ISAL
// ISA-L inflates in pieces about as fast as libdeflate does in one (2.5 times
// zlib's speed), so large entries keep that speed in bounded memory.
class DeflateDecoder final : public Decoder {
 public:
  // ok() is constant, so Checked never rejects this decoder.
  DeflateDecoder() {
    isal_inflate_init(&s_);
    s_.crc_flag = ISAL_DEFLATE;  // raw deflate, as in ZIP archives
  }
  bool ok() const { return true; }

  DecodeStatus Step(const std::uint8_t*& in, std::size_t& inLeft, bool last, std::uint8_t*& out,
                    std::size_t& outLeft) override {
    s_.next_in = const_cast<std::uint8_t*>(in);
    s_.avail_in = Clamp(inLeft);
    s_.next_out = out;
    s_.avail_out = Clamp(outLeft);
    // The avail fields are 32-bit; their values before the call are kept so that used and made are
    // differences.
    const std::uint32_t inBefore = s_.avail_in, outBefore = s_.avail_out;
    const int rc = isal_inflate(&s_);
    const std::size_t used = inBefore - s_.avail_in, made = outBefore - s_.avail_out;
    in += used, inLeft -= used, out += made, outLeft -= made;
    if (rc != ISAL_DECOMP_OK) return DecodeStatus::kDamaged;
    // ISAL_BLOCK_FINISH means the final deflate block has been decoded.
    if (s_.block_state == ISAL_BLOCK_FINISH) return DecodeStatus::kEnd;
    // isal_inflate also returns OK when it stalls. Example: a cut-short stream with `last` set,
    // inLeft 0, outBefore 4096, and used and made both 0 gives kDamaged. With outBefore 0 the
    // stall is for lack of room, so the result is kMore.
    return last && inLeft == 0 && outBefore > 0 && used == 0 && made == 0 ? DecodeStatus::kDamaged
                                                                          : DecodeStatus::kMore;
  }

 private:
  inflate_state s_{};
};
#else
class DeflateDecoder final : public Decoder {
 public:
  // Negative window bits select raw deflate with a 32 KiB window and no zlib header. A failed init
  // is remembered, so that Checked drops this decoder and the destructor skips inflateEnd.
  DeflateDecoder() { ok_ = inflateInit2(&s_, -MAX_WBITS) == Z_OK; }
  DeflateDecoder(const DeflateDecoder&) = delete;
  DeflateDecoder& operator=(const DeflateDecoder&) = delete;
  ~DeflateDecoder() override {
    if (ok_) inflateEnd(&s_);
  }
  bool ok() const { return ok_; }

  DecodeStatus Step(const std::uint8_t*& in, std::size_t& inLeft, bool last, std::uint8_t*& out,
                    std::size_t& outLeft) override {
    s_.next_in = const_cast<Bytef*>(in);
    s_.avail_in = Clamp(inLeft);
    s_.next_out = out;
    s_.avail_out = Clamp(outLeft);
    const uInt inBefore = s_.avail_in, outBefore = s_.avail_out;
    const int rc = inflate(&s_, Z_NO_FLUSH);
    const std::size_t used = inBefore - s_.avail_in, made = outBefore - s_.avail_out;
    in += used, inLeft -= used, out += made, outLeft -= made;
    if (rc == Z_STREAM_END) return DecodeStatus::kEnd;
    if (rc == Z_OK) return DecodeStatus::kMore;
    // Z_BUF_ERROR means no progress was possible. That is damage only when no input will follow
    // and the output still had room; otherwise the caller must bring input or room.
    if (rc == Z_BUF_ERROR)
      return last && inLeft == 0 && outLeft > 0 ? DecodeStatus::kDamaged : DecodeStatus::kMore;
    return DecodeStatus::kDamaged;
  }

 private:
  z_stream s_{};
  bool ok_ = false;
};
#endif

class Bzip2Decoder final : public Decoder {
 public:
  // Verbosity 0, and the normal rather than the small-memory decoding mode.
  Bzip2Decoder() { ok_ = BZ2_bzDecompressInit(&s_, 0, 0) == BZ_OK; }
  Bzip2Decoder(const Bzip2Decoder&) = delete;
  Bzip2Decoder& operator=(const Bzip2Decoder&) = delete;
  ~Bzip2Decoder() override {
    if (ok_) BZ2_bzDecompressEnd(&s_);
  }
  bool ok() const { return ok_; }

  DecodeStatus Step(const std::uint8_t*& in, std::size_t& inLeft, bool last, std::uint8_t*& out,
                    std::size_t& outLeft) override {
    s_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in));
    s_.avail_in = Clamp(inLeft);
    s_.next_out = reinterpret_cast<char*>(out);
    s_.avail_out = Clamp(outLeft);
    const unsigned inBefore = s_.avail_in, outBefore = s_.avail_out;
    const int rc = BZ2_bzDecompress(&s_);
    const std::size_t used = inBefore - s_.avail_in, made = outBefore - s_.avail_out;
    in += used, inLeft -= used, out += made, outLeft -= made;
    if (rc == BZ_STREAM_END) return DecodeStatus::kEnd;
    if (rc != BZ_OK) return DecodeStatus::kDamaged;
    // bzip2 says nothing of a stream that stops early: no progress at the end is damage.
    return last && inLeft == 0 && outBefore > 0 && used == 0 && made == 0 ? DecodeStatus::kDamaged
                                                                          : DecodeStatus::kMore;
  }

 private:
  bz_stream s_{};
  bool ok_ = false;
};

// Owns an lzma_stream for LzmaDecoder and XzDecoder; lzma_end in the destructor frees whatever
// coder was set up on it.
class LzmaStream {
 public:
  LzmaStream() = default;
  LzmaStream(const LzmaStream&) = delete;
  LzmaStream& operator=(const LzmaStream&) = delete;
  ~LzmaStream() { lzma_end(&s_); }
  lzma_stream* get() { return &s_; }

  DecodeStatus Step(const std::uint8_t*& in, std::size_t& inLeft, bool last, std::uint8_t*& out,
                    std::size_t& outLeft) {
    s_.next_in = in;
    // liblzma counts in size_t, so no Clamp is needed here.
    s_.avail_in = inLeft;
    s_.next_out = out;
    s_.avail_out = outLeft;
    // LZMA_FINISH, once no input follows, makes liblzma report a truncated stream rather than wait
    // for more.
    const lzma_ret rc = lzma_code(&s_, last ? LZMA_FINISH : LZMA_RUN);
    const std::size_t used = inLeft - s_.avail_in, made = outLeft - s_.avail_out;
    in += used, inLeft -= used, out += made, outLeft -= made;
    switch (rc) {
      case LZMA_STREAM_END:
        return DecodeStatus::kEnd;
      case LZMA_OK:
        return DecodeStatus::kMore;
      case LZMA_BUF_ERROR:
        return last && inLeft == 0 && outLeft > 0 ? DecodeStatus::kDamaged : DecodeStatus::kMore;
      // The memory limit is exceeded, which is refused as unsupported rather than treated as
      // damage.
      case LZMA_MEMLIMIT_ERROR:
        return DecodeStatus::kUnsupported;
      default:
        return DecodeStatus::kDamaged;
    }
  }

 private:
  lzma_stream s_ = LZMA_STREAM_INIT;
};

// LZMA as ZIP stores it: a version (2 bytes), the length of the properties
// (2 bytes, 5), the properties, then the raw LZMA stream, ending with or
// without an end marker once the entry's size is reached.
class LzmaDecoder final : public Decoder {
 public:
  explicit LzmaDecoder(std::uint64_t size) : size_(size) {}

  DecodeStatus Step(const std::uint8_t*& in, std::size_t& inLeft, bool last, std::uint8_t*& out,
                    std::size_t& outLeft) override {
    // The 9-byte header may arrive across several Steps. Example: 4 bytes first give kMore with
    // headerFilled_ 4. A next call with 10 bytes takes 5, starts the decoder and passes the other
    // 5 to the stream.
    if (!started_) {
      const std::size_t take = std::min(inLeft, sizeof header_ - headerFilled_);
      std::memcpy(header_ + headerFilled_, in, take);
      headerFilled_ += take, in += take, inLeft -= take;
      // Input that ends inside the header is a damaged entry.
      if (headerFilled_ < sizeof header_) return last ? DecodeStatus::kDamaged : DecodeStatus::kMore;
      if (const DecodeStatus status = Start(); status != DecodeStatus::kMore) return status;
    }
    return stream_.Step(in, inLeft, last, out, outLeft);
  }

 private:
  DecodeStatus Start() {
    started_ = true;
    // The two bytes at offset 2 give the properties' length, which must be 5; the properties
    // themselves start at offset 4.
    if (Le16(header_ + 2) != 5) return DecodeStatus::kDamaged;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&filters[0], nullptr, header_ + 4, 5) != LZMA_OK)
      return DecodeStatus::kDamaged;
    // liblzma allocated the options with malloc (no allocator was given).
    const std::unique_ptr<lzma_options_lzma, decltype(&std::free)> decoded(
        static_cast<lzma_options_lzma*>(filters[0].options), &std::free);
    lzma_options_lzma options = *decoded;
    // The decoder never looks further back than what it has unpacked: a
    // dictionary larger than the entry is memory for nothing.
    options.dict_size = static_cast<std::uint32_t>(
        std::max<std::uint64_t>(LZMA_DICT_SIZE_MIN, std::min<std::uint64_t>(options.dict_size, size_)));
    // LZMA1EXT with a known size and ALLOW_EOPM accepts a stream that stops at `size_` bytes as
    // well as one that ends with an end marker.
    options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    options.ext_size_low = static_cast<std::uint32_t>(size_);
    options.ext_size_high = static_cast<std::uint32_t>(size_ >> 32);
    filters[0].id = LZMA_FILTER_LZMA1EXT;
    filters[0].options = &options;
    // The memory need is checked before anything is allocated for the decoder.
    if (lzma_raw_decoder_memusage(filters) > kDecoderMemory) return DecodeStatus::kUnsupported;
    return lzma_raw_decoder(stream_.get(), filters) == LZMA_OK ? DecodeStatus::kMore : DecodeStatus::kDamaged;
  }

  std::uint64_t size_;
  std::uint8_t header_[9] = {};
  std::size_t headerFilled_ = 0;
  bool started_ = false;
  LzmaStream stream_;
};

class XzDecoder final : public Decoder {
 public:
  // The xz decoder is given kDecoderMemory as its memory limit; a stream needing more fails in
  // Step with kUnsupported.
  XzDecoder() { ok_ = lzma_stream_decoder(stream_.get(), kDecoderMemory, 0) == LZMA_OK; }
  bool ok() const { return ok_; }
  DecodeStatus Step(const std::uint8_t*& in, std::size_t& inLeft, bool last, std::uint8_t*& out,
                    std::size_t& outLeft) override {
    return stream_.Step(in, inLeft, last, out, outLeft);
  }

 private:
  LzmaStream stream_;
  bool ok_ = false;
};

class ZstdDecoder final : public Decoder {
 public:
  // A window log of 26 is 2^26 bytes, that is 64 MiB. A frame declaring a larger window fails with
  // windowTooLarge, which Step maps to kUnsupported.
  ZstdDecoder() : d_(ZSTD_createDStream()) {
    // A window of 64 MiB covers every level up to --ultra -21.
    ok_ = d_ != nullptr && !ZSTD_isError(ZSTD_DCtx_setParameter(d_, ZSTD_d_windowLogMax, 26));
  }
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;
  ~ZstdDecoder() override { ZSTD_freeDStream(d_); }
  bool ok() const { return ok_; }

  DecodeStatus Step(const std::uint8_t*& in, std::size_t& inLeft, bool last, std::uint8_t*& out,
                    std::size_t& outLeft) override {
    ZSTD_inBuffer input{in, inLeft, 0};
    ZSTD_outBuffer output{out, outLeft, 0};
    const std::size_t rc = ZSTD_decompressStream(d_, &output, &input);
    in += input.pos, inLeft -= input.pos, out += output.pos, outLeft -= output.pos;
    if (ZSTD_isError(rc)) {
      return ZSTD_getErrorCode(rc) == ZSTD_error_frameParameter_windowTooLarge ? DecodeStatus::kUnsupported
                                                                               : DecodeStatus::kDamaged;
    }
    // 0: a frame ended; another may follow in the same entry.
    if (rc == 0 && last && inLeft == 0) return DecodeStatus::kEnd;
    // With `last` set, all input gone, output room left, and nothing consumed or produced, the
    // frame was cut short.
    if (last && inLeft == 0 && input.pos == 0 && output.pos == 0 && outLeft > 0)
      return DecodeStatus::kDamaged;
    return DecodeStatus::kMore;
  }

 private:
  ZSTD_DStream* d_;
  bool ok_ = false;
};

// Arguments are taken and passed by value. D must provide ok(); a decoder whose library failed to
// start becomes nullptr.
template <typename D, typename... Args>
std::unique_ptr<Decoder> Checked(Args... args) {
  auto d = std::make_unique<D>(args...);
  if (!d->ok()) return nullptr;
  return d;
}

}  // namespace

// Includes PPMd, which MakePullDecoder serves rather than MakeDecoder.
bool IsSupportedMethod(int method) {
  switch (method) {
    case kMethodStored:
    case kMethodDeflated:
    case kMethodBzip2:
    case kMethodLzma:
    case kMethodZstd:
    case kMethodXz:
    case kMethodPpmd:
      return true;
    default:
      return false;
  }
}

bool PullsItsData(int method) { return method == kMethodPpmd; }

// Stored and LZMA are built without Checked since they have no ok(). LZMA's setup errors show up
// on the first full-header Step as kDamaged or kUnsupported. PPMd and unknown methods reach the
// default and get nullptr.
std::unique_ptr<Decoder> MakeDecoder(int method, std::uint64_t size) {
  switch (method) {
    case kMethodStored:
      return std::make_unique<StoredDecoder>();
    case kMethodDeflated:
      return Checked<DeflateDecoder>();
    case kMethodBzip2:
      return Checked<Bzip2Decoder>();
    case kMethodLzma:
      return std::make_unique<LzmaDecoder>(size);
    case kMethodZstd:
      return Checked<ZstdDecoder>();
    case kMethodXz:
      return Checked<XzDecoder>();
    default:
      return nullptr;
  }
}

}  // namespace qm::zip
