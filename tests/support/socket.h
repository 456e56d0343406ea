// TCP sockets for the test support on every system: Winsock on Windows,
// BSD sockets elsewhere. Internal to tests/support.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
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

// Waits up to `ms` for room to send: as WaitReadable.
inline int WaitWritable(Socket s, int ms) {
#ifdef _WIN32
  WSAPOLLFD p{s, POLLWRNORM, 0};
  return ::WSAPoll(&p, 1, ms);
#else
  pollfd p{s, POLLOUT, 0};
  return ::poll(&p, 1, ms);
#endif
}

// The sockets that carry data are non-blocking: a blocking send under Wine
// may never return once the peer has closed (seen with a client that stopped
// mid-download), and then a server's end waits for ever on its thread.
inline void SetNonBlocking(Socket s) {
#ifdef _WIN32
  u_long on = 1;
  ::ioctlsocket(s, static_cast<long>(FIONBIO), &on);  // FIONBIO is unsigned, the parameter not
#else
  ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
#endif
}

// True when the last call failed only because it would have waited.
inline bool WouldBlock() {
#ifdef _WIN32
  return ::WSAGetLastError() == WSAEWOULDBLOCK;
#else
  return errno == EAGAIN || errno == EWOULDBLOCK;
#endif
}

// Sends all of `data` on a non-blocking socket, waiting in short slices while
// the peer's window is full: false when the peer is gone or `stopping` turns
// true, so that a peer that stopped reading never holds a server's end.
inline bool SendAll(Socket s, std::string_view data, const std::atomic<bool>& stopping) {
  while (!data.empty()) {
    if (stopping) return false;
#ifdef _WIN32
    const int count = data.size() > (1u << 30) ? (1 << 30) : static_cast<int>(data.size());
    const long n = ::send(s, data.data(), count, 0);
#else
    const auto n = static_cast<long>(::send(s, data.data(), data.size(), MSG_NOSIGNAL));
#endif
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n == 0 || !WouldBlock() || WaitWritable(s, 100) < 0) {
      return false;
    }
  }
  return true;
}

// Receives up to `size` bytes: the count, 0 at the end, less than 0 on
// failure. Called once a wait said there is something to read; on the
// non-blocking sockets a read that would still block waits a little longer.
inline long ReceiveSome(Socket s, char* buffer, std::size_t size) {
  for (int tries = 0;; ++tries) {
#ifdef _WIN32
    const long n = ::recv(s, buffer, static_cast<int>(size), 0);
#else
    const auto n = static_cast<long>(::recv(s, buffer, size, 0));
#endif
    if (n >= 0 || !WouldBlock() || tries == 50 || WaitReadable(s, 100) < 0) return n;
  }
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
