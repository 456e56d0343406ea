// The one libcurl engine under the network faces: the request object of
// http_request.h (the resolver's requests) and the ranged face of
// range_fetch.h (downloads). Internal to platform/: only the faces use it,
// each keeping its own contract on top, and only this engine names libcurl.
//
// It owns what the faces share:
// - libcurl's global set-up (once), the handles and their owners: a
//   TransferGroup owns a multi handle, which keeps the connections for later
//   transfers; a Transfer owns an easy handle and its header lists;
// - the wait: TransferGroup::Wait drives every transfer of the group in slices
//   of at most kWaitSlice, pumps the window between slices, ends a transfer
//   that stays silent beyond its bounds and ends them all at once on a stop
//   request (RequestStop);
// - the policies: certificates are always verified (peer and host name, the
//   system's store on Windows); only http and https, on redirects too; at
//   most kMaxRedirects redirects; one rule for addresses (EncodeAddress); one
//   receive buffer (kReceiveBuffer);
// - one reading of libcurl's results (Failure), which reasons.h maps to each
//   face's public reasons in one table;
// - the reading of what faces exchange as text: header blocks
//   (SplitHeaderBlock) and HTTP dates (ParseHttpDate).
//
// Several transfers may share a group and be driven by one wait: each has a
// Receiver of its own for what arrives.
//
// libcurl must not have a handle added to or taken out of its multi handle
// while it calls back. A Receiver may still cancel or start any transfer of
// its group (a download that learns the file changed stops every other
// connection): inside a callback the group only records the change, the
// cancelled transfer hears nothing more, and the change is carried out as
// soon as libcurl has returned. Destroying a transfer or its group from a
// callback is a mistake that debug builds assert.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

struct curl_slist;

namespace qm::net {

inline constexpr std::chrono::milliseconds kWaitSlice{50};
inline constexpr long kMaxRedirects = 20;
// libcurl's receive buffer, its largest: each read from the socket is a
// system call (and a round trip to the server under Wine), so a download
// takes its bytes in as few reads as the socket allows.
inline constexpr long kReceiveBuffer = 512 * 1024;

// Sets libcurl up on the first call; false when it cannot be.
bool LibraryReady();

// The address as it goes on the wire: code page 936 made UTF-8, then every
// byte of 0x80 and above, every control byte and the space percent-encoded,
// as a browser sends what it shows. An address already encoded stays as it is.
std::string EncodeAddress(const Text& address);

// The lines of a header block (CR LF between them), empty lines left out.
std::vector<std::string> SplitHeaderBlock(std::string_view block);

// An HTTP date (any of the three forms HTTP allows) as seconds since 1970;
// nothing when it is not one.
std::optional<std::int64_t> ParseHttpDate(const std::string& date);

// Why a transfer ended without its answer.
enum class Failure {
  kNone,
  kSetup,           // libcurl could not take the transfer on
  kBadAddress,      // empty, unparseable, or a scheme other than http and https (a redirect's too)
  kResolve,         // unknown host
  kConnect,         // refused or unreachable
  kConnectTimeout,  // no connection within the connect bound
  kSilence,         // connected, then nothing moved within the silence bound
  kTls,             // the TLS handshake failed
  kCertificate,     // the server's certificate was not trusted
  kProxy,           // the proxy was not found, failed or refused the tunnel
  kRedirects,       // more than kMaxRedirects
  kBadContent,      // a content coding libcurl could not decode
  kRefused,         // the receiver refused what arrived (a bound of its own)
  kBroken,          // any other failure on the way: cut, reset, shorter than announced
  kStopped,         // the user is leaving (RequestStop); the last (reasons.h has a row for each)
};

// Bounds of one transfer. libcurl bounds the connect phase (resolving,
// connecting, TLS, a proxy's tunnel). Once connected, a silence longer than
// the bound ends the transfer: `sendSilence` while the request body goes
// out, `silence` otherwise. Silence counts only while a wait drives the
// transfer, so a caller that pulls the answer piece by piece is not charged
// for the time it spends between pulls. Should the connection never be
// seen, connect plus silence from the start still ends the wait.
struct Bounds {
  std::chrono::milliseconds connect{30000};
  std::chrono::milliseconds silence{60000};
  std::chrono::milliseconds sendSilence{60000};
};

enum class ProxyUse {
  kNone,             // direct, whatever the environment or the system says
  kSystem,           // the system's proxy for the address (system_proxy.h)
  kSystemFixedOnly,  // the same without a configuration script or detection
  kNamed,            // `proxyName` only
};

// What one transfer sends and how.
struct Request {
  Text address;        // code page 936; crosses by EncodeAddress
  std::string method;  // "" or "GET": a GET; "HEAD" without a body; "POST" as libcurl sends it (a
                       // 301/302/303 turns it into a GET); any other token as named
  std::string body;    // sent as it is with POST, PUT, or when not empty
  // Lines for the server, sent byte for byte; "Name:" drops the engine's own
  // header of that name, "Name;" sends Name with an empty value.
  std::vector<std::string> headers;
  std::vector<std::string> proxyHeaders;  // lines for the proxy's tunnel only
  std::string userAgent;                  // "": none is sent
  ProxyUse proxy = ProxyUse::kNone;
  std::string proxyName;  // "host:port" for ProxyUse::kNamed
  bool followRedirects = true;
  bool http11 = false;    // HTTP/1.1 only, never HTTP/2
  bool pathAsIs = false;  // "/./" and "/../" reach the server as written
  Bounds bounds;
};

// Takes what a transfer receives, in order, on the thread that waits.
class Receiver {
 public:
  virtual ~Receiver() = default;
  // One header line as received, line end included; a new status line
  // starts the head of the next response (an interim answer, a redirect, a
  // proxy's answer to its tunnel when that is not suppressed). False refuses
  // it and ends the transfer (Failure::kRefused).
  virtual bool Header(std::string_view line) = 0;
  // Bytes of the body as they came (no content coding is undone here).
  // False refuses them and ends the transfer (Failure::kRefused).
  virtual bool Body(const std::uint8_t* data, std::size_t size) = 0;
};

class Transfer;

// libcurl's handles are `void` in C++.
using CurlHandle = void;
struct MultiCloser {
  void operator()(CurlHandle* handle) const;
};
struct EasyCloser {
  void operator()(CurlHandle* handle) const;
};
struct ListCloser {
  void operator()(curl_slist* list) const;
};

// Transfers that are driven together, over one multi handle that keeps the
// connections for the transfers after them.
class TransferGroup {
 public:
  // Null when libcurl cannot be set up.
  static std::unique_ptr<TransferGroup> Create();
  // Transfers still running are ended (Failure::kStopped) and leave the group.
  ~TransferGroup();
  TransferGroup(const TransferGroup&) = delete;
  TransferGroup& operator=(const TransferGroup&) = delete;

  // Advances every running transfer of the group. Returns as soon as one pass
  // of libcurl has delivered something to a receiver or ended a transfer;
  // until then it waits for the network in slices of at most kWaitSlice,
  // pumping the window on entry and between them (PumpWhileBusy), ends each transfer
  // silent beyond its bounds (kSilence), and ends every transfer at once on a
  // stop request (kStopped), before any pass too. Returns at once when none
  // runs. The result lists the transfers that ended in this call; it stays
  // valid until the next Wait. With `until`, it returns by then as well.
  std::span<Transfer* const> Wait(std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

  bool Idle() const { return running_.empty(); }
  // libcurl is calling back into one of the group's receivers.
  bool InCallback() const { return inPerform_; }

 private:
  friend class Transfer;
  friend struct Callbacks;
  using Clock = std::chrono::steady_clock;
  explicit TransferGroup(std::unique_ptr<CurlHandle, MultiCloser> multi);
  bool Add(Transfer& transfer);
  void Remove(Transfer& transfer);
  void End(Transfer& transfer, Failure failure);
  void EndAll(Failure failure);
  void CollectEnded();
  // One pass of libcurl, then the cancels and starts its callbacks asked for.
  bool Perform();

  std::unique_ptr<CurlHandle, MultiCloser> multi_;
  std::vector<Transfer*> running_;
  std::vector<Transfer*> ended_;
  bool inPerform_ = false;
  std::vector<Transfer*> deferredCancels_;  // still in the multi handle, heard no more
  std::vector<Transfer*> deferredStarts_;   // set up, added once libcurl returns
  Clock::time_point waitEnded_;
  bool delivered_ = false;  // a receiver got something in this pass
};

// One exchange at a time on an easy handle of its own; it can be started
// again for the next exchange once ended.
class Transfer {
 public:
  // Null when libcurl cannot be set up.
  static std::unique_ptr<Transfer> Create();
  // Leaves its group first when still running.
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sets the transfer up for `request` and adds it to `group`, whose waits
  // then advance it; `receiver` gets what arrives and must outlive the
  // transfer's run. A transfer still running is ended first. False when it
  // cannot start (Result() says why: kBadAddress for an empty address or
  // one holding a zero byte).
  bool Start(TransferGroup& group, Request request, Receiver& receiver);

  bool Running() const { return (added_ && !cancelled_) || pendingStart_.has_value(); }
  // Ends a running transfer now, without its answer (kStopped); it is not
  // among those a wait reports. Its connection is closed unless the answer
  // was whole. From a callback it takes effect once libcurl returns; nothing
  // more reaches the receiver meanwhile.
  void Cancel();
  // kNone while running and after a complete exchange.
  Failure Result() const { return failure_; }
  // The status code of the last response received, 0 before one.
  std::int32_t ResponseCode() const;

 private:
  friend class TransferGroup;
  using Clock = std::chrono::steady_clock;
  explicit Transfer(std::unique_ptr<CurlHandle, EasyCloser> easy);
  void Configure(Request& request);
  void Reset(Receiver& receiver, const Bounds& bounds);
  // Sets up and adds a start asked for from a callback.
  void StartDeferred();
  std::chrono::milliseconds Silence() const;
  bool OutOfBounds(Clock::time_point now);

  friend struct Callbacks;  // libcurl's callbacks, in transfer.cpp

  std::unique_ptr<CurlHandle, EasyCloser> easy_;
  std::unique_ptr<curl_slist, ListCloser> headers_;
  std::unique_ptr<curl_slist, ListCloser> proxyHeaders_;
  std::string body_;  // libcurl reads the body from here while it runs

  TransferGroup* group_ = nullptr;  // set while running or about to
  Receiver* receiver_ = nullptr;
  bool added_ = false;                   // in the multi handle of group_
  bool cancelled_ = false;               // cancelled from a callback: heard no more, out once libcurl returns
  std::optional<Request> pendingStart_;  // started from a callback: set up once libcurl returns
  Failure failure_ = Failure::kNone;
  bool refused_ = false;
  bool untrusted_ = false;  // the system refused the server's certificate (Windows)
  bool stopped_ = false;    // a stop request ended it inside libcurl's pass

  Bounds bounds_;
  Clock::time_point started_;
  Clock::time_point lastActivity_;
  bool connected_ = false;
  std::int64_t sent_ = 0;
};

}  // namespace qm::net
