/*
 * Accepts loopback connections on one thread, which waits in 100 ms slices and gives each
 * connection its own thread running the serve callback. The same thread joins finished ones as it
 * goes. A mutex guards the list of links against that thread.
 */
#include "tests/support/listener.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace qm::test::sockets {

Listener::Listener(int port, Serve serve, std::function<void()> accepted)
    : serve_(std::move(serve)), accepted_(std::move(accepted)) {
  listenFd_ = OpenTcp();
  if (listenFd_ == kNoSocket) throw std::runtime_error("socket");
#ifndef _WIN32
  // On Windows the same option would let a second server take the port.
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
  sockaddr_in address = Loopback(port);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    Close(listenFd_);
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  AddressLength length = sizeof address;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

Listener::~Listener() {
  // The flag ends the accept loop within one 100 ms wait. Connection threads are only joined here,
  // so the owner must have made them end.
  stopping_ = true;
  acceptor_.join();
  for (Link& link : links_) {
    link.thread.join();
    Close(link.fd);
  }
  Close(listenFd_);
}

void Listener::Reap() {
  for (auto it = links_.begin(); it != links_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    it->thread.join();
    Close(it->fd);
    it = links_.erase(it);
  }
}

void Listener::Accept() {
  while (!stopping_) {
    // The short wait bounds how late a stop is noticed; finished links are reaped on every turn,
    // even when nothing arrived.
    const bool ready = WaitReadable(listenFd_, 100) > 0;
    std::lock_guard lock(mutex_);
    Reap();
    if (!ready) continue;
    const Socket fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd == kNoSocket) continue;
    SetNoDelay(fd);
    SetNonBlocking(fd);
    if (accepted_) accepted_();
    // std::list keeps each Link at a fixed address, so its thread can hold a reference while other
    // links are added and erased.
    Link& link = links_.emplace_back();
    link.fd = fd;
    link.thread = std::thread([this, &link] {
      serve_(link.fd);
      link.done = true;
    });
  }
}

}  // namespace qm::test::sockets
