// The built quillmere-cli run as a user runs it, and what the tests read
// from its output.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/run_program.h"

namespace qm::test {

using Names = std::vector<std::string>;

inline ProgramResult Cli(std::vector<std::string> args, const ProgramOptions& options = {}) {
  args.insert(args.begin(), QUILLMERE_CLI_PATH);
  return RunProgram(args, options);
}

inline Names Lines(const std::string& text) {
  Names lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace qm::test
