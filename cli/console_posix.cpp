// The program's edges on Linux and other POSIX systems: arguments and
// streams are bytes already.
#include <unistd.h>

#include <csignal>

#include "base/busy.h"
#include "cli/console.h"

namespace qm {
namespace {

void OnInterrupt(int signal) {
  std::signal(signal, SIG_DFL);
  RequestStop();
}

}  // namespace

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

void PrepareStandardStreams() {}

bool StandardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

void StopOnInterrupt() {
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
}

}  // namespace qm
