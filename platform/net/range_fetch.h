// The downloads' face: several exchanges, each for a whole body or a range of
// it, driven together by one bounded wait over the one engine (transfer.h),
// each handing the head and the body bytes of its answer to a receiver as
// they arrive. The download command's ranged, resumable and parallel
// transfers go through it, and DownloadToMemory's single exchange too.
//
// What to ask for, when to try again and where the bytes go is the caller's
// (download/); this face carries the exchanges out, reads what a ranged
// download needs from the heads, decodes a gzip or deflate body (within the
// DecodedSizeBound of internet.h) and says how each exchange ended. Each
// request carries its own bounds; the proxy follows the access type
// (internet.h); redirects, certificates and addresses are the engine's, as
// for the request object.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/text.h"

namespace qm {

// What the head of the final answer says, for a ranged download.
struct FetchHead {
  int status = 0;
  std::optional<std::int64_t> contentLength;  // as sent: the coded bytes when coded
  // "Content-Range: bytes FIRST-LAST/TOTAL" (TOTAL "*": unknown); "bytes
  // */TOTAL" (an answer to a range that cannot be served) gives only TOTAL.
  std::optional<std::int64_t> rangeFirst;
  std::optional<std::int64_t> rangeLast;
  std::optional<std::int64_t> rangeTotal;
  bool rangeUnreadable = false;  // a Content-Range of any other form
  std::string etag;              // as sent ("W/" and quotes included)
  std::string lastModified;
  bool acceptsRanges = false;                      // "Accept-Ranges: bytes"
  std::optional<std::chrono::seconds> retryAfter;  // seconds, or a date made into seconds from now
  bool coded = false;                              // gzip or deflate: the receiver gets the decoded bytes
};

struct FetchRequest {
  Text url;
  // Header lines separated by CR LF, sent byte for byte; they replace the
  // lines of the same name that would be sent otherwise.
  Text headers;
  // From 0 on: "Range: bytes=FROM-", with `to` (the last byte) "FROM-TO".
  std::int64_t from = -1;
  std::int64_t to = -1;
  // Sent as If-Range along with a range: the server answers with the whole
  // body (200) unless the validator still holds.
  std::string ifRange;
  // The time to connect (TLS included), and the longest silence once
  // connected, for the head as for the body.
  std::chrono::milliseconds connectBound{30000};
  std::chrono::milliseconds stallBound{60000};
};

// How an exchange ended.
enum class FetchError {
  kNone,           // the whole answer arrived
  kBadAddress,     // empty, malformed, not http or https, or too many redirects
  kCannotConnect,  // unknown host, refused, no connection within the bound, TLS failure, proxy failure
  kCertificate,    // the server's certificate is not trusted
  kTimedOut,       // connected, then silent beyond the stall bound
  kBadContent,     // a content coding that cannot be decoded
  kTooLarge,       // a coded body grew beyond the DecodedSizeBound
  kBroken,         // cut, reset, shorter than announced
  kRefused,        // the receiver refused the head or the bytes
  kStopped,        // a stop request, or Cancel
};

// Gets what one exchange receives, in order, on the thread that waits.
class FetchReceiver {
 public:
  virtual ~FetchReceiver() = default;
  // The head of the final answer, before its body. False ends the exchange
  // (kRefused).
  virtual bool Head(const FetchHead& head) = 0;
  // Bytes of the body in order (decoded when coded). False ends the
  // exchange (kRefused).
  virtual bool Body(const std::uint8_t* data, std::size_t size) = 0;
};

class FetchGroup;

// One connection's exchanges, one at a time. It must go before its group.
class FetchExchange {
 public:
  ~FetchExchange();
  FetchExchange(const FetchExchange&) = delete;
  FetchExchange& operator=(const FetchExchange&) = delete;

  // Starts an exchange for `request` (one still running is ended first);
  // `receiver` gets what arrives and must outlive the exchange. The group's
  // waits advance it. False when it cannot start (Error() says why).
  bool Start(const FetchRequest& request, FetchReceiver& receiver);
  bool Running() const;
  // How the last exchange ended; kNone while it runs.
  FetchError Error() const;
  // The body bytes of this exchange as they came over the wire (the coded
  // bytes when coded).
  std::int64_t WireBytes() const;
  // The head of the final answer arrived (a coding that cannot be decoded
  // ends the exchange before its receiver hears of the head).
  bool Answered() const;
  // Ends the exchange now (kStopped).
  void Cancel();

 private:
  friend class FetchGroup;
  struct Impl;
  explicit FetchExchange(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class FetchGroup {
 public:
  using Clock = std::chrono::steady_clock;
  // Null when the engine cannot be set up or the access type is unknown
  // (the access types and the agent name of internet.h).
  static std::unique_ptr<FetchGroup> Open(const Text& agent, int accessType);
  ~FetchGroup();
  FetchGroup(const FetchGroup&) = delete;
  FetchGroup& operator=(const FetchGroup&) = delete;

  // A connection of the group; null when none can be made.
  std::unique_ptr<FetchExchange> NewExchange();

  // Advances every running exchange and returns as soon as something arrived
  // or an exchange ended, or at `until`. Waits in slices that keep the window
  // painted; a stop request ends every exchange at once. With none running it
  // only waits for `until`, in the same slices, returning at once on a stop
  // request.
  void Wait(Clock::time_point until);

 private:
  friend class FetchExchange;
  struct Impl;
  explicit FetchGroup(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm
