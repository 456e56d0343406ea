// The command line of quillmere-cli: commands, options and operands, and the
// help text, both made from one table of options (options.cpp). A new
// option is a row there and a field here; the manual page and the shell
// completions name it too (tests/cli/docs_agree.py checks that they do).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "download/file_download.h"

namespace qm {

// `unzip` is the old name of `unpack`, kept for scripts that use it.
enum class Command { kResolve, kGet, kUnpack };

struct CommandLine {
  bool help = false;
  bool version = false;
  Command command = Command::kResolve;
  std::string commandName;  // as spelled, for messages
  std::vector<std::string> operands;

  // get
  std::optional<std::string> folder;    // -C DIR
  std::vector<std::string> inputFiles;  // -i FILE, in the order given
  int jobs = 1;                         // -j N
  bool quiet = false;                   // -q
  DownloadSettings download;            // -x N, --retries N, --no-resume
  // The options of each link's own run, as given, for runs side by side.
  std::vector<std::string> perLinkArgs;
};

// Reads the arguments after the program's name. nullopt on a bad command
// line, with the reason in `why`.
std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& args, std::string& why);

// What --help prints.
std::string HelpText();

// Upper bound of -j.
inline constexpr int kMostJobs = 16;

}  // namespace qm
