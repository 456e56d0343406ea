/*
 * Decodes gzip or deflate bodies through zlib, one chunk per call, under a size bound that is held
 * process-wide and copied by each decoder when it is built. The first Decode call creates the
 * inflater and picks its format: gzip for that coding, and for deflate either a zlib-wrapped or a
 * bare stream, judged from the first two bytes. Every call adds to running counts of bytes in and
 * out, which the bound is checked against. Once a stream ends, a new gzip header restarts the
 * inflater and any other trailing bytes are swallowed.
 */
#include "platform/net/content_coding.h"

#include <zlib.h>

#include <algorithm>
#include <mutex>

#include "platform/net/internet.h"

namespace qm {
namespace {

// Guards g_bound; a decoder copies it under this lock, so a later SetDecodedSizeBound affects only
// decoders built after it.
std::mutex g_boundMutex;
DecodedSizeBound g_bound;

}  // namespace

// Returns the bound it replaces, so a caller can put it back afterwards.
DecodedSizeBound SetDecodedSizeBound(const DecodedSizeBound& bound) {
  std::lock_guard lock(g_boundMutex);
  const DecodedSizeBound before = g_bound;
  g_bound = bound;
  return before;
}

namespace net {

// The match is case-sensitive, and any other list, such as two stacked codings or one unknown
// token, gives kUnsupported.
Coding CodingOf(const std::vector<std::string>& codings) {
  if (codings.empty()) return Coding::kIdentity;
  if (codings.size() == 1 && (codings[0] == "gzip" || codings[0] == "x-gzip")) return Coding::kGzip;
  if (codings.size() == 1 && codings[0] == "deflate") return Coding::kDeflate;
  return Coding::kUnsupported;
}

struct ContentDecoder::State {
  struct InflateDeleter {
    void operator()(z_stream* stream) const {
      inflateEnd(stream);
      delete stream;
    }
  };
  Coding coding = Coding::kIdentity;
  DecodedSizeBound bound;
  std::unique_ptr<z_stream, InflateDeleter> inflater;
  bool ended = false;
  std::int64_t in = 0;
  std::int64_t out = 0;
};

ContentDecoder::ContentDecoder(Coding coding) : state_(std::make_unique<State>()) {
  state_->coding = coding;
  std::lock_guard lock(g_boundMutex);
  state_->bound = g_bound;
}

ContentDecoder::~ContentDecoder() = default;

bool ContentDecoder::Ended() const { return state_->ended; }

ContentDecoder::Status ContentDecoder::Decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                              std::size_t& consumed, std::size_t& produced) {
  State& s = *state_;
  consumed = produced = 0;
  if (s.coding != Coding::kGzip && s.coding != Coding::kDeflate) return Status::kBad;
  if (!s.inflater) {
    // Adding 16 to the window bits tells zlib to expect a gzip wrapper.
    int windowBits = 15 + 16;  // gzip
    if (s.coding == Coding::kDeflate) {
      // "deflate" should be a zlib stream, but some servers send bare deflate data.
      if (in.size() < 2) return Status::kOk;
      const unsigned cmf = in[0], flg = in[1];
      // A zlib header has method 8 in the low nibble of its first byte, and both bytes read as one
      // 16-bit number are a multiple of 31. For example, 0x78 0x9C is 30876, which is 31 × 996, so
      // windowBits becomes 15; otherwise -15 selects bare deflate.
      const bool zlibHeader = (cmf & 0x0F) == 8 && ((cmf << 8) | flg) % 31 == 0;
      windowBits = zlibHeader ? 15 : -15;
    }
    std::unique_ptr<z_stream, State::InflateDeleter> stream(new z_stream{});
    if (inflateInit2(stream.get(), windowBits) != Z_OK) {
      // inflateInit2 failed, so inflateEnd must not run; the stream is released from the deleter
      // and freed directly.
      delete stream.release();  // nothing to end
      return Status::kBad;
    }
    s.inflater = std::move(stream);
  }
  if (s.ended) {
    // A further gzip member starts with the gzip magic bytes.
    if (s.coding == Coding::kGzip && in.size() >= 2 && in[0] == 0x1f && in[1] == 0x8b) {
      inflateReset(s.inflater.get());
      s.ended = false;
    } else {
      // Bytes after the end of the stream carry nothing of the file.
      consumed = in.size();
      return Status::kOk;
    }
  }
  z_stream& z = *s.inflater;
  z.next_in = const_cast<Bytef*>(in.data());
  // The zlib counts are uInt, so a larger span is fed over several calls.
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), 1u << 30));
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), 1u << 30));
  const uInt offered = z.avail_out;
  const int rc = inflate(&z, Z_NO_FLUSH);
  consumed = static_cast<std::size_t>(z.next_in - in.data());
  produced = offered - z.avail_out;
  // Z_BUF_ERROR only means no progress was possible with this input or output space, so it is not
  // treated as bad data.
  if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return Status::kBad;
  if (rc == Z_STREAM_END) s.ended = true;
  s.in += static_cast<std::int64_t>(consumed);
  s.out += static_cast<std::int64_t>(produced);
  // Integer ratio of output to input, with input counted as at least 1 so an empty count cannot
  // divide by zero. With floor 1 MiB and ratio 100, 1000 bytes in producing 2 MiB out gives 2097,
  // so the call returns kTooLarge.
  if (s.out > s.bound.floor && s.out / std::max<std::int64_t>(s.in, 1) >= s.bound.ratio) {
    return Status::kTooLarge;
  }
  return Status::kOk;
}

}  // namespace net
}  // namespace qm
