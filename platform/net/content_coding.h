// Decoding of a body sent with gzip or deflate content coding, for the
// ranged face, with a bound on how far a body may grow. Internal to
// platform/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qm::net {

enum class Coding { kIdentity, kGzip, kDeflate, kUnsupported };

// The coding named by the Content-Encoding tokens of a head.
Coding CodingOf(const std::vector<std::string>& codings);

class ContentDecoder {
 public:
  // The bound in force (SetDecodedSizeBound) applies for the decoder's life.
  explicit ContentDecoder(Coding coding);
  ~ContentDecoder();
  ContentDecoder(const ContentDecoder&) = delete;
  ContentDecoder& operator=(const ContentDecoder&) = delete;

  enum class Status {
    kOk,
    kBad,       // not the coding it claims
    kTooLarge,  // grew beyond the bound: a body made to fill the disk
  };
  // Decodes what it can of `in` into `out`; `consumed` and `produced` say how
  // much. Input too short to go on (a deflate body's first byte) is left for
  // the next call, with more. Bytes after the end of the stream are consumed
  // and dropped; a gzip body may hold several members one after another.
  Status Decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::size_t& consumed,
                std::size_t& produced);
  // The stream (its last member so far) is complete.
  bool Ended() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qm::net
