/*
 * Starts helper programs with their standard output on a pipe, reads that output a line at a time
 * against a deadline, and stops and reaps them on destruction. On Windows nothing starts and
 * ReadLine always yields nothing. Beside it are loopback port helpers: one for a free port, one
 * that holds a bound port nobody listens on, and one that polls until a port accepts.
 */
#include "tests/support/child_process.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

#include <thread>

#include "tests/support/socket.h"

namespace qm::test {

#ifdef _WIN32

// The programs started here (a proxy, a TLS server) are Linux programs.
ChildProcess::ChildProcess(const std::vector<std::string>& /*argv*/, bool /*showErrors*/) {}
ChildProcess::~ChildProcess() = default;
std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds /*timeout*/) {
  return std::nullopt;
}

#else

ChildProcess::ChildProcess(const std::vector<std::string>& argv, bool showErrors) {
  int pipeFds[2];
  // On either early return pid_ and out_ stay -1, so Started is false. O_CLOEXEC closes the
  // original pipe ends in the child, and only the copy on its standard output stays open there.
  if (argv.empty() || ::pipe2(pipeFds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  if (!showErrors) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  pid_ = pid;
  out_ = pipeFds[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool reaped = false;
    // 50 tries 20 ms apart give the program about a second to obey SIGTERM before SIGKILL.
    for (int i = 0; i < 50 && !reaped; ++i) {
      reaped = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!reaped) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered lines are served before any new read, so one read that brought several lines
    // answers several calls.
    const std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    // Each poll waits only for what is left of the overall deadline, so a run of partial reads
    // still ends at `timeout`.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (out_ < 0 || left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[512];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    // 0 means the output was closed; a partial line still in pending_ is not returned.
    if (n <= 0) return std::nullopt;
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
}

#endif

// Port 0 lets the system choose; the choice is read back and the socket closed, so the port is
// free again but not reserved.
int FreeLoopbackPort() {
  const sockets::Socket fd = sockets::OpenTcp();
  sockaddr_in address = sockets::Loopback(0);
  sockets::AddressLength length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  sockets::Close(fd);
  return port;
}

// The socket is bound but never listens, so connections to its port are refused while the object
// lives; port_ stays 0 if binding fails.
RefusingPort::RefusingPort() : socket_(static_cast<std::intptr_t>(sockets::OpenTcp())) {
  sockaddr_in address = sockets::Loopback(0);
  sockets::AddressLength length = sizeof address;
  const auto s = static_cast<sockets::Socket>(socket_);
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port_ = ntohs(address.sin_port);
  }
}

RefusingPort::~RefusingPort() { sockets::Close(static_cast<sockets::Socket>(socket_)); }

// Each attempt uses a fresh socket, closed at once, and attempts repeat every 20 ms until the
// deadline.
bool WaitForLoopbackPort(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const sockets::Socket fd = sockets::OpenTcp();
    sockaddr_in address = sockets::Loopback(port);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    sockets::Close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace qm::test
