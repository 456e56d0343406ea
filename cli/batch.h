// Several share links in one run of `get`: one after another in this
// process, or up to N at a time, each in a run of its own (the program-wide
// state is one per process). Each link's lines follow a heading, a summary
// line ends the run, and the exit status is the highest of the links'.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/terminal_form.h"

namespace qm {

struct BatchSettings {
  int jobs = 1;
  bool quiet = false;
  bool terminal = false;  // standard error is a terminal
  // This is a run of its own of a link: progress goes out as report lines.
  bool reportProgress = false;
  // The arguments of `get` that each run of its own gets before its link.
  std::vector<std::string> perLinkArgs;
};

// The environment variable that tells a run of its own to report its
// progress in report lines (ReportLine) for the run that started it.
inline constexpr const char* kReportEnvironment = "QUILLMERE_CLI_REPORT";

// Adds the share links of a file ("-": standard input), one a line; blank
// lines and lines starting with "#" are skipped, spaces around a link taken
// off. False, with the reason in `why`, when the file cannot be read.
bool ReadLinks(const std::string& file, std::vector<std::string>& links, std::string& why);

// Handles every link and returns the exit status of the whole: 0 when every
// link ended with 0, else the highest status among them (130 once
// interrupted). `runOne` handles one link in this process, writing through
// the form it is given, and returns its exit status.
int RunLinks(const std::vector<std::string>& links, const BatchSettings& settings,
             const std::function<int(const std::string& link, TerminalForm& form)>& runOne);

// A text from outside (an archive's entry name, an address from a server, a
// link from a file) about to reach a terminal: control characters, which
// could move the cursor or retitle the window, become "?" (or are
// percent-encoded, spaces too, with `percentEncode`).
std::string Printable(const std::string& text, bool percentEncode = false);

inline constexpr const char* kProgram = "quillmere-cli";

// Exit statuses; the help text lists them.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNotUnpacked = 3;    // the ZIP component answered 0
inline constexpr int kExitNoArchive = 4;      // the ZIP component answered -1
inline constexpr int kExitInterrupted = 130;  // as a shell reports Ctrl-C

}  // namespace qm
