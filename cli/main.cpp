// quillmere-cli: the road of the window program from the command line, for
// servers, scripts and SSH sessions. The same resolver, download command and
// unpackers; a terminal view stands in for the window.
//
//   quillmere-cli resolve SHARE_URL
//   quillmere-cli get [-C DIR] [-i FILE] [-j N] [-q] [-x N] [--retries N] [--no-resume] SHARE_URL...
//   quillmere-cli unpack ARCHIVE DEST   (or unzip, its old name)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/busy.h"
#include "cli/batch.h"
#include "cli/console.h"
#include "cli/options.h"
#include "cli/terminal_form.h"
#include "common/program_state.h"
#include "download/download_command.h"
#include "platform/archive/archive.h"
#include "platform/codepage/codepage.h"
#include "platform/os/runtime.h"
#include "platform/zip/zip.h"
#include "resolve/resolver.h"

#ifndef QUILLMERE_VERSION
#define QUILLMERE_VERSION "unknown"
#endif

namespace qm {
namespace {

using Say = std::function<void(const std::string& line)>;

int UsageError(const std::string& why) {
  std::cerr << kProgram << ": " << why << "\n"
            << "Try '" << kProgram << " --help'.\n";
  return kExitUsage;
}

// A path of the command line (UTF-8) as the system's texts hold it (code
// page 936). Refused when the conversion would name another file: a
// character code page 936 lacks, or, outside Windows, a backslash, which
// the system's paths take for a separator.
std::optional<Text> PathText(const std::string& utf8, std::string& why) {
  const Text text = Utf8ToCp936(utf8);
  if (Cp936ToUtf8(text) != utf8) {
    why = Printable(utf8) + ": the path holds characters this tool cannot name (code page 936)";
    return std::nullopt;
  }
#ifndef _WIN32
  if (utf8.find('\\') != std::string::npos) {
    why = Printable(utf8) + ": the path holds a backslash, which this tool takes for a separator";
    return std::nullopt;
  }
#endif
  return text;
}

// UTF-8 on every system (string() would be the ANSI code page on Windows).
std::string Utf8Path(const std::filesystem::path& path) {
  const std::u8string utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
}

std::string DisplayPath(const Text& path) { return Utf8Path(NativePath(path)); }

const char* ProblemText(ZipProblem problem) {
  switch (problem) {
    case ZipProblem::kNone:
      return "unpacked";
    case ZipProblem::kEmptyPath:
      return "a path is empty";
    case ZipProblem::kNoArchive:
      return "no such archive";
    case ZipProblem::kFolderNotCreated:
      return "the folder cannot be made";
    case ZipProblem::kNotZip:
      return "not a ZIP, RAR or 7z archive";
    case ZipProblem::kUnreadable:
      return "cannot be read as an archive (damaged or cut short)";
    case ZipProblem::kTooLarge:
      return "the entries would not fit on the disk";
    case ZipProblem::kUnsafeName:
      return "its name leaves the folder or holds control characters";
    case ZipProblem::kLink:
      return "a link or another special file";
    case ZipProblem::kEncrypted:
      return "encrypted";
    case ZipProblem::kUnsupportedMethod:
      return "compressed in a way this tool cannot unpack (a method such as deflate64, or one needing "
             "too much memory)";
    case ZipProblem::kDamaged:
      return "damaged";
    case ZipProblem::kConflict:
      return "a file and a folder of the same name";
    case ZipProblem::kNotWritten:
      return "could not be written";
    case ZipProblem::kOverlapping:
      return "its data overlap another entry's, as in a zip bomb";
    case ZipProblem::kMissingPart:
      return "a part of the multi-volume archive is missing";
  }
  return "failed";
}

// Why an archive was not unpacked whole: the archive's own problem, or the
// entries that were left out.
void ReportZip(const Text& archivePath, int result, const ZipReport& report, const Say& say) {
  const std::string program = std::string(kProgram) + ": ";
  if (result == 1) return;
  if (report.failures.empty()) {
    say(program + DisplayPath(archivePath) + ": " + ProblemText(report.problem));
    return;
  }
  constexpr std::size_t kShown = 20;
  for (std::size_t i = 0; i < report.failures.size() && i < kShown; ++i) {
    const ZipEntryFailure& failure = report.failures[i];
    say(program + Printable(failure.name) + ": not unpacked: " + ProblemText(failure.problem));
  }
  if (report.failures.size() > kShown) {
    say(program + "and " + std::to_string(report.failures.size() - kShown) + " more entries not unpacked");
  }
}

int ExitForZipResult(int result) {
  return result == 1 ? kExitDone : result == 0 ? kExitNotUnpacked : kExitNoArchive;
}

// Runs the resolver as the resolve button does. True when it gave a direct
// address; otherwise the reason is on standard error.
bool Resolve(const std::string& shareUrl, TerminalForm& form) {
  static const Text kResolveFailed = Cp936("解析失败");
  g_shareUrl = Utf8ToCp936(shareUrl);
  switch (ResolveShare(g_shareUrl, form).result) {
    case ResolveResult::kResolved:
      return true;
    case ResolveResult::kNoDirectAddress:
      // The window says nothing here and only empties its box; a script must hear it.
      form.Note(Cp936ToUtf8(kResolveFailed) + ": the share service gave no direct address");
      return false;
    case ResolveResult::kNoDownload:  // it said so itself
    case ResolveResult::kStopped:
      return false;
  }
  return false;
}

int RunResolve(const std::string& shareUrl, TerminalForm& form) {
  if (!Resolve(shareUrl, form)) return kExitFailed;
  std::cout << Printable(Cp936ToUtf8(g_directUrl), /*percentEncode=*/true) << "\n";
  return kExitDone;
}

int RunGet(const std::string& shareUrl, const Text& folder, const DownloadSettings& settings,
           TerminalForm& form) {
  if (!Resolve(shareUrl, form)) return kExitFailed;
  // Made only now, as a download tool makes its folder: not for a link that
  // gave nothing. "" is the root (the trailing separator was taken off).
  const std::filesystem::path nativeFolder = folder.empty() ? std::filesystem::path("/") : NativePath(folder);
  std::error_code error;
  std::filesystem::create_directories(nativeFolder, error);
  if (!std::filesystem::is_directory(nativeFolder, error)) {
    form.Note(std::string(kProgram) + ": " + Utf8Path(nativeFolder) + ": the folder cannot be made");
    return kExitFailed;
  }
  ZipReport report;
  Text archive;
  DownloadPlace place{
      folder,
      [&](const Text& archivePath, const Text& destinationFolder) {
        archive = archivePath;
        return UnpackArchive(archivePath, destinationFolder, &report);
      },
      [&form](const DownloadProgress& p) { form.Progress(p.total, p.done, p.elapsedMs, p.sinceStart); },
      settings};
  const DownloadOutcome outcome = DownloadAndUnpack(form, place);
  form.FinishProgress();
  if (!outcome.saved) return kExitFailed;
  std::cout << DisplayPath(outcome.savePath) << "\n";
  if (!outcome.unpackResult) return kExitDone;
  if (*outcome.unpackResult == 1) {
    std::cout << DisplayPath(outcome.extractFolder) << "\n";
  } else if (!archive.empty()) {
    ReportZip(archive, *outcome.unpackResult, report, [&form](const std::string& line) { form.Note(line); });
  } else {
    form.Note(std::string(kProgram) + ": " + DisplayPath(outcome.savePath) +
              ": no folder name is left to unpack into");
  }
  return ExitForZipResult(*outcome.unpackResult);
}

int RunUnpack(const Text& archive, const Text& destination) {
  ZipReport report;
  const int result = UnpackArchive(archive, destination, &report);
  ReportZip(archive, result, report, [](const std::string& line) { std::cerr << line << "\n"; });
  return ExitForZipResult(result);
}

// Ctrl-C stops the network work, so that the download keeps what it has for
// the next run and an earlier file stays whole; a second one ends at once.
void CatchInterrupts() { StopOnInterrupt(); }

int Run(const std::vector<std::string>& args) {
  std::string why;
  const std::optional<CommandLine> line = ParseCommandLine(args, why);
  if (!line) return UsageError(why);
  if (line->help) {
    std::cout << HelpText();
    return kExitDone;
  }
  if (line->version) {
    std::cout << kProgram << " " << QUILLMERE_VERSION << "\n";
    return kExitDone;
  }

  // Paths and links are checked before anything goes over the network.
  std::optional<Text> archive;
  std::optional<Text> destination;
  std::optional<Text> folder;
  std::vector<std::string> links;
  if (line->command == Command::kUnpack) {
    archive = PathText(line->operands[0], why);
    if (archive) destination = PathText(line->operands[1], why);
    if (!destination) return UsageError(why);
  } else if (line->command == Command::kGet) {
    const std::string folderUtf8 = line->folder.value_or(".");
    folder = PathText(folderUtf8, why);
    if (!folder) return UsageError(why);
    std::error_code error;
    const std::filesystem::path native = NativePath(*folder);
    if (std::filesystem::exists(native, error) && !std::filesystem::is_directory(native, error)) {
      return UsageError(Printable(folderUtf8) + ": not a folder");
    }
    // The file goes after a separator of its own ("/" is never the second
    // byte of a double-byte character; "/" itself becomes "" and so "\NAME").
    while (!folder->empty() && folder->back() == '/') folder->pop_back();
    links = line->operands;
    for (const std::string& file : line->inputFiles) {
      if (!ReadLinks(file, links, why)) return UsageError(why);
    }
    if (links.empty()) return UsageError("no share links given");
  }

  RegisterCleanup(ReleaseProgramState);
  int status = kExitDone;
  if (line->command == Command::kUnpack) {
    status = RunUnpack(*archive, *destination);
  } else if (line->command == Command::kResolve) {
    CatchInterrupts();
    TerminalForm form(std::cerr, StandardErrorIsTerminal());
    status = RunResolve(line->operands[0], form);
    if (StopRequested()) {
      std::cout.flush();
      std::cerr << kProgram << ": interrupted\n";
      status = kExitInterrupted;
    }
  } else {
    CatchInterrupts();
    const char* report = std::getenv(kReportEnvironment);
    const BatchSettings settings{.jobs = line->jobs,
                                 .quiet = line->quiet,
                                 .terminal = StandardErrorIsTerminal(),
                                 .reportProgress = report != nullptr && std::string_view(report) == "1",
                                 .perLinkArgs = line->perLinkArgs};
    status = RunLinks(links, settings, [&folder, &line](const std::string& link, TerminalForm& form) {
      return RunGet(link, *folder, line->download, form);
    });
  }
  std::cout.flush();
  RunCleanups();
  return status;
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
  qm::PrepareStandardStreams();
  return qm::Run(qm::CommandLineArguments(argc, argv));
}
