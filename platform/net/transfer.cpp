#include "platform/net/transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <cassert>
#include <ctime>
#include <limits>
#include <type_traits>
#include <utility>

#include "base/ascii.h"
#include "base/busy.h"
#include "platform/codepage/codepage.h"
#include "platform/net/system_proxy.h"
#ifdef _WIN32
#include "platform/net/certificate_check.h"
#endif

static_assert(std::is_same_v<CURL, qm::net::CurlHandle> && std::is_same_v<CURLM, qm::net::CurlHandle>,
              "the owners in transfer.h hold libcurl's handles as void");

namespace qm::net {
namespace {

Failure FailureOf(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return Failure::kNone;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return Failure::kBadAddress;
    case CURLE_COULDNT_RESOLVE_HOST:
      return Failure::kResolve;
    case CURLE_COULDNT_CONNECT:
      return Failure::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return Failure::kConnectTimeout;  // the only bound libcurl keeps; the wait keeps the others
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
      return Failure::kTls;
    case CURLE_PEER_FAILED_VERIFICATION:
      return Failure::kCertificate;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return Failure::kProxy;
    case CURLE_TOO_MANY_REDIRECTS:
      return Failure::kRedirects;
    case CURLE_BAD_CONTENT_ENCODING:
      return Failure::kBadContent;
    case CURLE_ABORTED_BY_CALLBACK:
      return Failure::kStopped;
    default:
      return Failure::kBroken;
  }
}

using HeaderList = std::unique_ptr<curl_slist, ListCloser>;

void Append(HeaderList& list, const std::string& line) {
  // On failure the list is left as it was; the header is then simply missing.
  if (curl_slist* grown = curl_slist_append(list.get(), line.c_str())) {
    (void)list.release();
    list.reset(grown);
  }
}

long Milliseconds(std::chrono::milliseconds bound) {
  // libcurl reads 0 as its own default; a long may be 32 bits.
  return static_cast<long>(
      std::clamp<std::int64_t>(bound.count(), 1, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

bool LibraryReady() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

std::string EncodeAddress(const Text& address) {
  std::string out;
  for (const char c : Cp936ToUtf8(address)) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F) {
      AppendPercentEncoded(out, b);
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::string> SplitHeaderBlock(std::string_view block) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < block.size();) {
    const std::size_t end = std::min(block.find("\r\n", at), block.size());
    if (end > at) lines.emplace_back(block.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

std::optional<std::int64_t> ParseHttpDate(const std::string& date) {
  const time_t when = curl_getdate(date.c_str(), nullptr);
  if (when == -1) return std::nullopt;
  return static_cast<std::int64_t>(when);
}

void MultiCloser::operator()(CurlHandle* handle) const { curl_multi_cleanup(handle); }
void EasyCloser::operator()(CurlHandle* handle) const { curl_easy_cleanup(handle); }
void ListCloser::operator()(curl_slist* list) const { curl_slist_free_all(list); }

// libcurl's callbacks; they run inside curl_multi_perform, so only while a
// wait drives the transfer.
struct Callbacks {
  using Clock = std::chrono::steady_clock;

  static std::size_t Header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    if (t->cancelled_) return 0;
    t->lastActivity_ = Clock::now();
    t->group_->delivered_ = true;
    if (!t->receiver_->Header(std::string_view(data, n))) {
      t->refused_ = true;
      return 0;
    }
    return n;
  }

  static std::size_t Body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    if (t->cancelled_) return n == 0 ? 1 : 0;  // any other count than n ends it
    // One pass may read a hundred receive buffers, tens of megabytes while
    // the bytes keep coming: a stop is heard at the next of them.
    if (StopRequested()) {
      t->stopped_ = true;
      return n == 0 ? 1 : 0;
    }
    t->lastActivity_ = Clock::now();
    t->group_->delivered_ = true;
    if (!t->receiver_->Body(reinterpret_cast<const std::uint8_t*>(data), n)) {
      t->refused_ = true;
      return 0;
    }
    return n;
  }

  // Set only for a transfer that sends a body: the bytes going out are the
  // only activity no other callback sees.
  static int Progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
    auto* t = static_cast<Transfer*>(self);
    if (t->cancelled_) return 1;
    if (sent != t->sent_) {
      t->sent_ = sent;
      t->lastActivity_ = Clock::now();
    }
    return 0;
  }

#ifdef _WIN32
  // Once the connection is up, before the request goes out: the system
  // decides on the server's certificate (Schannel under Wine does not).
  static int BeforeRequest(void* self, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(self);
    if (ServerCertificateTrusted(t->easy_.get())) return CURL_PREREQFUNC_OK;
    t->untrusted_ = true;
    return CURL_PREREQFUNC_ABORT;
  }
#endif
};

// ---------------------------------------------------------------------------

TransferGroup::TransferGroup(std::unique_ptr<CurlHandle, MultiCloser> multi) : multi_(std::move(multi)) {}

std::unique_ptr<TransferGroup> TransferGroup::Create() {
  if (!LibraryReady()) return nullptr;
  std::unique_ptr<CurlHandle, MultiCloser> multi(curl_multi_init());
  if (!multi) return nullptr;
  return std::unique_ptr<TransferGroup>(new TransferGroup(std::move(multi)));
}

TransferGroup::~TransferGroup() {
  assert(!inPerform_ && "a transfer group destroyed from one of its callbacks");
  for (Transfer* t : deferredStarts_) {
    t->pendingStart_.reset();
    if (!t->added_) t->group_ = nullptr;
  }
  while (!running_.empty()) {
    Transfer& t = *running_.back();
    t.failure_ = Failure::kStopped;
    Remove(t);
  }
}

bool TransferGroup::Add(Transfer& transfer) {
  assert(!inPerform_);
  if (curl_multi_add_handle(multi_.get(), transfer.easy_.get()) != CURLM_OK) return false;
  running_.push_back(&transfer);
  transfer.group_ = this;
  transfer.added_ = true;
  return true;
}

void TransferGroup::Remove(Transfer& transfer) {
  assert(!inPerform_ && "a handle taken out of the multi handle while libcurl calls back");
  curl_multi_remove_handle(multi_.get(), transfer.easy_.get());
  running_.erase(std::remove(running_.begin(), running_.end(), &transfer), running_.end());
  transfer.added_ = false;
  transfer.cancelled_ = false;
  if (!transfer.pendingStart_) transfer.group_ = nullptr;
}

void TransferGroup::End(Transfer& transfer, Failure failure) {
  transfer.failure_ = failure;
  Remove(transfer);
  ended_.push_back(&transfer);
}

void TransferGroup::EndAll(Failure failure) {
  while (!running_.empty()) End(*running_.back(), failure);
}

void TransferGroup::CollectEnded() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    const auto it = std::find_if(running_.begin(), running_.end(),
                                 [&](const Transfer* t) { return t->easy_.get() == message->easy_handle; });
    if (it == running_.end()) continue;
    Transfer& t = **it;
    // A refusal of ours shows as libcurl's write error; say what it was.
    End(t, t.refused_     ? Failure::kRefused
           : t.untrusted_ ? Failure::kCertificate
           : t.stopped_   ? Failure::kStopped
                          : FailureOf(message->data.result));
  }
}

bool TransferGroup::Perform() {
  int active = 0;
  inPerform_ = true;
  const CURLMcode code = curl_multi_perform(multi_.get(), &active);
  inPerform_ = false;
  // What the callbacks asked for, now that libcurl allows it: cancels first,
  // since a transfer may have been cancelled and started again.
  for (Transfer* t : std::exchange(deferredCancels_, {})) {
    if (t->added_ && t->cancelled_) Remove(*t);
  }
  for (Transfer* t : std::exchange(deferredStarts_, {})) {
    if (t->pendingStart_) t->StartDeferred();
  }
  return code == CURLM_OK;
}

std::span<Transfer* const> TransferGroup::Wait(std::optional<Clock::time_point> until) {
  ended_.clear();
  if (running_.empty()) return ended_;
  Clock::time_point now = Clock::now();
  // The time since the last wait is none of the transfers' silence.
  for (Transfer* t : running_) {
    const auto away = now - std::max(waitEnded_, t->lastActivity_);
    t->lastActivity_ += away;
    t->started_ += away;
  }
  PumpWhileBusy();
  if (StopRequested()) {
    EndAll(Failure::kStopped);
  } else {
    for (;;) {
      delivered_ = false;
      if (!Perform()) {
        EndAll(Failure::kBroken);
        break;
      }
      CollectEnded();
      // Also after a pass that delivered: one transfer's bytes must not hide
      // another's silence.
      now = Clock::now();
      for (std::size_t i = running_.size(); i-- > 0;) {
        if (running_[i]->OutOfBounds(now)) End(*running_[i], Failure::kSilence);
      }
      if (delivered_ || !ended_.empty() || running_.empty()) break;
      if (until && now >= *until) break;
      PumpWhileBusy();
      if (StopRequested()) {
        EndAll(Failure::kStopped);
        break;
      }
      auto slice = kWaitSlice;
      if (until) {
        slice = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*until - now),
                           std::chrono::milliseconds(1), kWaitSlice);
      }
      curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(slice.count()), nullptr);
    }
  }
  waitEnded_ = now;
  return ended_;
}

// ---------------------------------------------------------------------------

Transfer::Transfer(std::unique_ptr<CurlHandle, EasyCloser> easy) : easy_(std::move(easy)) {}

std::unique_ptr<Transfer> Transfer::Create() {
  if (!LibraryReady()) return nullptr;
  std::unique_ptr<CurlHandle, EasyCloser> easy(curl_easy_init());
  if (!easy) return nullptr;
  return std::unique_ptr<Transfer>(new Transfer(std::move(easy)));
}

Transfer::~Transfer() {
  assert((group_ == nullptr || !group_->inPerform_) && "a transfer destroyed from a callback of its group");
  if (group_ == nullptr) return;
  if (pendingStart_) {
    auto& starts = group_->deferredStarts_;
    starts.erase(std::remove(starts.begin(), starts.end(), this), starts.end());
    pendingStart_.reset();
  }
  if (added_) group_->Remove(*this);
}

void Transfer::Cancel() {
  if (!Running()) return;
  failure_ = Failure::kStopped;
  if (pendingStart_) {
    // Not yet added: it only has to be forgotten.
    pendingStart_.reset();
    auto& starts = group_->deferredStarts_;
    starts.erase(std::remove(starts.begin(), starts.end(), this), starts.end());
    if (!added_) group_ = nullptr;
    return;
  }
  if (group_->inPerform_) {
    cancelled_ = true;
    group_->deferredCancels_.push_back(this);
    return;
  }
  group_->Remove(*this);
}

void Transfer::Reset(Receiver& receiver, const Bounds& bounds) {
  failure_ = Failure::kNone;
  refused_ = false;
  untrusted_ = false;
  stopped_ = false;
  connected_ = false;
  sent_ = 0;
  receiver_ = &receiver;
  bounds_ = bounds;
}

bool Transfer::Start(TransferGroup& group, Request request, Receiver& receiver) {
  Cancel();
  // A zero byte would reach libcurl as "%00"; no address holds one.
  if (request.address.empty() || request.address.find('\0') != Text::npos) {
    failure_ = Failure::kBadAddress;
    return false;
  }
  if (group.inPerform_ || added_) {
    // From a callback: libcurl may not be handed a handle now, nor this one
    // be set up while it may still be in the multi handle.
    assert(group_ == nullptr || group_ == &group);
    Reset(receiver, request.bounds);
    pendingStart_ = std::move(request);
    group_ = &group;
    group.deferredStarts_.push_back(this);
    return true;
  }
  Reset(receiver, request.bounds);
  Configure(request);
  started_ = lastActivity_ = Clock::now();
  if (!group.Add(*this)) {
    failure_ = Failure::kSetup;
    return false;
  }
  return true;
}

void Transfer::StartDeferred() {
  Request request = std::move(*pendingStart_);
  pendingStart_.reset();
  Configure(request);
  started_ = lastActivity_ = Clock::now();
  TransferGroup& group = *group_;
  if (!group.Add(*this)) {
    failure_ = Failure::kSetup;
    group_ = nullptr;
    // Reported by the wait that carried the start out, as any other end.
    group.ended_.push_back(this);
  }
}

void Transfer::Configure(Request& request) {
  CURL* h = easy_.get();
  curl_easy_reset(h);  // drops the settings of the exchange before, and its pointers into this object
  headers_.reset();
  proxyHeaders_.reset();
  for (const std::string& line : request.headers) Append(headers_, line);
  for (const std::string& line : request.proxyHeaders) Append(proxyHeaders_, line);
  body_ = std::move(request.body);

  curl_easy_setopt(h, CURLOPT_URL, EncodeAddress(request.address).c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  if (request.http11) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (request.pathAsIs) curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);

  // The proxy is always set, so that libcurl never reads the environment on
  // its own ("" for direct); no_proxy applies only to the variables' proxies.
  ProxyChoice proxy;
  switch (request.proxy) {
    case ProxyUse::kNone:
      break;
    case ProxyUse::kNamed:
      proxy.proxy = request.proxyName;
      break;
    case ProxyUse::kSystem:
    case ProxyUse::kSystemFixedOnly:
      proxy = SystemProxyFor(EncodeAddress(request.address), request.proxy == ProxyUse::kSystem);
      break;
  }
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, proxy.noProxy.c_str());
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());
  curl_easy_setopt(h, CURLOPT_PROXYHEADER, proxyHeaders_.get());
  if (!request.userAgent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, request.userAgent.c_str());

  // Nobody on the way may answer in a server's name.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &Callbacks::BeforeRequest);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, this);
#endif

  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, Milliseconds(request.bounds.connect));
  // The socket's own receive buffer is left to the system: one set by hand
  // turns off Windows' (and Linux's) tuning of the receive window, which
  // already lets a read take the whole buffer on a fast link.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Callbacks::Header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Callbacks::Body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  if (!body_.empty()) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Callbacks::Progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  const std::string method = request.method.empty() ? "GET" : request.method;
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && body_.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // POST keeps libcurl's own method so that a 301/302/303 turns into a GET
    // as in a browser; every other method is sent as named.
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST" || method == "PUT" || !body_.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body_.data());
    }
  }
}

std::chrono::milliseconds Transfer::Silence() const {
  return sent_ < static_cast<std::int64_t>(body_.size()) ? bounds_.sendSilence : bounds_.silence;
}

bool Transfer::OutOfBounds(Clock::time_point now) {
  if (!connected_) {
    // A reused connection shows no connect time, only the start of the
    // transfer.
    curl_off_t connectTime = 0, pretransferTime = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_CONNECT_TIME_T, &connectTime);
    curl_easy_getinfo(easy_.get(), CURLINFO_PRETRANSFER_TIME_T, &pretransferTime);
    connected_ = connectTime > 0 || pretransferTime > 0;
    if (connected_) lastActivity_ = std::max(lastActivity_, now);
  }
  return connected_ ? now - lastActivity_ > Silence() : now - started_ > bounds_.connect + Silence();
}

std::int32_t Transfer::ResponseCode() const {
  long code = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &code);
  return static_cast<std::int32_t>(code);
}

}  // namespace qm::net
