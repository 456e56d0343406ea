// The ranged face over the transfer layer: push, not pull. Each exchange
// reads its head with the head reader, decodes with the content decoder and
// hands everything to its receiver from inside the group's wait.
#include "platform/net/range_fetch.h"

#include <algorithm>
#include <ctime>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "base/busy.h"
#include "platform/net/content_coding.h"
#include "platform/net/internet.h"
#include "platform/net/reasons.h"
#include "platform/net/response_head.h"
#include "platform/net/transfer.h"

namespace qm {
namespace {

// Decoded bytes handed on at a time.
constexpr std::size_t kDecodePiece = 64 * 1024;

// "bytes FIRST-LAST/TOTAL", "bytes */TOTAL" or "bytes FIRST-LAST/*".
void ReadContentRange(std::string_view value, FetchHead& head) {
  // An absent Content-Range leaves the head untouched; any other value counts as unreadable until
  // its whole form has been checked, so each early return below leaves rangeUnreadable set.
  if (value.empty()) return;
  head.rangeUnreadable = true;
  if (value.size() < 6 || !EqualsIgnoringAsciiCase(value.substr(0, 6), "bytes ")) return;
  value = net::TrimHeaderSpace(value.substr(6));
  const std::size_t slash = value.find('/');
  if (slash == std::string_view::npos) return;
  const std::string_view span = value.substr(0, slash);
  const std::string_view total = value.substr(slash + 1);
  std::optional<std::int64_t> first, last, whole;
  if (span != "*") {
    const std::size_t dash = span.find('-');
    if (dash == std::string_view::npos) return;
    first = net::ParseDecimal(span.substr(0, dash));
    last = net::ParseDecimal(span.substr(dash + 1));
    // The span must be two decimals with LAST not below FIRST: "bytes 0-499/1234" gives 0 and 499,
    // while "bytes 500-100/1234" stays unreadable.
    if (!first || !last || *last < *first) return;
  }
  if (total != "*") {
    whole = net::ParseDecimal(total);
    if (!whole || (last && *last >= *whole)) return;
  }
  if (!first && !whole) return;
  head.rangeFirst = first;
  head.rangeLast = last;
  head.rangeTotal = whole;
  head.rangeUnreadable = false;
}

std::optional<std::chrono::seconds> ReadRetryAfter(const std::string& value) {
  if (value.empty()) return std::nullopt;
  // A number of seconds is tried first; otherwise an HTTP date becomes the seconds left from now,
  // and a date already past gives 0.
  if (const auto seconds = net::ParseDecimal(value)) return std::chrono::seconds(*seconds);
  const auto when = net::ParseHttpDate(value);
  if (!when) return std::nullopt;
  return std::chrono::seconds(
      std::max<std::int64_t>(0, *when - static_cast<std::int64_t>(std::time(nullptr))));
}

}  // namespace

struct FetchGroup::Impl {
  Text agent;
  int accessType = kAccessPreconfig;
  std::unique_ptr<net::TransferGroup> group;
  std::vector<FetchExchange::Impl*> exchanges;
};

struct FetchExchange::Impl final : net::Receiver {
  FetchGroup::Impl* group = nullptr;
  std::unique_ptr<net::Transfer> transfer;
  FetchReceiver* receiver = nullptr;

  net::ResponseHead head;
  bool headGiven = false;
  std::unique_ptr<net::ContentDecoder> decoder;
  std::vector<std::uint8_t> pending;  // coded bytes the decoder could not take yet
  std::vector<std::uint8_t> decoded;
  // Body bytes as received, before decoding; WireBytes reports it, and Ended uses it to tell an
  // empty coded body from a cut one.
  std::int64_t wire = 0;
  FetchError own = FetchError::kNone;  // why this side ended the exchange
  // How the exchange ended, set by Ended, Start or Cancel; Error hides it while the transfer runs.
  FetchError error = FetchError::kNone;

  ~Impl() override {
    transfer.reset();  // leaves the group before anything it writes into goes
    auto& all = group->exchanges;
    // Unregistering keeps a later Wait from reaching this freed exchange; the group's Impl must
    // still exist at this point.
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
  }

  // Records this side's reason and yields the false that the callback hands back to the engine;
  // Ended later prefers this reason over the transfer's result.
  bool Refuse(FetchError why) {
    own = why;
    return false;
  }

  bool GiveHead() {
    headGiven = true;
    FetchHead h;
    h.status = head.status;
    h.contentLength = head.contentLength;
    ReadContentRange(head.contentRange, h);
    h.etag = head.etag;
    h.lastModified = head.lastModified;
    h.acceptsRanges = head.acceptsRanges;
    h.retryAfter = ReadRetryAfter(head.retryAfter);
    const net::Coding coding = net::CodingOf(head.codings);
    // An unsupported coding ends the exchange before the receiver hears of the head; headGiven is
    // already set, so Answered still reports true.
    if (coding == net::Coding::kUnsupported) return Refuse(FetchError::kBadContent);
    h.coded = coding != net::Coding::kIdentity;
    if (h.coded) decoder = std::make_unique<net::ContentDecoder>(coding);
    if (!receiver->Head(h)) return Refuse(FetchError::kRefused);
    return true;
  }

  bool Header(std::string_view line) override {
    if (headGiven) return true;  // trailers
    if (head.Line(line)) return GiveHead();
    return true;
  }

  bool Body(const std::uint8_t* data, std::size_t size) override {
    // Body bytes arriving before a final head was seen still hand the head on first, and a refused
    // head stops the body.
    if (!headGiven && !GiveHead()) return false;
    wire += static_cast<std::int64_t>(size);
    if (!decoder) return receiver->Body(data, size) || Refuse(FetchError::kRefused);
    std::span<const std::uint8_t> in(data, size);
    // Coded bytes left over from the previous call must go first, so the new bytes are appended
    // and the decoder reads the joined buffer.
    if (!pending.empty()) {
      pending.insert(pending.end(), data, data + size);
      in = pending;
    }
    // The output buffer holds one piece, so the receiver gets decoded bytes in runs of at most 64
    // KiB.
    decoded.resize(kDecodePiece);
    std::size_t used = 0;
    for (;;) {
      std::size_t consumed = 0, produced = 0;
      const auto status = decoder->Decode(in.subspan(used), decoded, consumed, produced);
      if (status == net::ContentDecoder::Status::kTooLarge) return Refuse(FetchError::kTooLarge);
      if (status != net::ContentDecoder::Status::kOk) return Refuse(FetchError::kBadContent);
      used += consumed;
      if (produced > 0 && !receiver->Body(decoded.data(), produced)) return Refuse(FetchError::kRefused);
      // The loop stops only on a call that neither consumes nor produces; every kOk call that does
      // either keeps it going.
      if (consumed == 0 && produced == 0) break;
    }
    // The rest is copied out before pending is replaced, because `in` may be a view of pending
    // itself.
    std::vector<std::uint8_t> rest(in.begin() + static_cast<std::ptrdiff_t>(used), in.end());
    pending = std::move(rest);
    return true;
  }

  void Ended() {
    // A reason of this side, such as a refusal or a bad coding, wins over the transfer's own
    // result.
    error = own != FetchError::kNone ? own : net::ReasonsFor(transfer->Result()).ranged;
    // A coded body must end where its stream ends.
    if (error == FetchError::kNone && decoder && wire > 0 && !decoder->Ended()) error = FetchError::kBroken;
  }
};

FetchExchange::FetchExchange(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FetchExchange::~FetchExchange() = default;

bool FetchExchange::Start(const FetchRequest& request, FetchReceiver& receiver) {
  Impl& x = *impl_;
  // Any running transfer is cancelled first, then all per-exchange state is reset so that nothing
  // of the last answer carries over.
  x.transfer->Cancel();
  x.receiver = &receiver;
  x.head = {};
  x.headGiven = false;
  x.decoder.reset();
  x.pending.clear();
  x.wire = 0;
  x.own = x.error = FetchError::kNone;
  net::Request r;
  r.address = request.url;
  r.headers = net::SplitHeaderBlock(request.headers);
  // The range goes after the caller's header lines: from 100 and to 199 give "Range:
  // bytes=100-199", to -1 gives "bytes=100-"; If-Range is sent only along with a range.
  if (request.from >= 0) {
    r.headers.push_back("Range: bytes=" + std::to_string(request.from) + "-" +
                        (request.to >= 0 ? std::to_string(request.to) : std::string()));
    if (!request.ifRange.empty()) r.headers.push_back("If-Range: " + request.ifRange);
  }
  r.userAgent = x.group->agent;
  r.proxy = x.group->accessType == kAccessDirect                 ? net::ProxyUse::kNone
            : x.group->accessType == kAccessPreconfigNoAutoProxy ? net::ProxyUse::kSystemFixedOnly
                                                                 : net::ProxyUse::kSystem;
  r.bounds = {request.connectBound, request.stallBound, request.stallBound};
  if (!x.transfer->Start(*x.group->group, std::move(r), x)) {
    x.error = net::ReasonsFor(x.transfer->Result()).ranged;
    return false;
  }
  return true;
}

bool FetchExchange::Running() const { return impl_->transfer->Running(); }
FetchError FetchExchange::Error() const { return Running() ? FetchError::kNone : impl_->error; }
std::int64_t FetchExchange::WireBytes() const { return impl_->wire; }
bool FetchExchange::Answered() const { return impl_->headGiven; }

void FetchExchange::Cancel() {
  if (!Running()) return;
  impl_->transfer->Cancel();
  impl_->error = FetchError::kStopped;
}

FetchGroup::FetchGroup(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FetchGroup::~FetchGroup() = default;

std::unique_ptr<FetchGroup> FetchGroup::Open(const Text& agent, int accessType) {
  if (accessType != kAccessPreconfig && accessType != kAccessDirect &&
      accessType != kAccessPreconfigNoAutoProxy) {
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->agent = agent;
  impl->accessType = accessType;
  impl->group = net::TransferGroup::Create();
  if (!impl->group) return nullptr;
  return std::unique_ptr<FetchGroup>(new FetchGroup(std::move(impl)));
}

std::unique_ptr<FetchExchange> FetchGroup::NewExchange() {
  auto x = std::make_unique<FetchExchange::Impl>();
  x->transfer = net::Transfer::Create();
  // The exchange joins the group's list only once its transfer exists, so a failed creation leaves
  // the list as it was.
  if (!x->transfer) return nullptr;
  x->group = impl_.get();
  impl_->exchanges.push_back(x.get());
  return std::unique_ptr<FetchExchange>(new FetchExchange(std::move(x)));
}

void FetchGroup::Wait(Clock::time_point until) {
  Impl& g = *impl_;
  if (g.group->Idle()) {
    // Nothing to drive: a pause, in slices that keep the window painted.
    for (;;) {
      PumpWhileBusy();
      const auto now = Clock::now();
      if (StopRequested() || now >= until) return;
      std::this_thread::sleep_for(std::min<Clock::duration>(until - now, net::kWaitSlice));
    }
  }
  // The engine's wait returns the transfers that ended; each is matched by pointer to its
  // exchange, whose Ended then settles the reason.
  for (net::Transfer* ended : g.group->Wait(until)) {
    for (FetchExchange::Impl* x : g.exchanges) {
      if (x->transfer.get() == ended) x->Ended();
    }
  }
}

}  // namespace qm
