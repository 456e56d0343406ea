// The Internet service over the transfer layer, driven as a pull stream: the
// transfer advances only while a caller waits in OpenUrl or Read, and every
// wait is the layer's, bounded and keeping the window painted.
#include "platform/net/internet.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "platform/net/transfer.h"

namespace qm {
namespace {

struct InflateDeleter {
  void operator()(z_stream* stream) const {
    inflateEnd(stream);
    delete stream;
  }
};

// Decoded bytes made ahead of the reads of a coded body.
constexpr std::size_t kDecodeBatch = 16 * 1024;
// libcurl's receive buffer. Bytes wait between libcurl and the reads in a
// buffer of ours that grows to what one pass of libcurl delivers (many of
// these); kept small, it stays in the processor's cache, which measured
// faster than larger receive buffers.
constexpr long kReceiveBufferSize = 64 * 1024;

std::mutex g_timeoutsMutex;
InternetTimeouts g_timeouts;

InternetTimeouts CurrentTimeouts() {
  std::lock_guard lock(g_timeoutsMutex);
  return g_timeouts;
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

enum class Coding { kIdentity, kGzip, kDeflate, kUnsupported };

InternetError ErrorFor(net::Failure failure) {
  switch (failure) {
    case net::Failure::kNone:
      return InternetError::kNone;
    case net::Failure::kBadAddress:
      return InternetError::kBadAddress;
    case net::Failure::kSetup:
    case net::Failure::kResolve:
    case net::Failure::kConnect:
    case net::Failure::kConnectTimeout:
    case net::Failure::kTls:
    case net::Failure::kCertificate:
    case net::Failure::kProxy:
    case net::Failure::kRedirects:
      return InternetError::kCannotConnect;
    case net::Failure::kSilence:
      return InternetError::kTimedOut;
    case net::Failure::kBadContent:
      return InternetError::kBadContent;
    case net::Failure::kStopped:
      return InternetError::kStopped;
    case net::Failure::kRefused:
    case net::Failure::kBroken:
      return InternetError::kTransferFailed;
  }
  return InternetError::kTransferFailed;
}

}  // namespace

std::uint32_t InternetConnectionFlags() {
  std::uint32_t flags = kConnectionLan;
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') flags |= kConnectionProxy;
  }
  return flags;
}

InternetTimeouts SetInternetTimeouts(const InternetTimeouts& timeouts) {
  std::lock_guard lock(g_timeoutsMutex);
  const InternetTimeouts before = g_timeouts;
  g_timeouts = timeouts;
  return before;
}

struct InternetRequest::State final : net::Receiver {
  // The head of the response being received; a new status line starts over,
  // so after redirects it describes the final response.
  int status = 0;
  bool hasLocation = false;
  bool headComplete = false;
  std::optional<std::int64_t> contentLength;
  std::vector<std::string> codings;

  // Wire bytes of the body not yet handed out or decoded.
  std::vector<std::uint8_t> raw;
  std::size_t rawAt = 0;

  bool done = false;
  InternetError failure = InternetError::kNone;

  // Decoding of a coded body: a batch of decoded bytes and the span of coded
  // bytes it was made from, so that reads can say how far the wire is.
  Coding coding = Coding::kIdentity;
  std::unique_ptr<z_stream, InflateDeleter> inflater;
  bool streamEnded = false;
  std::int64_t codedFed = 0;  // coded bytes given to the decoder
  std::vector<std::uint8_t> batch;
  std::size_t batchAt = 0;
  std::int64_t batchCodedStart = 0;
  std::int64_t batchCodedEnd = 0;

  std::int64_t codedRead = 0;

  // Last, so that the transfer has left its group and libcurl before
  // anything it writes into goes.
  std::unique_ptr<net::TransferGroup> group;
  std::unique_ptr<net::Transfer> transfer;

  bool Header(std::string_view line) override {
    HeaderLine(line);
    return true;
  }

  bool Body(const std::uint8_t* data, std::size_t size) override {
    raw.insert(raw.end(), data, data + size);
    headComplete = true;
    return true;
  }

  void HeaderLine(std::string_view line) {
    if (StartsWithIgnoringAsciiCase(line, "HTTP/")) {
      status = 0;
      hasLocation = false;
      contentLength.reset();
      codings.clear();
      const std::size_t space = line.find(' ');
      if (space != std::string_view::npos) status = std::atoi(std::string(line.substr(space + 1, 3)).c_str());
      return;
    }
    const std::string_view trimmed = TrimSpaces(line);
    if (trimmed.empty()) {
      // Interim answers and redirects that libcurl follows are not the final head.
      if (status >= 100 && status < 200) return;
      if (status >= 300 && status < 400 && hasLocation) return;
      headComplete = true;
      return;
    }
    const std::size_t colon = trimmed.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view name = TrimSpaces(trimmed.substr(0, colon));
    const std::string_view value = TrimSpaces(trimmed.substr(colon + 1));
    if (StartsWithIgnoringAsciiCase(name, "Location") && name.size() == 8) {
      hasLocation = !value.empty();
    } else if (StartsWithIgnoringAsciiCase(name, "Content-Length") && name.size() == 14) {
      std::int64_t length = 0;
      bool valid = !value.empty() && value.size() <= 18;
      for (char c : value) {
        if (c < '0' || c > '9') valid = false;
        if (valid) length = length * 10 + (c - '0');
      }
      if (valid) contentLength = length;
    } else if (StartsWithIgnoringAsciiCase(name, "Content-Encoding") && name.size() == 16) {
      std::string_view rest = value;
      while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        std::string token(TrimSpaces(rest.substr(0, comma)));
        for (char& c : token) c = LowerAscii(c);
        if (!token.empty() && token != "identity") codings.push_back(token);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      }
    }
  }

  void Fail(InternetError why) {
    if (failure == InternetError::kNone) failure = why;
    done = true;
  }

  // Advances the transfer until `ready` holds or it ends; false when it
  // ended without `ready`. The layer's wait bounds every silence.
  template <typename Ready>
  bool Pull(const Ready& ready) {
    for (;;) {
      if (ready()) return true;
      if (done) return false;
      group->Wait();
      if (!transfer->Running()) {
        done = true;
        if (transfer->Result() != net::Failure::kNone) Fail(ErrorFor(transfer->Result()));
      }
    }
  }

  bool HasRaw() const { return rawAt < raw.size(); }

  void ConsumeRaw(std::size_t n) {
    rawAt += n;
    if (rawAt == raw.size()) {
      raw.clear();
      rawAt = 0;
    }
  }

  // Sets up the decoder for the final head's content coding.
  void ChooseCoding() {
    if (codings.empty()) {
      coding = Coding::kIdentity;
    } else if (codings.size() == 1 && (codings[0] == "gzip" || codings[0] == "x-gzip")) {
      coding = Coding::kGzip;
    } else if (codings.size() == 1 && codings[0] == "deflate") {
      coding = Coding::kDeflate;
    } else {
      coding = Coding::kUnsupported;
    }
  }

  // Decodes the next batch from the coded bytes at hand. False when nothing
  // could be made from them (more input is needed, or the stream is over).
  bool DecodeBatch() {
    if (!inflater) {
      int windowBits = 15 + 16;  // gzip
      if (coding == Coding::kDeflate) {
        // "deflate" should be a zlib stream, but some servers send bare deflate data.
        if (raw.size() - rawAt < 2) return false;
        const unsigned cmf = raw[rawAt], flg = raw[rawAt + 1];
        const bool zlibHeader = (cmf & 0x0F) == 8 && ((cmf << 8) | flg) % 31 == 0;
        windowBits = zlibHeader ? 15 : -15;
      }
      std::unique_ptr<z_stream, InflateDeleter> stream(new z_stream{});
      if (inflateInit2(stream.get(), windowBits) != Z_OK) {
        delete stream.release();  // nothing to end
        Fail(InternetError::kBadContent);
        return false;
      }
      inflater = std::move(stream);
    }
    if (streamEnded) {
      // A gzip body may hold several members one after another.
      if (coding == Coding::kGzip && raw.size() - rawAt >= 2 && raw[rawAt] == 0x1f &&
          raw[rawAt + 1] == 0x8b) {
        inflateReset(inflater.get());
        streamEnded = false;
      } else {
        // Bytes after the end of the stream carry nothing of the file.
        codedFed += static_cast<std::int64_t>(raw.size() - rawAt);
        ConsumeRaw(raw.size() - rawAt);
        return false;
      }
    }
    // What is not served yet moves to the front of the new batch.
    const std::size_t keep = batch.size() - batchAt;
    if (batchAt > 0 && keep > 0) std::memmove(batch.data(), batch.data() + batchAt, keep);
    batch.resize(keep + kDecodeBatch);
    batchAt = 0;
    z_stream& z = *inflater;
    z.next_in = raw.data() + rawAt;
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(raw.size() - rawAt, 1u << 30));
    z.next_out = batch.data() + keep;
    z.avail_out = static_cast<uInt>(kDecodeBatch);
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t consumed = static_cast<std::size_t>(z.next_in - (raw.data() + rawAt));
    const std::size_t produced = kDecodeBatch - z.avail_out;
    batch.resize(keep + produced);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      Fail(InternetError::kBadContent);
      return false;
    }
    if (rc == Z_STREAM_END) streamEnded = true;
    batchCodedStart = codedRead;
    codedFed += static_cast<std::int64_t>(consumed);
    batchCodedEnd = codedFed;
    ConsumeRaw(consumed);
    return produced > 0 || consumed > 0;
  }

  // Fills `buffer` unless the body ends first, so that pieces have the size
  // asked for whatever the sizes of the packets were.
  bool Read(std::uint8_t* buffer, std::size_t capacity, std::size_t& count) {
    count = 0;
    if (capacity == 0) return failure == InternetError::kNone;
    while (count < capacity) {
      std::size_t got = 0;
      if (!ReadSome(buffer + count, capacity - count, got)) return false;
      if (got == 0) break;
      count += got;
    }
    return true;
  }

  // Hands out what is at hand, waiting only when nothing is.
  bool ReadSome(std::uint8_t* buffer, std::size_t capacity, std::size_t& count) {
    count = 0;
    for (;;) {
      if (coding == Coding::kUnsupported) {
        Fail(InternetError::kBadContent);
        return false;
      }
      if (coding == Coding::kIdentity) {
        if (HasRaw()) {
          count = std::min(capacity, raw.size() - rawAt);
          std::memcpy(buffer, raw.data() + rawAt, count);
          ConsumeRaw(count);
          codedRead += static_cast<std::int64_t>(count);
          return true;
        }
      } else {
        // The last decoded byte is held back until the stream's end (its
        // trailer) has been read, so that the read that hands it out can
        // report every coded byte.
        const std::size_t holdBack = streamEnded ? 0 : 1;
        if (batch.size() > batchAt + holdBack) {
          count = std::min(capacity, batch.size() - batchAt - holdBack);
          std::memcpy(buffer, batch.data() + batchAt, count);
          batchAt += count;
          // The coded bytes behind this batch, shared out over its bytes.
          codedRead = batchCodedStart + (batchCodedEnd - batchCodedStart) *
                                            static_cast<std::int64_t>(batchAt) /
                                            static_cast<std::int64_t>(batch.size());
          return true;
        }
        if (failure != InternetError::kNone) return false;
        if (HasRaw() && DecodeBatch()) continue;
        if (failure != InternetError::kNone) return false;
      }
      if (done) {
        if (failure != InternetError::kNone) return false;
        if (coding != Coding::kIdentity && codedFed > 0 && !streamEnded) {
          Fail(InternetError::kTransferFailed);  // the coded stream was cut short
          return false;
        }
        codedRead = std::max(codedRead, codedFed);
        return true;
      }
      const std::size_t have = raw.size() - rawAt;
      Pull([this, have] { return raw.size() - rawAt > have; });
      if (failure != InternetError::kNone && raw.size() - rawAt <= have) return false;
    }
  }
};

InternetSession::InternetSession(Text agent, int accessType)
    : agent_(std::move(agent)), accessType_(accessType) {}

InternetSession::~InternetSession() = default;

std::unique_ptr<InternetSession> InternetSession::Open(const Text& agent, int accessType) {
  if (accessType != kAccessPreconfig && accessType != kAccessDirect &&
      accessType != kAccessPreconfigNoAutoProxy) {
    return nullptr;
  }
  if (!net::LibraryReady()) return nullptr;
  return std::unique_ptr<InternetSession>(new InternetSession(agent, accessType));
}

std::unique_ptr<InternetRequest> InternetSession::OpenUrl(const Text& url, const Text& headers,
                                                          std::uint32_t /*flags*/, InternetError* why) {
  InternetError ignored;
  InternetError& error = why != nullptr ? *why : ignored;
  error = InternetError::kNone;
  if (url.empty() || url.find('\0') != Text::npos) {
    error = InternetError::kBadAddress;
    return nullptr;
  }
  auto state = std::make_unique<InternetRequest::State>();
  state->group = net::TransferGroup::Create();
  state->transfer = net::Transfer::Create();
  if (!state->group || !state->transfer) {
    error = InternetError::kCannotConnect;
    return nullptr;
  }

  net::Request request;
  request.address = url;
  // The header lines go out byte for byte, as the agent name does.
  for (std::size_t at = 0; at < headers.size();) {
    std::size_t end = headers.find("\r\n", at);
    if (end == Text::npos) end = headers.size();
    if (end > at) request.headers.push_back(headers.substr(at, end - at));
    at = end + 2;
  }
  request.userAgent = agent_;
  request.proxy = accessType_ == kAccessDirect ? net::ProxyUse::kNone : net::ProxyUse::kEnvironment;
  request.receiveBuffer = kReceiveBufferSize;
  const InternetTimeouts timeouts = CurrentTimeouts();
  request.bounds = {timeouts.connect, timeouts.stall, timeouts.stall};
  if (!state->transfer->Start(*state->group, std::move(request), *state)) {
    error = InternetError::kCannotConnect;
    return nullptr;
  }

  InternetRequest::State& s = *state;
  s.Pull([&s] { return s.headComplete; });
  if (!state->headComplete) {
    error = state->failure == InternetError::kNone ? InternetError::kCannotConnect : state->failure;
    if (error == InternetError::kTransferFailed) error = InternetError::kCannotConnect;
    return nullptr;
  }
  state->ChooseCoding();
  return std::unique_ptr<InternetRequest>(new InternetRequest(std::move(state)));
}

InternetRequest::InternetRequest(std::unique_ptr<State> state) : state_(std::move(state)) {}

InternetRequest::~InternetRequest() = default;

int InternetRequest::Status() const { return state_->status; }

std::optional<std::int64_t> InternetRequest::ContentLength() const { return state_->contentLength; }

bool InternetRequest::Read(std::uint8_t* buffer, std::size_t capacity, std::size_t& count,
                           InternetError* why) {
  const bool ok = state_->Read(buffer, capacity, count);
  if (why != nullptr) *why = ok ? InternetError::kNone : state_->failure;
  return ok;
}

std::int64_t InternetRequest::CodedBytesRead() const { return state_->codedRead; }

}  // namespace qm
