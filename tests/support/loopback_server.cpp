/*
 * Runs a small HTTP/1.1 server for tests: the listener hands each accepted connection to
 * State::Serve, which reads requests, records them and takes a Reply from the current handler,
 * then writes the status line, headers and body, with any delays, pieces or drops the Reply asks
 * for. ServeFile builds such replies the way a download host would, with ranges, If-Range checks,
 * 416 answers and odd Content-Range forms. The request list, the connection counters, the handler
 * and the stopping flag live in State and are shared by connection threads and the public methods.
 * The destructor raises stopping and wakes any pauses before the listener is torn down.
 */
#include "tests/support/loopback_server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "tests/support/listener.h"
#include "tests/support/socket.h"

namespace qm::test {
namespace {

using sockets::Socket;

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // The sizes are compared first, so std::equal never reads past the end of b; the cast to
  // unsigned char keeps negative char values out of tolower.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Gives the phrase for the status line when Reply::reason is empty; any code not listed gets the
// generic "Status", so the line stays well formed.
std::string ReasonFor(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 503:
      return "Service Unavailable";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 407:
      return "Proxy Authentication Required";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

// Takes the first match, so for a repeated header the earlier value wins; a missing header and an
// empty one both give "", which only HasHeader tells apart.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualsIgnoreCase(n, name)) return v;
  }
  return {};
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualsIgnoreCase(h.first, name); });
}

// Repeated names stay in the list, each time they were sent.
std::vector<std::string> RecordedRequest::HeaderNames() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

Reply Reply::Text(std::string body, std::string contentType) {
  Reply r;
  r.headers.emplace_back("Content-Type", std::move(contentType));
  r.body = std::move(body);
  return r;
}

// Built on Text, so even an empty body carries the HTML content type.
Reply Reply::Status(int status, std::string body) {
  Reply r = Text(std::move(body));
  r.status = status;
  return r;
}

// Has no body, so Serve adds "Content-Length: 0".
Reply Reply::Redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

namespace {

// "bytes=A-B" or "bytes=A-" with A <= B; nullopt for anything else, which a
// host answers as if no range was asked for.
std::optional<std::pair<std::uint64_t, std::uint64_t>> ParseRange(const std::string& range) {
  // Marks an open end ("bytes=10-"); ServeFile clamps it to the last byte with std::min.
  constexpr std::uint64_t kOpen = static_cast<std::uint64_t>(-1);
  if (range.rfind("bytes=", 0) != 0) return std::nullopt;
  // Stops after 19 digits, so value stays below 10^19, which fits in 64 bits; a 20th digit is then
  // left where the '-' or the end is expected, and the range is refused.
  const auto number = [&](std::size_t& at, std::uint64_t& value) {
    const std::size_t from = at;
    value = 0;
    while (at < range.size() && range[at] >= '0' && range[at] <= '9' && at - from < 19)
      value = value * 10 + static_cast<std::uint64_t>(range[at++] - '0');
    return at > from;
  };
  std::size_t at = 6;
  std::uint64_t first = 0, last = kOpen;
  // "bytes=10-" leaves at on the end here, so last keeps kOpen; a suffix form such as "bytes=-5"
  // has no first number and is refused.
  if (!number(at, first) || at >= range.size() || range[at++] != '-') return std::nullopt;
  // "bytes=10-5" is refused because last < first.
  if (at < range.size() && (!number(at, last) || last < first)) return std::nullopt;
  // Anything after the range, such as a second range in "bytes=1-2,4-5", makes the whole header
  // unreadable.
  if (at != range.size()) return std::nullopt;
  return std::make_pair(first, last);
}

}  // namespace

Reply ServeFile(const RecordedRequest& request, const HostedFile& given) {
  // Once the request index reaches laterFrom, the reply comes from *later; recursing lets that
  // version apply its own `later` in turn.
  const HostedFile& file = given.later && request.index >= given.laterFrom ? *given.later : given;
  if (&file != &given) return ServeFile(request, file);
  // openConnections counts the request's own connection, so with a limit of 1 a second connection
  // open at the same time gets 503.
  if (file.connectionLimit > 0 && request.openConnections > file.connectionLimit) {
    return Reply::Status(503, "<html>one connection at a time</html>");
  }
  const std::uint64_t size = file.generator ? file.size : file.body.size();
  Reply r;
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  if (file.advertiseRanges) r.headers.emplace_back("Accept-Ranges", "bytes");
  if (!file.etag.empty()) r.headers.emplace_back("ETag", file.etag);
  if (!file.lastModified.empty()) r.headers.emplace_back("Last-Modified", file.lastModified);
  // For an empty file first and last are both 0, and the length is forced to 0 further down.
  std::uint64_t first = 0, last = size == 0 ? 0 : size - 1;
  bool partial = false;
  const auto range = ParseRange(request.Header("Range"));
  const std::string ifRange = request.Header("If-Range");
  // No If-Range means the range always holds; otherwise it must equal the ETag or the
  // Last-Modified value exactly.
  const bool current =
      file.ignoreIfRange || ifRange.empty() || ifRange == file.etag || ifRange == file.lastModified;
  // A range whose If-Range no longer holds is ignored, so the whole file goes out with 200.
  if (file.ranges && current && range) {
    // A start at or beyond the end gets 416 with no body; Serve then adds "Content-Length: 0".
    if (range->first >= size) {
      r.status = 416;
      r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return r;
    }
    first = range->first;
    // Clamps the open end: "bytes=0-" on a 1000-byte file serves 0-999.
    last = std::min(last, range->second);
    partial = true;
    r.status = 206;
    std::string contentRange;
    switch (file.rangeAnswer) {
      case RangeAnswer::kAsked:
        break;
      case RangeAnswer::kOther: {
        // As long as the range asked for, moved back by half its length, or
        // forward from the first byte.
        const std::uint64_t length = last - first + 1;
        // At least 1, so a one-byte range still moves. For a 1000-byte file, 400-599 (length 200,
        // shift 100) becomes 300-499, and 0-99 becomes 50-149.
        const std::uint64_t shift = std::max<std::uint64_t>(1, length / 2);
        if (first > 0) {
          first -= std::min(first, shift);
        } else if (size > 1) {
          first = std::min(shift, size - 1);
        }
        // Near the end the moved range can be shorter than the one asked for.
        last = std::min(size - 1, first + length - 1);
        break;
      }
      case RangeAnswer::kNoContentRange:
        // "-" stands for "send no header", which leaves "" free to mean "write the accurate one"
        // below.
        contentRange = "-";
        break;
      case RangeAnswer::kStarRange:
        contentRange = "bytes */" + std::to_string(size);
        break;
      case RangeAnswer::kGarbledRange:
        contentRange = "bytes " + std::to_string(first) + "-?/" + std::to_string(size) + "x";
        break;
    }
    // kAsked and kOther get an accurate header; for kOther it names the moved range.
    if (contentRange.empty()) {
      contentRange =
          "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
    }
    if (contentRange != "-") r.headers.emplace_back("Content-Range", contentRange);
  }
  // Without the size check an empty file would give 0 - 0 + 1 = 1.
  const std::uint64_t length = size == 0 ? 0 : last - first + 1;
  if (file.generator) {
    r.generator = file.generator;
    r.generatedOffset = first;
    r.generatedLength = length;
    // Set here because the body string is empty; Serve sees the header and does not add a
    // Content-Length of 0.
    r.headers.emplace_back("Content-Length", std::to_string(length));
  } else {
    // Within the body, so within size_t on 32-bit systems too.
    r.body = partial ? file.body.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(length))
                     : file.body;
  }
  r.dropAfter = file.dropAfter;
  // A 200-byte partial reply drops after 100 bytes; min keeps a smaller dropAfter from the file.
  if (partial && file.partialBreaksHalfway) {
    r.dropAfter = std::min<std::size_t>(r.dropAfter, static_cast<std::size_t>(length / 2));
  }
  return r;
}

struct LoopbackServer::State {
  Handler handler;
  std::atomic<bool> stopping{false};
  // Guards requests, accepted and handler, and is the mutex that wake waits with.
  mutable std::mutex mutex;
  std::condition_variable wake;  // interrupts the pauses of misbehaving replies
  std::vector<RecordedRequest> requests;
  std::size_t accepted = 0;
  // Atomic because BodyBytesSent and OpenConnections read it without the mutex.
  std::atomic<std::uint64_t> bodyBytes{0};
  std::atomic<std::size_t> open{0};
  // Last: its threads use the rest. A server that lives for a whole fuzzing
  // run sees a great many connections; each is closed once done.
  std::optional<sockets::Listener> listener;

  // Sleeps up to `d`; false when the server is stopping.
  bool Pause(std::chrono::milliseconds d) {
    // A zero pause returns at once but still reports stopping.
    if (d.count() <= 0) return !stopping;
    std::unique_lock lock(mutex);
    // The predicate is true once stopping is set, so a wake from the destructor makes Pause return
    // false.
    return !wake.wait_for(lock, d, [this] { return stopping.load(); });
  }

  bool SendAll(Socket fd, std::string_view data) const { return sockets::SendAll(fd, data, stopping); }

  // Appends what arrives next to `buffer`; false when the peer closed or the
  // server is stopping. Waits in short slices so that stopping is noticed.
  bool ReceiveMore(Socket fd, std::string& buffer) {
    for (;;) {
      // Waits in 100 ms slices, so stopping is seen within about that long; a slice with nothing
      // to read simply repeats.
      const int ready = sockets::WaitReadable(fd, 100);
      if (stopping) return false;
      if (ready <= 0) continue;
      char chunk[16384];
      const long n = sockets::ReceiveSome(fd, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  // Reads one request; false when the peer closed or sent garbage.
  bool ReadRequest(Socket fd, std::string& buffer, RecordedRequest& request) {
    std::size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      // A head that grows past 1 MiB without its blank line counts as garbage, which bounds the
      // buffer.
      if (buffer.size() > (1 << 20) || !ReceiveMore(fd, buffer)) return false;
    }
    // Keeps the CRLF of the last header line, so every header line ends in CRLF and the loop below
    // always finds an end.
    request.head = buffer.substr(0, headEnd + 2);
    std::size_t lineEnd = request.head.find("\r\n");
    const std::string line = request.head.substr(0, lineEnd);
    const std::size_t s1 = line.find(' ');
    const std::size_t s2 = line.rfind(' ');
    // Needs two distinct spaces, so "GET /" is refused; the target is whatever lies between the
    // first and the last space.
    if (s1 == std::string::npos || s2 == s1) return false;
    request.method = line.substr(0, s1);
    request.target = line.substr(s1 + 1, s2 - s1 - 1);
    request.version = line.substr(s2 + 1);
    for (std::size_t at = lineEnd + 2; at < request.head.size();) {
      const std::size_t end = request.head.find("\r\n", at);
      const std::string header = request.head.substr(at, end - at);
      const std::size_t colon = header.find(':');
      // A line with no colon is recorded whole as the name, with an empty value.
      std::string value = colon == std::string::npos ? "" : header.substr(colon + 1);
      // Strips leading spaces and tabs only; an all-blank value becomes "" because erase takes
      // npos as "to the end".
      value.erase(0, value.find_first_not_of(" \t"));
      request.headers.emplace_back(header.substr(0, colon), value);
      at = end + 2;
    }
    // Bytes after the head, such as a pipelined next request, stay in the buffer for the next
    // call.
    buffer.erase(0, headEnd + 4);
    // A missing or unreadable Content-Length gives 0, so no body is read.
    const std::size_t want = std::strtoul(request.Header("Content-Length").c_str(), nullptr, 10);
    while (buffer.size() < want) {
      if (!ReceiveMore(fd, buffer)) return false;
    }
    request.body = buffer.substr(0, want);
    buffer.erase(0, want);
    return true;
  }

  // A made body, with the misbehaviours a string body has (no chunking).
  bool SendGenerated(Socket fd, const Reply& reply) {
    // Sends up to dropAfter bytes of the generated length, whichever is smaller.
    const std::uint64_t limit = std::min<std::uint64_t>(reply.generatedLength, reply.dropAfter);
    // Without a pieceSize the body goes out in 256 KiB pieces with no pauses; the one buffer is
    // reused for every piece.
    std::string piece(reply.pieceSize == 0 ? std::size_t{256} << 10 : reply.pieceSize, '\0');
    for (std::uint64_t sent = 0; sent < limit;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), limit - sent));
      reply.generator(reply.generatedOffset + sent, piece.data(), n);
      if (stopping || !SendAll(fd, std::string_view(piece.data(), n))) return false;
      sent += n;
      bodyBytes += n;
      if (reply.pieceSize != 0 && sent < limit && !Pause(reply.pieceDelay)) return false;
    }
    // False after a drop, so Serve closes the connection mid-body.
    return reply.dropAfter >= reply.generatedLength;
  }

  bool SendBody(Socket fd, const Reply& reply) {
    if (reply.generator) return SendGenerated(fd, reply);
    std::string_view body = reply.body;
    const std::size_t limit = std::min(body.size(), reply.dropAfter);
    const bool drops = reply.dropAfter < body.size();
    std::size_t sent = 0;
    // With no pieceSize the whole body (up to the drop) is one piece.
    const std::size_t piece = reply.pieceSize == 0 ? limit : reply.pieceSize;
    while (sent < limit) {
      const std::size_t n = std::min(piece, limit - sent);
      std::string out;
      if (reply.chunked) {
        char size[32];
        // Each piece becomes one chunk, with its size in hex.
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        out = std::string(size) + std::string(body.substr(sent, n)) + "\r\n";
      } else {
        out = std::string(body.substr(sent, n));
      }
      if (!SendAll(fd, out)) return false;
      sent += n;
      bodyBytes += n;
      if (sent < limit && !Pause(reply.pieceDelay)) return false;
    }
    // A dropped chunked body never gets its closing zero chunk, so the client sees it cut short.
    if (drops) return false;
    if (reply.chunked && !SendAll(fd, "0\r\n\r\n")) return false;
    return true;
  }

  void Serve(Socket fd) {
    std::string buffer;
    for (;;) {
      RecordedRequest request;
      if (!ReadRequest(fd, buffer, request)) break;
      Handler current;
      {
        std::lock_guard lock(mutex);
        // The index is set under the same lock as push_back, so it is the request's place in
        // Requests(); ServeFile compares it with laterFrom.
        request.index = requests.size();
        request.openConnections = open;
        requests.push_back(request);
        // The handler is copied and then called outside the lock, so it may call Requests() or
        // SetHandler without deadlock, and a SetHandler made meanwhile does not change this reply.
        current = handler;
      }
      const Reply reply = current(request);
      // A stop during the silent wait ends the connection before anything is sent.
      if (!Pause(reply.delayBeforeHead)) break;
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                         (reply.reason.empty() ? ReasonFor(reply.status) : reply.reason) + "\r\n";
      bool hasLength = false;
      for (const auto& [n, v] : reply.headers) {
        head += n + ": " + v + "\r\n";
        // Notices a Content-Length the handler set itself, as ServeFile does for generated bodies,
        // so none is added twice.
        hasLength = hasLength || EqualsIgnoreCase(n, "Content-Length");
      }
      if (reply.chunked) {
        head += "Transfer-Encoding: chunked\r\n";
      } else if (reply.contentLength && !hasLength) {
        // Counts the string body only, never a generated one.
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      }
      head += reply.keepAlive ? "\r\n" : "Connection: close\r\n\r\n";
      if (!SendAll(fd, head)) break;
      // A HEAD reply gets its head, including the length of the body, but no body.
      if (request.method != "HEAD" && !SendBody(fd, reply)) break;
      // Its result is ignored; a stop during the stall still reaches the keepAlive check.
      Pause(reply.stallAfterBody);
      if (!reply.keepAlive) break;  // one exchange per connection keeps the recording simple
    }
    // No longer counted before the peer can see the end, so that a client
    // going on with its next connection at once is not counted twice.
    --open;
    // Shutting down tells the peer the exchange is over.
    sockets::ShutDown(fd);
  }
};

LoopbackServer::LoopbackServer(Handler handler, int port) : state_(std::make_unique<State>()) {
  state_->handler = std::move(handler);
  State* s = state_.get();
  // A raw pointer is enough because the destructor resets the listener while State is still alive;
  // the accept callback counts under the mutex.
  s->listener.emplace(
      port, [s](Socket fd) { s->Serve(fd); },
      [s] {
        std::lock_guard lock(s->mutex);
        ++s->accepted;
        ++s->open;
      });
}

LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard lock(state_->mutex);
    // Set under the mutex so a Pause that has just checked the predicate cannot miss the notify
    // that follows.
    state_->stopping = true;
  }
  state_->wake.notify_all();
  state_->listener.reset();
}

// The listener is always present between construction and destruction.
int LoopbackServer::Port() const { return state_->listener->Port(); }

std::string LoopbackServer::Origin() const { return "http://127.0.0.1:" + std::to_string(Port()); }

std::vector<RecordedRequest> LoopbackServer::Requests() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy, so the caller can look at it while connections keep recording.
  return state_->requests;
}

std::uint64_t LoopbackServer::BodyBytesSent() const { return state_->bodyBytes; }

std::size_t LoopbackServer::OpenConnections() const { return state_->open; }

std::size_t LoopbackServer::Connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

void LoopbackServer::ClearRequests() {
  std::lock_guard lock(state_->mutex);
  // Indexes start again from 0 afterwards, which moves the point at which a HostedFile's laterFrom
  // is reached.
  state_->requests.clear();
}

void LoopbackServer::SetHandler(Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

}  // namespace qm::test
