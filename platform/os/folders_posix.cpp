// Folders on Linux and other POSIX systems.
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/codepage/codepage.h"
#include "platform/os/folders.h"
#include "platform/os/runtime.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// A path of the file system as the system's texts hold it, when code page 936
// names it exactly. A backslash is refused too: the system's paths take it
// for a separator.
std::optional<Text> NameableText(const std::string& utf8) {
  if (utf8.empty() || utf8.find('\\') != std::string::npos) return std::nullopt;
  Text text = Utf8ToCp936(utf8);
  if (Cp936ToUtf8(text) != utf8) return std::nullopt;
  return text;
}

// `path` with repeated and trailing slashes taken out ("/" stays).
std::string Tidy(const std::string& path) {
  std::string out;
  for (const char c : path) {
    if (c != '/' || out.empty() || out.back() != '/') out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return Tidy(home);
  passwd entry{};
  passwd* found = nullptr;
  std::array<char, 16384> buffer{};
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return Tidy(found->pw_dir);
  }
  return {};
}

// The value of XDG_DOWNLOAD_DIR in the text of a user-dirs.dirs file, with
// $HOME put in; empty when the file does not set it usably. The file is
// shell syntax, but only "$HOME/..." and absolute paths are allowed in it.
std::string DownloadDirFromUserDirs(std::string_view file, const std::string& home) {
  static constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
  std::string found;
  while (!file.empty()) {
    const std::size_t end = file.find('\n');
    std::string_view line = file.substr(0, end);
    file = end == std::string_view::npos ? std::string_view{} : file.substr(end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    std::string value;
    if (line.size() >= 2 && line.front() == '"' && line.back() == '"') {
      line = line.substr(1, line.size() - 2);
      for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        value.push_back(line[i]);
      }
    } else {
      value = line;
    }
    if (value == "$HOME" || value.starts_with("$HOME/")) {
      if (home.empty()) continue;
      value = home + value.substr(5);
    } else if (!value.starts_with("/")) {
      continue;
    }
    found = Tidy(value);  // the last assignment wins, as in the shell
  }
  return found;
}

std::string ReadSmallFile(const fs::path& path) {
  // A settings file of a few lines; anything beyond this is no such file.
  constexpr std::size_t kLimit = 64 << 10;
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text(kLimit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  const auto n = static_cast<std::size_t>(in.gcount());
  if (n > kLimit) return {};
  text.resize(n);
  return text;
}

bool IsUnder(const fs::path& path, const fs::path& top) {
  auto p = path.begin();
  for (auto t = top.begin(); t != top.end(); ++t, ++p) {
    if (p == path.end() || *p != *t) return false;
  }
  return true;
}

}  // namespace

bool CanCreateFilesIn(const Text& folder) {
  if (folder.empty()) return false;
  static std::atomic<unsigned> serial{0};
  const fs::path probe = NativePath(folder) /
                         (".quillmere-probe-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

bool IsSystemProgramFolder(const Text& folder) {
  std::error_code error;
  const fs::path path = fs::weakly_canonical(NativePath(folder), error);
  if (error || !path.is_absolute()) return false;
  for (const char* top : {"/usr", "/bin", "/sbin"}) {
    const fs::path real = fs::weakly_canonical(top, error);
    if (error) continue;
    // /bin is a link to /usr/bin on most systems now; under it means the same.
    if (IsUnder(path, real) || IsUnder(path, top)) return true;
  }
  return false;
}

Text UserDownloadFolder() {
  const std::string home = HomeFolder();
  const char* config = std::getenv("XDG_CONFIG_HOME");
  fs::path configFolder;
  if (config != nullptr && config[0] == '/') {
    configFolder = config;
  } else if (!home.empty()) {
    configFolder = fs::path(home) / ".config";
  }
  std::string configured;
  if (!configFolder.empty())
    configured = DownloadDirFromUserDirs(ReadSmallFile(configFolder / "user-dirs.dirs"), home);
  for (const std::string& candidate :
       {configured, home.empty() ? std::string() : Tidy(home + "/Downloads")}) {
    const std::optional<Text> text = NameableText(candidate);
    if (!text) continue;
    std::error_code error;
    fs::create_directories(candidate, error);
    if (fs::is_directory(candidate, error)) return *text;
  }
  return {};
}

}  // namespace qm
