// A forwarding HTTP proxy on 127.0.0.1 for the tests: a request for an
// http:// address is passed on, a CONNECT opens a tunnel (for https://).
// Whatever host is named, the proxy reaches it at 127.0.0.1 on the port
// named: a made-up name resolves only through the proxy, so an exchange
// that reaches its server by such a name went through it. Every request it
// took is recorded. One request per connection, each with bounded waits.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace qm::test {

struct ProxiedRequest {
  std::string method;  // "GET", "POST" … or "CONNECT"
  std::string target;  // as on the request line: the full address, or "host:port" of a tunnel
  std::string host;    // "host:port" reached
};

class LoopbackProxy {
 public:
  LoopbackProxy();
  ~LoopbackProxy();
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;

  int Port() const;
  // "127.0.0.1:PORT".
  std::string Address() const;
  // Every request taken so far, in order.
  std::vector<ProxiedRequest> Requests() const;
  // The hosts reached ("host:port"), each once, in the order first reached.
  std::vector<std::string> Hosts() const;
  void ClearRequests();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qm::test
