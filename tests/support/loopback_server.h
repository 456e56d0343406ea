// A real HTTP/1.1 server on 127.0.0.1 for the tests: it records every request
// exactly as it arrived (header order and spelling included) and answers with
// canned replies that can also misbehave (stall, drop the connection, trickle).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // as on the request line: a path, or a full address when sent to a proxy
  std::string version;
  HeaderList headers;  // in arrival order, names as sent
  std::string head;    // the request line and header lines exactly as received
  std::string body;
  std::size_t index = 0;            // its place in Requests() (from 0, since the last ClearRequests)
  std::size_t openConnections = 0;  // connections open when it arrived, its own included

  // The value of the first header of that name (ASCII case ignored), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The header names in arrival order.
  std::vector<std::string> HeaderNames() const;
};

struct Reply {
  int status = 200;
  std::string reason;  // empty: the usual phrase for the status
  HeaderList headers;  // sent in this order, after the status line
  std::string body;
  // Adds "Content-Length" (unless chunked or already among the headers).
  bool contentLength = true;
  // Sends the body with chunked transfer coding.
  bool chunked = false;
  // Waits this long before sending anything (a silent server).
  std::chrono::milliseconds delayBeforeHead{0};
  // Sends the body in pieces of this size with a pause between them (0: at once).
  std::size_t pieceSize = 0;
  std::chrono::milliseconds pieceDelay{0};
  // Drops the connection after this many body bytes (npos: never).
  std::size_t dropAfter = static_cast<std::size_t>(-1);
  // After the body, keeps the connection open and silent this long.
  std::chrono::milliseconds stallAfterBody{0};
  // Keeps the connection for the next request instead of closing it.
  bool keepAlive = false;
  // A body made as it is sent instead of `body`, so that one of many
  // gigabytes costs neither memory nor disk: `generatedLength` bytes from
  // `generatedOffset` of what `generator` makes (it fills `size` bytes at
  // `out` with the bytes from `offset` on).
  std::function<void(std::uint64_t offset, char* out, std::size_t size)> generator;
  std::uint64_t generatedOffset = 0;
  std::uint64_t generatedLength = 0;

  static Reply Text(std::string body, std::string contentType = "text/html; charset=utf-8");
  static Reply Status(int status, std::string body = {});
  static Reply Redirect(int status, std::string location);
};

// How a host answers a request for a range that it serves.
enum class RangeAnswer {
  kAsked,           // 206 with the range asked for
  kOther,           // 206 with the bytes of another range, and a Content-Range naming that one
  kNoContentRange,  // 206 with the range asked for and no Content-Range
  kStarRange,       // 206 with the range asked for and "Content-Range: bytes */SIZE"
  kGarbledRange,    // 206 with the range asked for and a Content-Range nobody can read
};

// A file as a download host serves it, with the habits of real hosts.
struct HostedFile {
  std::string body;  // the bytes, or empty with `generator` and `size`
  std::function<void(std::uint64_t offset, char* out, std::size_t size)> generator;
  std::uint64_t size = 0;
  std::string etag = "\"v1\"";  // "" sends none
  std::string lastModified;
  // Honours "Range: bytes=A-B" (and If-Range). False: every request gets 200
  // and the whole body, with "Accept-Ranges: bytes" all the same when
  // `advertiseRanges`.
  bool ranges = true;
  bool advertiseRanges = true;  // sends "Accept-Ranges: bytes"
  RangeAnswer rangeAnswer = RangeAnswer::kAsked;
  // Serves the range even when If-Range names another version.
  bool ignoreIfRange = false;
  // Each answer drops after this many body bytes (npos: never).
  std::size_t dropAfter = static_cast<std::size_t>(-1);
  // A 206 drops after half of its bytes.
  bool partialBreaksHalfway = false;
  // A request that arrives while more than this many connections are open,
  // its own included, gets 503 (0: no limit; 1: one connection at a time).
  std::size_t connectionLimit = 0;
  // From the request at `laterFrom` in the server's Requests() on, `*later`
  // is served instead: another version (other bytes, another validator), as
  // when the file is uploaded again while it is being fetched.
  std::shared_ptr<const HostedFile> later;
  std::size_t laterFrom = static_cast<std::size_t>(-1);
};

// The answer of a host for `file`: 200 with the whole body, or 206 with the
// range asked for when ranges are honoured and an If-Range validator (ETag or
// Last-Modified) still holds; 416 for a range beyond the end; and the habits
// `file` asks for.
Reply ServeFile(const RecordedRequest& request, const HostedFile& file);

using Handler = std::function<Reply(const RecordedRequest&)>;

class LoopbackServer {
 public:
  // Listens on 127.0.0.1 at `port` (0: a free port picked by the system).
  explicit LoopbackServer(Handler handler, int port = 0);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int Port() const;
  // "http://127.0.0.1:PORT" without a trailing slash.
  std::string Origin() const;

  // Every request received so far, in order.
  std::vector<RecordedRequest> Requests() const;
  // How many connections were accepted so far.
  std::size_t Connections() const;
  // Connections open now.
  std::size_t OpenConnections() const;
  // Body bytes sent so far, over every connection.
  std::uint64_t BodyBytesSent() const;
  void ClearRequests();
  // Replaces the handler for the next requests.
  void SetHandler(Handler handler);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qm::test
