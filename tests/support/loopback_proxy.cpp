#include "tests/support/loopback_proxy.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <tuple>

#include "tests/support/listener.h"
#include "tests/support/socket.h"

namespace qm::test {
namespace {

using sockets::Socket;

constexpr std::chrono::seconds kIdleBound{30};  // a relay silent both ways this long ends

// Header names compare without case in HTTP, so the header filter below must too.
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

// Which of two sockets has something to read: bit 1 the first, bit 2 the
// second; 0 when the time ran out, less than 0 on failure.
int WaitEither(Socket a, Socket b, int ms) {
#ifdef _WIN32
  WSAPOLLFD p[2] = {{a, POLLRDNORM, 0}, {b, POLLRDNORM, 0}};
  const int n = ::WSAPoll(p, 2, ms);
#else
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  const int n = ::poll(p, 2, ms);
#endif
  // Any event sets a bit, including an error or hang-up, so the caller's next receive is what
  // reports it.
  if (n <= 0) return n;
  return (p[0].revents != 0 ? 1 : 0) | (p[1].revents != 0 ? 2 : 0);
}

Socket ConnectLoopback(int port) {
  const Socket s = sockets::OpenTcp();
  if (s == sockets::kNoSocket) return s;
  sockaddr_in address = sockets::Loopback(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    sockets::Close(s);
    return sockets::kNoSocket;
  }
  sockets::SetNoDelay(s);
  sockets::SetNonBlocking(s);
  return s;
}

// "host:port" (the port given or `defaultPort`) and the port alone.
std::pair<std::string, int> HostAndPort(std::string_view authority, int defaultPort) {
  // The colon is sought only after a closing bracket, so IPv6 colons are skipped. For example,
  // "[::1]:8080" has close 4 and colon 5, giving port 8080. "site.test" has no colon and gives
  // "site.test:80" with 80.
  const std::size_t close = authority.find(']');
  const std::size_t colon = authority.find(':', close == std::string_view::npos ? 0 : close);
  if (colon == std::string_view::npos) {
    return {std::string(authority) + ":" + std::to_string(defaultPort), defaultPort};
  }
  return {std::string(authority), std::atoi(std::string(authority.substr(colon + 1)).c_str())};
}

}  // namespace

struct LoopbackProxy::State {
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  std::vector<ProxiedRequest> requests;
  std::optional<sockets::Listener> listener;  // last: its threads use the rest

  bool SendAll(Socket fd, std::string_view data) const { return sockets::SendAll(fd, data, stopping); }

  // Passes bytes both ways until one side closes, the proxy stops, or
  // nothing moves within the bound.
  void Relay(Socket client, Socket server) {
    char chunk[16384];
    auto lastMove = std::chrono::steady_clock::now();
    // lastMove advances only after a turn that moved bytes, so the bound measures silence in both
    // directions together.
    while (!stopping && std::chrono::steady_clock::now() - lastMove < kIdleBound) {
      const int ready = WaitEither(client, server, 100);
      if (ready < 0) return;
      if (ready == 0) continue;
      // When both sides are ready, both are passed on in one turn. A closed or failed receive, or
      // a failed send, on either side ends the relay.
      for (const auto& [bit, from, to] : {std::tuple{1, client, server}, std::tuple{2, server, client}}) {
        if ((ready & bit) == 0) continue;
        const long n = sockets::ReceiveSome(from, chunk, sizeof chunk);
        if (n <= 0 || !SendAll(to, std::string_view(chunk, static_cast<std::size_t>(n)))) return;
      }
      lastMove = std::chrono::steady_clock::now();
    }
  }

  void Serve(Socket client) {
    std::string buffer;
    std::size_t headEnd = std::string::npos;
    const auto until = std::chrono::steady_clock::now() + kIdleBound;
    // Reads until the blank line ending the head, but gives up on stop, after the idle bound, or
    // at 64 KiB. A head that never completes gets no reply.
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos && !stopping &&
           std::chrono::steady_clock::now() < until && buffer.size() < (1 << 16)) {
      if (sockets::WaitReadable(client, 100) <= 0) continue;
      char chunk[4096];
      const long n = sockets::ReceiveSome(client, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    if (headEnd != std::string::npos) Forward(client, buffer, headEnd);
    // Only shut down: the listener closes the socket after Serve returns.
    sockets::ShutDown(client);
  }

  void Forward(Socket client, const std::string& buffer, std::size_t headEnd) {
    const std::size_t lineEnd = buffer.find("\r\n");
    const std::string line = buffer.substr(0, lineEnd);
    const std::size_t s1 = line.find(' '), s2 = line.rfind(' ');
    if (s1 == std::string::npos || s2 == s1) return;
    ProxiedRequest request{line.substr(0, s1), line.substr(s1 + 1, s2 - s1 - 1), {}};
    std::string head;  // what goes on to the server
    int serverPort = 0;
    if (request.method == "CONNECT") {
      std::tie(request.host, serverPort) = HostAndPort(request.target, 443);
    } else {
      const std::size_t scheme = request.target.find("://");
      if (scheme == std::string::npos) return;
      const std::size_t pathAt = std::min(request.target.find('/', scheme + 3), request.target.size());
      std::tie(request.host, serverPort) =
          HostAndPort(std::string_view(request.target).substr(scheme + 3, pathAt - scheme - 3), 80);
      const std::string path = pathAt < request.target.size() ? request.target.substr(pathAt) : "/";
      head = request.method + " " + path + line.substr(s2) + "\r\n";
      // One exchange per connection; what was for the proxy stays here.
      for (std::size_t at = lineEnd + 2; at < headEnd + 2;) {
        const std::size_t end = buffer.find("\r\n", at);
        const std::string_view header(buffer.data() + at, end - at);
        at = end + 2;
        if (StartsWithIgnoringCase(header, "Proxy-") || StartsWithIgnoringCase(header, "Connection:"))
          continue;
        head.append(header).append("\r\n");
      }
      head += "Connection: close\r\n\r\n";
      head += buffer.substr(headEnd + 4);  // the start of a body
    }
    {
      std::lock_guard lock(mutex);
      // Recorded before connecting, so a request answered 502 still shows in Requests and Hosts.
      requests.push_back(request);
    }
    const Socket server = ConnectLoopback(serverPort);
    if (server == sockets::kNoSocket) {
      SendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    // For CONNECT, bytes that came in the same read as the head go to the server right after the
    // 200 reply. For other methods the whole rewritten head goes at once.
    const bool ready = request.method == "CONNECT"
                           ? SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") &&
                                 SendAll(server, buffer.substr(headEnd + 4))
                           : SendAll(server, head);
    if (ready) Relay(client, server);
    sockets::ShutDown(server);
    sockets::Close(server);
  }
};

LoopbackProxy::LoopbackProxy() : state_(std::make_unique<State>()) {
  // The callback holds a raw State pointer; the listener lives inside State and is destroyed
  // first, so its threads never outlive it.
  state_->listener.emplace(0, [s = state_.get()](Socket fd) { s->Serve(fd); });
}

LoopbackProxy::~LoopbackProxy() {
  state_->stopping = true;
  // Setting the flag first makes each head wait and relay end within a 100 ms poll, so resetting
  // the listener can join their threads.
  state_->listener.reset();
}

int LoopbackProxy::Port() const { return state_->listener->Port(); }

std::string LoopbackProxy::Address() const { return "127.0.0.1:" + std::to_string(Port()); }

std::vector<ProxiedRequest> LoopbackProxy::Requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<std::string> LoopbackProxy::Hosts() const {
  std::vector<std::string> hosts;
  // A linear search keeps each host once, in first-seen order.
  for (const ProxiedRequest& r : Requests()) {
    if (std::find(hosts.begin(), hosts.end(), r.host) == hosts.end()) hosts.push_back(r.host);
  }
  return hosts;
}

void LoopbackProxy::ClearRequests() {
  std::lock_guard lock(state_->mutex);
  state_->requests.clear();
}

}  // namespace qm::test
