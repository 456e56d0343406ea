#include "download/downloader.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "base/numbers.h"
#include "download/progress.h"
#include "platform/codepage/codepage.h"
#include "platform/net/internet.h"
#include "platform/net/range_fetch.h"
#include "platform/os/memory.h"
#include "platform/os/runtime.h"

namespace qm {
namespace {

// The request headers every download sends, in this order.
constexpr std::string_view kRequestHeaders =
    "Accept: */*\r\n"
    "Accept-Language: zh-cn\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "User-Agent: Mozilla/4.0(compatible; MSIE 6.0; Windows NT 5.0; MyIE2; .NET CLR 1.1.4322)";

constexpr std::size_t kPieceSize = 1024;
// A Content-Length up to this is trusted to size the body at once; beyond it
// the body grows as it arrives, so a false length cannot claim the memory.
constexpr std::int64_t kMaxReserve = std::int64_t{1} << 30;

// Makes room for `wanted` bytes in one step, on large pages when it is big.
void Reserve(Bytes& body, std::size_t wanted) {
  body.reserve(wanted);
  PreferLargePages(body.data(), body.capacity());
}

// The body in memory, in one buffer that grows without being copied at the end.
class MemorySink : public BodySink {
 public:
  void Expect(std::int64_t length) override {
    if (length > 0 && length <= kMaxReserve) Reserve(body, static_cast<std::size_t>(length));
  }
  bool Append(const std::uint8_t* data, std::size_t size) override {
    if (body.size() + size > body.capacity())
      Reserve(body, std::max<std::size_t>(body.capacity() * 2, 64 * 1024));
    body.insert(body.end(), data, data + size);
    return true;
  }
  Bytes body;
};

// Cuts the body into pieces of kPieceSize, whatever the sizes of the packets
// were, and after each piece writes the size label and calls back. A full
// piece is held until a byte after it arrives or the exchange ends, so that
// the last piece reports every coded byte of a coded body, its end included.
class Pieces final : public FetchReceiver {
 public:
  Pieces(Form& form, const ProgressCallback& callback, std::int64_t offset, BodySink& sink,
         const FetchExchange& exchange)
      : form_(form), callback_(callback), offset_(offset), sink_(sink), exchange_(exchange) {
    piece_.reserve(kPieceSize);
  }

  bool Head(const FetchHead& head) override {
    if (head.status >= 400) return false;
    coded_ = head.coded;
    const std::int64_t announced = head.contentLength.value_or(0);
    totalLength_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(announced));
    if (announced > 0) sink_.Expect(announced);
    startTick_ = TickCount();
    return true;
  }

  bool Body(const std::uint8_t* data, std::size_t size) override {
    while (size > 0) {
      if (piece_.size() == kPieceSize && !HandOn()) return false;
      const std::size_t n = std::min(size, kPieceSize - piece_.size());
      piece_.insert(piece_.end(), data, data + n);
      data += n;
      size -= n;
    }
    return true;
  }

  // The exchange ended: the piece held back goes on when whole, the last
  // part of the body only when the body is. False when the sink refused.
  bool End(bool whole) {
    if (piece_.size() == kPieceSize || (whole && !piece_.empty())) return HandOn();
    return true;
  }

  bool SinkRefused() const { return sinkRefused_; }

 private:
  bool HandOn() {
    if (!sink_.Append(piece_.data(), piece_.size())) {
      sinkRefused_ = true;
      return false;
    }
    bodyLength_ += static_cast<std::int64_t>(piece_.size());
    piece_.clear();
    form_.SetText(Control::透明标签1, sizeLabel_.For(bodyLength_));

    // The bytes as they came over the wire: the same as the body's length
    // unless the body was compressed.
    const std::int64_t received = coded_ ? exchange_.WireBytes() : bodyLength_;
    auto elapsedMs = static_cast<std::int32_t>(TickCount() - startTick_);
    if (elapsedMs == 0) elapsedMs = 10;
    if (callback_) {
      callback_(totalLength_, static_cast<std::int32_t>(static_cast<std::uint32_t>(received)), elapsedMs,
                TruncateToInt32(static_cast<double>(received - offset_)));
    }
    return true;
  }

  Form& form_;
  const ProgressCallback& callback_;
  const std::int64_t offset_;
  BodySink& sink_;
  const FetchExchange& exchange_;
  std::vector<std::uint8_t> piece_;
  bool coded_ = false;
  std::int32_t totalLength_ = 0;
  std::uint32_t startTick_ = 0;
  SizeLabel sizeLabel_;
  std::int64_t bodyLength_ = 0;
  bool sinkRefused_ = false;
};

}  // namespace

const Text& DownloadRequestHeaders() {
  static const Text headers(kRequestHeaders);
  return headers;
}

Text DownloadAgentName() { return "Agent" + FormatInteger(static_cast<std::int32_t>(TickCount())); }

int DownloadAccessType() {
  return (InternetConnectionFlags() & kConnectionProxy) == 0 ? kAccessPreconfigNoAutoProxy : kAccessPreconfig;
}

Bytes DownloadToMemory(const Text& url, Form& form, const ProgressCallback& progressCallback,
                       std::optional<std::int32_t> startOffset, bool* complete) {
  MemorySink sink;
  const bool whole =
      DownloadInto(url, form, progressCallback, startOffset, sink) == DownloadResult::kComplete;
  if (complete != nullptr) *complete = whole;
  return whole ? std::move(sink.body) : Bytes{};
}

DownloadResult DownloadInto(const Text& url, Form& form, const ProgressCallback& progressCallback,
                            std::optional<std::int32_t> startOffset, BodySink& sink) {
  static const Text kCannotConnect = Cp936("连接错误!");
  static const Text kCannotOpen = Cp936("不能打开该URL!");
  static const Text kFailed = Cp936("下载失败!");

  const std::unique_ptr<FetchGroup> group = FetchGroup::Open(DownloadAgentName(), DownloadAccessType());
  const std::unique_ptr<FetchExchange> exchange = group ? group->NewExchange() : nullptr;
  if (!exchange) {
    form.ShowMessage(kCannotConnect);
    return DownloadResult::kFailed;
  }

  FetchRequest request;
  request.url = url;
  // The range goes in the fixed header text, as a line of its own after it.
  request.headers = DownloadRequestHeaders();
  if (startOffset) request.headers += "\r\nRange:bytes=" + FormatInteger(*startOffset) + "-";
  const InternetTimeouts bounds = CurrentInternetTimeouts();
  request.connectBound = bounds.connect;
  request.stallBound = bounds.stall;

  Pieces pieces(form, progressCallback, startOffset.value_or(0), sink, *exchange);
  if (exchange->Start(request, pieces)) {
    while (exchange->Running()) group->Wait(FetchGroup::Clock::now() + std::chrono::seconds(1));
  }
  const bool whole = exchange->Error() == FetchError::kNone;
  if (pieces.SinkRefused() || !pieces.End(whole)) return DownloadResult::kSinkFailed;
  if (whole) return DownloadResult::kComplete;
  // An error page is no part of the file, and fails as a broken transfer does.
  form.ShowMessage(exchange->Answered() ? kFailed : kCannotOpen);
  return DownloadResult::kFailed;
}

}  // namespace qm
