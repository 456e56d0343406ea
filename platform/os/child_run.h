// Another run of this program's own executable, for work that goes on side
// by side in processes of its own (the program-wide state is one per
// process). Standard input reads nothing; standard output and standard error
// come back here through pipes.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm {

class ChildRun {
 public:
  // Starts the executable with `args` (UTF-8, the program name left out) and
  // `environment` added to this process's environment.
  ChildRun(const std::vector<std::string>& args,
           const std::vector<std::pair<std::string, std::string>>& environment = {});
  // A run still going is killed and waited for.
  ~ChildRun();
  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;

  bool Started() const;
  // Appends what arrived on each stream since the last call; never waits.
  void Read(std::string& out, std::string& err);
  // Once the run has ended and both streams are read to their end: its exit
  // status, 128 + the signal's number when a signal ended it.
  std::optional<int> ExitStatus();
  // Asks the run to stop as a termination request does (it cleans up).
  void Stop();
  // Ends it at once.
  void Kill();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  friend void WaitForChildRuns(const std::vector<ChildRun*>& runs, std::chrono::milliseconds timeout);
};

// Waits until one of `runs` has something to read or has ended, at most
// `timeout`; a signal may end the wait early.
void WaitForChildRuns(const std::vector<ChildRun*>& runs, std::chrono::milliseconds timeout);

}  // namespace qm
