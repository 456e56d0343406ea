// Runs of this program's own executable on Linux and other POSIX systems.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/child_run.h"
#include "platform/os/posix_fd.h"

// The process's own environment, the base on which the child's environment is built.
extern char** environ;

namespace qm {
namespace {

// The read end does not block: a read takes what is there.
bool MakeOutputPipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  // A non-blocking read end lets Drain stop at EAGAIN instead of waiting for the child to write.
  return MakePipe(readEnd, writeEnd) && ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK) == 0;
}

std::string OwnExecutable() {
  char buffer[PATH_MAX];
  // readlink writes no terminating zero, so the returned length builds the string; a failure (-1)
  // gives "", which the constructor treats as nothing to start.
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

struct ChildRun::Impl {
  pid_t pid = -1;
  UniqueFd out;
  UniqueFd err;
  std::optional<int> status;

  // Takes what the stream holds; closes it at its end.
  static void Drain(UniqueFd& fd, std::string& into) {
    // Repeats until the pipe is momentarily empty (EAGAIN) or the stream is closed. For example,
    // 10000 waiting bytes followed by the child's exit are read as 4096, 4096 and 1808, and then 0
    // closes the stream.
    while (fd.get() >= 0) {
      char chunk[4096];
      const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n > 0) {
        into.append(chunk, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else {
        // End of file or any other error: closing sets get() below zero, which ExitStatus and
        // WaitForChildRuns read as this stream having ended.
        fd.Reset();
      }
    }
  }

  void Reap(int options) {
    // Once the status is recorded the pid has been collected and must not be waited for again.
    if (pid < 0 || status) return;
    int raw = 0;
    pid_t done = -1;
    do {
      done = ::waitpid(pid, &raw, options);
    } while (done < 0 && errno == EINTR);
    // With WNOHANG, waitpid returns 0 while the child still runs, which leaves status empty for a
    // later call.
    if (done != pid) return;
    // A normal exit(3) gives 3, death by signal 9 gives 137, and any other report gives 1.
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : 1;
  }
};

ChildRun::ChildRun(const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& environment)
    : impl_(std::make_unique<Impl>()) {
  const std::string program = OwnExecutable();
  UniqueFd outWrite;
  UniqueFd errWrite;
  // On failure pid stays -1, so Started is false; any pipe ends already made are closed by their
  // owners.
  if (program.empty() || !MakeOutputPipe(impl_->out, outWrite) || !MakeOutputPipe(impl_->err, errWrite))
    return;

  SpawnFileActions actions;
  // The child's standard input reads /dev/null, and the pipes' write ends become its standard
  // output and standard error.
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), outWrite.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), errWrite.get(), STDERR_FILENO);

  std::vector<char*> argv;
  // argv[0] is the program path, followed by args and a null terminator; the pointers stay valid
  // because program and args outlive posix_spawn.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> added;
  for (const auto& [name, value] : environment) added.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    // An inherited entry is dropped when an added name matches it up to an '=', so adding "PATH"
    // replaces "PATH=…" but keeps "PATHEXT=…".
    const bool replaced = std::any_of(environment.begin(), environment.end(), [e](const auto& entry) {
      return std::strncmp(*e, entry.first.c_str(), entry.first.size()) == 0 &&
             (*e)[entry.first.size()] == '=';
    });
    if (!replaced) envp.push_back(*e);
  }
  // These pointers point into `added`, which lives until posix_spawn has returned.
  for (std::string& entry : added) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // Closing the read ends leaves Drain and WaitForChildRuns nothing to read for a run that never
  // started.
  if (posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), envp.data()) != 0) {
    impl_->out.Reset();
    impl_->err.Reset();
    return;
  }
  impl_->pid = pid;
  // Our copies of the write ends go with this scope, so that the reads end
  // with the run.
}

ChildRun::~ChildRun() {
  // A run that never started or was already reaped has nothing to kill.
  if (impl_->pid < 0 || impl_->status) return;
  ::kill(impl_->pid, SIGKILL);
  // The blocking reap after SIGKILL leaves no zombie behind.
  impl_->Reap(0);
}

bool ChildRun::Started() const { return impl_->pid >= 0; }

void ChildRun::Read(std::string& out, std::string& err) {
  Impl::Drain(impl_->out, out);
  Impl::Drain(impl_->err, err);
}

std::optional<int> ChildRun::ExitStatus() {
  if (impl_->pid < 0) return std::nullopt;
  // A run that closed its streams is ending; one that still holds them open
  // is not counted as ended, so that nothing it writes is lost.
  if (impl_->out.get() >= 0 || impl_->err.get() >= 0) return std::nullopt;
  // Both streams are closed, but the process may not have exited yet; status then stays empty and
  // a later call tries again.
  impl_->Reap(WNOHANG);
  return impl_->status;
}

void ChildRun::Stop() {
  // A reaped pid is never signalled, since the system may already have given it to another
  // process.
  if (impl_->pid >= 0 && !impl_->status) ::kill(impl_->pid, SIGTERM);
}

void ChildRun::Kill() {
  if (impl_->pid >= 0 && !impl_->status) ::kill(impl_->pid, SIGKILL);
}

void WaitForChildRuns(const std::vector<ChildRun*>& runs, std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds;
  bool closedStreams = false;
  for (ChildRun* run : runs) {
    const ChildRun::Impl& impl = *run->impl_;
    // Only streams still open are polled.
    for (const UniqueFd* fd : {&impl.out, &impl.err}) {
      if (fd->get() >= 0) fds.push_back({fd->get(), POLLIN, 0});
    }
    // A started, unreaped run whose streams are both closed has nothing to poll, yet its exit
    // still has to be noticed.
    if (impl.pid >= 0 && !impl.status && impl.out.get() < 0 && impl.err.get() < 0) closedStreams = true;
  }
  if (fds.empty() || closedStreams) {
    // Runs whose streams are closed are ending: look again soon.
    std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(5)));
    return;
  }
  ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
}

}  // namespace qm
