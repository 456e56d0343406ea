/*
 * Supplies archive bytes for tests. RAR fixtures are read from the source tree. 7z archives are
 * built by writing the given files into a scratch folder and running 7z there. Either yields an
 * empty string when the bytes cannot be had.
 */
#include "tests/support/archive_samples.h"

#include <cstdlib>

#include "tests/support/files.h"

namespace qm::test {

std::string RarSample(const std::string& name) {
  const fs::path path = fs::path(QUILLMERE_SOURCE_DIR) / "tests/platform/archive/fixtures" / name;
  std::error_code error;
  // The error_code overload lets a missing fixture give false, and so "", instead of throwing.
  return fs::is_regular_file(path, error) ? ReadFile(path) : std::string();
}

std::string SevenZipOf(const std::vector<std::pair<std::string, std::string>>& files,
                       const std::string& options) {
#ifdef _WIN32
  (void)files;
  (void)options;
  return {};
#else
  ScratchDir dir("7z");
  std::string names;
  for (const auto& [name, contents] : files) {
    const fs::path path = dir.path() / "in" / PathOf(name);
    fs::create_directories(path.parent_path());
    WriteFile(path, contents);
    names += " '" + name + "'";
  }
  // Running from "in" makes 7z store each name relative to it, slashes included.
  const std::string command = "cd '" + Utf8(dir.path() / "in") + "' && 7z a -bd -y " + options +
                              " ../out.7z" + names + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  return ReadFile(dir.path() / "out.7z");
#endif
}

}  // namespace qm::test
