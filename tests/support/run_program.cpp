/*
 * Starts a program with posix_spawn, with its standard output on a pipe, standard error on a pipe
 * or a pseudo-terminal, and standard input from a pipe filled in advance or from /dev/null. The
 * parent then polls both read ends until both close or the deadline passes, and sends SIGINT once
 * when standard error first holds the given text. The parent closes its own write ends right after
 * spawning, so the reads end when the program closes its side. Once both streams have closed it
 * reaps the program without blocking until the deadline; a timeout kills it with SIGKILL and
 * leaves exitCode at -1.
 */
#include "tests/support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/os/posix_fd.h"

// Passed to the spawn calls, so the program inherits the test's environment.
extern char** environ;

namespace qm::test {

ProgramResult RunProgram(const std::vector<std::string>& argv, const ProgramOptions& options) {
  ProgramResult result;
  if (argv.empty()) return result;
  UniqueFd outRead, outWrite, errRead, errWrite;
  if (!MakePipe(outRead, outWrite)) return result;
  if (options.errorsOnTerminal) {
    int master = -1;
    int slave = -1;
    // The master is read here and the slave becomes the program's standard error; close-on-exec
    // keeps the originals out of the program, while the dup2 in the file actions gives it a copy
    // without the flag.
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return result;
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    errRead.Reset(master);
    errWrite.Reset(slave);
  } else if (!MakePipe(errRead, errWrite)) {
    return result;
  }

  UniqueFd inRead, inWrite;
  if (options.input) {
    // Input over 64 KiB is refused: writing it before the program exists could block with no
    // reader.
    if (options.input->size() > 65536 || !MakePipe(inRead, inWrite)) return result;
    // Small enough for the pipe's buffer: written whole before the program starts.
    if (::write(inWrite.get(), options.input->data(), options.input->size()) !=
        static_cast<ssize_t>(options.input->size())) {
      return result;
    }
    // Closing the write end lets the program see end of file after the input.
    inWrite.Reset();
  }

  SpawnFileActions actions;
  if (options.input) {
    posix_spawn_file_actions_adddup2(actions.get(), inRead.get(), STDIN_FILENO);
  } else {
    // A program that reads standard input ends at once instead of waiting on the test's own.
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(actions.get(), outWrite.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), errWrite.get(), STDERR_FILENO);
  if (!options.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(actions.get(), options.workingDirectory.c_str());
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // A name without '/' is looked up in PATH by posix_spawnp.
  const int spawned = argv[0].find('/') == std::string::npos
                          ? posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ)
                          : posix_spawn(&pid, args[0], actions.get(), nullptr, args.data(), environ);
  // Our copies of the write ends go, so that the reads end with the program.
  outWrite.Reset();
  errWrite.Reset();
  inRead.Reset();
  if (spawned != 0) return result;

  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool outOpen = true;
  bool errOpen = true;
  // Starts true when there is nothing to look for, so SIGINT is never sent.
  bool interrupted = options.interruptWhenErrorHas == nullptr;
  while (outOpen || errOpen) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      break;
    }
    // A descriptor of -1 makes poll skip a stream that has already closed.
    pollfd fds[2] = {{outOpen ? outRead.get() : -1, POLLIN, 0}, {errOpen ? errRead.get() : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      // A terminal's master reads EIO once the program's side is closed.
      if (n <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
        continue;
      }
      (i == 0 ? result.out : result.err).append(chunk, static_cast<std::size_t>(n));
    }
    // The whole of err is searched each time, so text split across two reads is still found.
    if (!interrupted && result.err.find(options.interruptWhenErrorHas) != std::string::npos) {
      interrupted = true;
      ::kill(pid, SIGINT);
    }
  }

  int status = 0;
  if (result.timedOut) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return result;
  }
  // Both streams closed: the program is ending; reap it within the bound.
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A program ended by a signal, including the SIGINT sent above, keeps exitCode at -1.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

}  // namespace qm::test
