#include "platform/net/http_request.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/busy.h"
#include "base/utf8.h"
#include "platform/codepage/codepage.h"
#include "platform/net/reasons.h"
#include "platform/net/transfer.h"

namespace qm {
namespace {

constexpr std::int32_t kDefaultResolveMs = 0;
constexpr std::int32_t kDefaultConnectMs = 60000;
constexpr std::int32_t kDefaultSendMs = 30000;
constexpr std::int32_t kDefaultReceiveMs = 30000;

std::size_t g_bodyLimit = kDefaultHttpBodyLimit;

bool IsToken(std::string_view name) {
  if (name.empty()) return false;
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return std::all_of(name.begin(), name.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kMarks.find(c) != std::string_view::npos;
  });
}

// A line break in a value would start a header of the caller's making.
bool IsSafeValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Text LocalHeaderLine(std::string_view line) { return IsValidUtf8(line) ? Utf8ToCp936(line) : Text(line); }

// What one exchange has received so far, within the bounds of an answer.
class Exchange final : public net::Receiver {
 public:
  bool Body(const std::uint8_t* data, std::size_t size) override {
    if (size > g_bodyLimit - body.size()) return false;
    body.insert(body.end(), data, data + size);
    return true;
  }

  bool Header(std::string_view line) override {
    if (line.size() > kHttpHeadLimit - headLines.size()) return false;
    // A status line starts a new response (a redirect, an interim 1xx, the
    // proxy's answer to a tunnel): only the last one's headers are kept.
    if (line.starts_with("HTTP/")) {
      headLines.clear();
      return true;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (!line.empty()) headLines.append(line).append("\r\n");
    return true;
  }

  Bytes body;
  std::string headLines;  // header lines of the latest response, each ended by "\r\n"
};

class EngineRequest final : public HttpRequest {
 public:
  EngineRequest(std::unique_ptr<net::TransferGroup> group, std::unique_ptr<net::Transfer> transfer)
      : group_(std::move(group)), transfer_(std::move(transfer)) {}

  void SetTimeouts(std::int32_t resolveMs, std::int32_t connectMs, std::int32_t sendMs,
                   std::int32_t receiveMs) override {
    resolveMs_ = resolveMs > 0 ? resolveMs : kDefaultResolveMs;
    connectMs_ = connectMs > 0 ? connectMs : kDefaultConnectMs;
    sendMs_ = sendMs > 0 ? sendMs : kDefaultSendMs;
    receiveMs_ = receiveMs > 0 ? receiveMs : kDefaultReceiveMs;
  }

  void SetProxy(std::int32_t setting, const Text& server) override {
    proxySetting_ = setting == kProxyNamed || setting == kProxyDirect ? setting : kProxyDefault;
    proxy_ = setting == kProxyNamed ? Cp936ToUtf8(server) : std::string();
    if (setting == kProxyNamed && proxy_.empty()) proxySetting_ = kProxyDirect;
  }

  void SetRequestHeader(const Text& name, const Text& value) override {
    std::string n = Cp936ToUtf8(name);
    std::string v = Cp936ToUtf8(value);
    if (!IsToken(n) || !IsSafeValue(v)) return;
    for (auto& header : headers_) {
      if (EqualsIgnoringAsciiCase(header.first, n)) {
        header.second = std::move(v);
        return;
      }
    }
    headers_.emplace_back(std::move(n), std::move(v));
  }

  void Open(const Text& method, const Text& url, bool /*async*/) override {
    ClearResponse();
    method_ = Cp936ToUtf8(method);
    url_ = url;
    opened_ = IsToken(method_);
  }

  void SetOption(std::int32_t index, std::int32_t value) override {
    // Certificate errors are never ignored, so that nobody on the way can
    // answer in a server's name; the write is accepted and has no effect.
    if (index == kOptionRedirects) followRedirects_ = value != 0;
  }

  void Send(const Text& body) override { SendBody(Cp936ToUtf8(body)); }
  void Send(const Bytes& body) override { SendBody(std::string(body.begin(), body.end())); }

  Bytes ResponseBody() override { return body_; }
  Text GetAllResponseHeaders() override { return responseHeaders_; }
  std::int32_t Status() override { return status_; }
  HttpFailure LastFailure() const override { return failure_; }

 private:
  void ClearResponse() {
    body_.clear();
    responseHeaders_.clear();
    status_ = 0;
  }

  bool HasHeader(std::string_view name) const {
    return std::any_of(headers_.begin(), headers_.end(),
                       [&](const auto& header) { return EqualsIgnoringAsciiCase(header.first, name); });
  }

  void SendBody(std::string body) {
    ClearResponse();
    failure_ = HttpFailure::None;
    if (!opened_) {
      failure_ = HttpFailure::NotOpened;
      headers_.clear();
      return;
    }
    opened_ = false;
    failure_ = StopRequested() ? HttpFailure::Stopped : Perform(std::move(body));
    headers_.clear();  // the next request starts with no headers
  }

  // Lines for the server and for the proxy's tunnel.
  void AddHeaderLines(net::Request& request) const {
    const bool tunnelled = !proxy_.empty() && StartsWithIgnoringAsciiCase(url_, "https:");
    for (const auto& [name, value] : headers_) {
      const bool blank = value.find_first_not_of(" \t") == std::string::npos;
      // "Name;" is the engine's way of sending a header with an empty value.
      std::string line = blank ? name + ";" : name + ": " + value;
      if (EqualsIgnoringAsciiCase(name, "Content-Length")) continue;
      if (EqualsIgnoringAsciiCase(name, "Proxy-Authorization")) {
        // A proxy credential is for the proxy only, never for the server.
        if (proxy_.empty()) continue;
        (tunnelled ? request.proxyHeaders : request.headers).push_back(std::move(line));
        continue;
      }
      request.headers.push_back(std::move(line));
    }
    // "Name:" keeps the engine from adding a header of its own that the
    // caller did not ask for.
    for (const char* name : {"Accept", "Expect", "Content-Type", "Proxy-Connection"}) {
      if (!HasHeader(name)) request.headers.push_back(std::string(name) + ":");
    }
    request.proxyHeaders.emplace_back("Proxy-Connection:");
  }

  HttpFailure Perform(std::string body) {
    net::Request request;
    request.address = url_;
    request.method = method_;
    request.body = std::move(body);
    AddHeaderLines(request);
    request.proxy = proxySetting_ == kProxyNamed    ? net::ProxyUse::kNamed
                    : proxySetting_ == kProxyDirect ? net::ProxyUse::kNone
                                                    : net::ProxyUse::kSystem;
    request.proxyName = proxy_;
    request.followRedirects = followRedirects_;
    request.http11 = true;
    request.pathAsIs = true;
    // Resolving and connecting share one bound, their sum.
    request.bounds.connect = std::chrono::milliseconds(std::min<std::int64_t>(
        static_cast<std::int64_t>(resolveMs_) + connectMs_, std::numeric_limits<std::int32_t>::max()));
    request.bounds.silence = std::chrono::milliseconds(receiveMs_);
    request.bounds.sendSilence = std::chrono::milliseconds(sendMs_);

    Exchange x;
    if (transfer_->Start(*group_, std::move(request), x)) {
      while (transfer_->Running()) group_->Wait();
    }
    if (transfer_->Result() != net::Failure::kNone) return net::ReasonsFor(transfer_->Result()).request;

    status_ = transfer_->ResponseCode();
    body_ = std::move(x.body);
    for (const std::string& line : net::SplitHeaderBlock(x.headLines)) {
      responseHeaders_ += LocalHeaderLine(line) + "\r\n";
    }
    return HttpFailure::None;
  }

  std::unique_ptr<net::TransferGroup> group_;  // keeps the connections that later requests may reuse
  std::unique_ptr<net::Transfer> transfer_;

  std::int32_t resolveMs_ = kDefaultResolveMs;
  std::int32_t connectMs_ = kDefaultConnectMs;
  std::int32_t sendMs_ = kDefaultSendMs;
  std::int32_t receiveMs_ = kDefaultReceiveMs;
  std::int32_t proxySetting_ = kProxyDefault;
  std::string proxy_;  // UTF-8, kProxyNamed's
  bool followRedirects_ = true;

  std::vector<std::pair<std::string, std::string>> headers_;  // UTF-8, in the order first set
  std::string method_;
  Text url_;
  bool opened_ = false;

  Bytes body_;
  Text responseHeaders_;
  std::int32_t status_ = 0;
  HttpFailure failure_ = HttpFailure::None;
};

HttpRequestRef CreateEngineRequest() {
  std::unique_ptr<net::TransferGroup> group = net::TransferGroup::Create();
  std::unique_ptr<net::Transfer> transfer = net::Transfer::Create();
  if (!group || !transfer) return nullptr;
  return std::make_shared<EngineRequest>(std::move(group), std::move(transfer));
}

std::function<HttpRequestRef()>& Factory() {
  static std::function<HttpRequestRef()> factory;
  return factory;
}

}  // namespace

HttpRequestRef CreateHttpRequest() { return Factory() ? Factory()() : CreateEngineRequest(); }

void SetHttpRequestFactory(std::function<HttpRequestRef()> factory) { Factory() = std::move(factory); }

std::size_t SetHttpBodyLimit(std::size_t bytes) { return std::exchange(g_bodyLimit, bytes); }

}  // namespace qm
