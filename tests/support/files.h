// Files and folders for tests: a scratch folder that goes away with the test,
// and whole-file reads and writes.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/codepage/codepage.h"
#include "tests/support/environment.h"

namespace qm::test {

namespace fs = std::filesystem;

// A path in UTF-8 on every system (string() is the ANSI code page on Windows).
inline std::string Utf8(const fs::path& path) {
  const std::u8string utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
}

// A path from UTF-8.
inline fs::path PathOf(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

// Removes a folder and everything in it, at any depth; quietly.
inline void RemoveTree(const fs::path& path) {
  std::error_code ignored;
#ifdef _WIN32
  // Past MAX_PATH characters only the "\\?\" form of a full path reaches.
  fs::remove_all(fs::path(L"\\\\?\\" + fs::absolute(path).wstring()), ignored);
#else
  fs::remove_all(path, ignored);
#endif
}

// Makes a link at `link` to `target`; false when this system makes none
// (Wine, or Windows without the right to).
inline bool MakeLink(const fs::path& target, const fs::path& link, bool folder = false) {
  std::error_code error;
  if (folder) {
    fs::create_directory_symlink(target, link, error);
  } else {
    fs::create_symlink(target, link, error);
  }
  return !error;
}

// A fresh folder "<tmp>/quillmere-<label>-<pid>-<n>/run", removed with its
// parent when the object goes.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& label = "test") {
    static int serial = 0;
    path_ = fs::temp_directory_path() /
            ("quillmere-" + label + "-" + std::to_string(ProcessId()) + "-" + std::to_string(serial++)) /
            "run";
    RemoveTree(path_.parent_path());
    fs::create_directories(path_);
  }
  ~ScratchDir() { RemoveTree(path_.parent_path()); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const fs::path& path() const { return path_; }
  // The folder as the system's texts name it (code page 936).
  Text AsText() const { return Utf8ToCp936(Utf8(path_)); }
  // Empties the folder.
  void Clear() const {
    RemoveTree(path_);
    fs::create_directories(path_);
  }
  // The names in the folder, sorted.
  std::vector<std::string> List() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_)) names.push_back(Utf8(entry.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  fs::path path_;
};

// When the file was last written, in seconds since 1970.
inline std::int64_t ModifiedSeconds(const fs::path& path) {
  const auto time = std::chrono::file_clock::to_sys(fs::last_write_time(path));
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// The owner may run the file. Windows has no such permission: true there.
inline bool OwnerMayRun(const fs::path& path) {
#ifdef _WIN32
  (void)path;
  return true;
#else
  return (fs::status(path).permissions() & fs::perms::owner_exec) != fs::perms::none;
#endif
}

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the folders above the file when they are missing.
inline void WriteFile(const fs::path& path, const std::string& content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace qm::test
