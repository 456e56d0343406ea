// The Internet service over the transfer layer, driven as a pull stream: the
// transfer advances only while a caller waits in OpenUrl or Read, and every
// wait is the layer's, bounded and keeping the window painted.
#include "platform/net/internet.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "platform/net/content_coding.h"
#include "platform/net/response_head.h"
#include "platform/net/transfer.h"

namespace qm {
namespace {

// Decoded bytes made ahead of the reads of a coded body.
constexpr std::size_t kDecodeBatch = 16 * 1024;
// libcurl's receive buffer. Bytes wait between libcurl and the reads in a
// buffer of ours that grows to what one pass of libcurl delivers (many of
// these); kept small, it stays in the processor's cache, which measured
// faster than larger receive buffers.
constexpr long kReceiveBufferSize = 64 * 1024;

std::mutex g_timeoutsMutex;
InternetTimeouts g_timeouts;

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

InternetTimeouts CurrentInternetTimeouts() {
  std::lock_guard lock(g_timeoutsMutex);
  return g_timeouts;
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
  net::ResponseHead head;
  bool headComplete = false;

  // Wire bytes of the body not yet handed out or decoded.
  std::vector<std::uint8_t> raw;
  std::size_t rawAt = 0;

  bool done = false;
  InternetError failure = InternetError::kNone;

  // Decoding of a coded body: a batch of decoded bytes and the span of coded
  // bytes it was made from, so that reads can say how far the wire is.
  net::Coding coding = net::Coding::kIdentity;
  std::unique_ptr<net::ContentDecoder> decoder;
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
    if (head.Line(line)) headComplete = true;
    return true;
  }

  bool Body(const std::uint8_t* data, std::size_t size) override {
    raw.insert(raw.end(), data, data + size);
    headComplete = true;
    return true;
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
    coding = net::CodingOf(head.codings);
    if (coding == net::Coding::kGzip || coding == net::Coding::kDeflate) {
      decoder = std::make_unique<net::ContentDecoder>(coding);
    }
  }

  bool StreamEnded() const { return decoder && decoder->Ended(); }

  // Decodes the next batch from the coded bytes at hand. False when nothing
  // could be made from them (more input is needed, or the stream is over).
  bool DecodeBatch() {
    // What is not served yet moves to the front of the new batch.
    const std::size_t keep = batch.size() - batchAt;
    if (batchAt > 0 && keep > 0) std::memmove(batch.data(), batch.data() + batchAt, keep);
    batch.resize(keep + kDecodeBatch);
    batchAt = 0;
    std::size_t consumed = 0, produced = 0;
    const auto status = decoder->Decode({raw.data() + rawAt, raw.size() - rawAt},
                                        {batch.data() + keep, kDecodeBatch}, consumed, produced);
    batch.resize(keep + produced);
    if (status != net::ContentDecoder::Status::kOk) {
      Fail(status == net::ContentDecoder::Status::kTooLarge ? InternetError::kTooLarge
                                                            : InternetError::kBadContent);
      return false;
    }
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
      if (coding == net::Coding::kUnsupported) {
        Fail(InternetError::kBadContent);
        return false;
      }
      if (coding == net::Coding::kIdentity) {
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
        const std::size_t holdBack = StreamEnded() ? 0 : 1;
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
        if (coding != net::Coding::kIdentity && codedFed > 0 && !StreamEnded()) {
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
  const InternetTimeouts timeouts = CurrentInternetTimeouts();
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

int InternetRequest::Status() const { return state_->head.status; }

std::optional<std::int64_t> InternetRequest::ContentLength() const { return state_->head.contentLength; }

bool InternetRequest::Read(std::uint8_t* buffer, std::size_t capacity, std::size_t& count,
                           InternetError* why) {
  const bool ok = state_->Read(buffer, capacity, count);
  if (why != nullptr) *why = ok ? InternetError::kNone : state_->failure;
  return ok;
}

std::int64_t InternetRequest::CodedBytesRead() const { return state_->codedRead; }

}  // namespace qm
