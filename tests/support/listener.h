// A listening socket on 127.0.0.1 and a thread for each connection it
// accepts, joined once done: what the loopback server and the loopback proxy
// share. Internal to tests/support.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "tests/support/socket.h"

namespace qm::test::sockets {

class Listener {
 public:
  // Runs on a thread of its own for each accepted connection (non-blocking,
  // no delay); the socket is closed after it returned.
  using Serve = std::function<void(Socket)>;

  // Listens on `port` (0: any free one) and starts accepting; throws
  // std::runtime_error when it cannot listen. `accepted`, when given, is
  // called on the accepting thread for each connection before its thread
  // starts.
  Listener(int port, Serve serve, std::function<void()> accepted = {});
  // Stops accepting and joins every thread: the owner has told its
  // connections to end first.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int Port() const { return port_; }

 private:
  struct Link {
    std::thread thread;
    Socket fd = kNoSocket;
    std::atomic<bool> done{false};
  };

  void Accept();
  // Joins the connections that are done and closes their sockets.
  void Reap();

  Serve serve_;
  std::function<void()> accepted_;
  Socket listenFd_ = kNoSocket;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;  // links_
  std::list<Link> links_;
  std::thread acceptor_;
};

}  // namespace qm::test::sockets
