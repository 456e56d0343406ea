// TCP sockets for the test support on every system: Winsock on Windows,
// BSD sockets elsewhere. Internal to tests/support.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qm::test::sockets {

#ifdef _WIN32
using Socket = SOCKET;
inline const Socket kNoSocket = INVALID_SOCKET;
using AddressLength = int;
#else
using Socket = int;
inline const Socket kNoSocket = -1;
using AddressLength = socklen_t;
#endif

// A TCP socket that no child program inherits; kNoSocket on failure.
inline Socket OpenTcp() {
#ifdef _WIN32
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return kNoSocket;
  return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
#else
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

inline void Close(Socket s) {
#ifdef _WIN32
  ::closesocket(s);
#else
  ::close(s);
#endif
}

// Ends both directions; the peer sees the end of the stream.
inline void ShutDown(Socket s) {
#ifdef _WIN32
  ::shutdown(s, SD_BOTH);
#else
  ::shutdown(s, SHUT_RDWR);
#endif
}

// Waits up to `ms` for something to read (or a connection to accept): more
// than 0 when there is, 0 when the time ran out, less than 0 on failure.
inline int WaitReadable(Socket s, int ms) {
#ifdef _WIN32
  WSAPOLLFD p{s, POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, ms);
#else
  pollfd p{s, POLLIN, 0};
  return ::poll(&p, 1, ms);
#endif
}

// Sends what it can of `data`: the count sent, or 0 or less on failure.
inline long SendSome(Socket s, std::string_view data) {
#ifdef _WIN32
  const int count = data.size() > (1u << 30) ? (1 << 30) : static_cast<int>(data.size());
  return ::send(s, data.data(), count, 0);
#else
  return static_cast<long>(::send(s, data.data(), data.size(), MSG_NOSIGNAL));
#endif
}

// Receives up to `size` bytes: the count, 0 at the end, less than 0 on failure.
inline long ReceiveSome(Socket s, char* buffer, std::size_t size) {
#ifdef _WIN32
  return ::recv(s, buffer, static_cast<int>(size), 0);
#else
  return static_cast<long>(::recv(s, buffer, size, 0));
#endif
}

inline sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

inline void SetNoDelay(Socket s) {
  const int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

}  // namespace qm::test::sockets
