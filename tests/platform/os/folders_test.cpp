#include "platform/os/folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/codepage/codepage.h"
#include "tests/support/files.h"
#include "tests/support/scoped_env.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::ScratchDir;
using test::WriteFile;

TEST(FoldersTest, CanCreateFilesInTriesAndLeavesNothing) {
  const ScratchDir dir("folders");
  WriteFile(dir.path() / "file", "x");
  EXPECT_TRUE(CanCreateFilesIn(dir.AsText()));
  EXPECT_TRUE(CanCreateFilesIn(dir.AsText() + "\\"));
  EXPECT_EQ(dir.List(), std::vector<std::string>{"file"});
  // Refused whoever asks, root included: no folder, a file, a kernel file system.
  for (const Text& folder : {dir.AsText() + "\\missing", dir.AsText() + "\\file", Text("/proc"), Text()}) {
    EXPECT_FALSE(CanCreateFilesIn(folder)) << folder;
  }
}

#ifdef _WIN32
// The folders of installed software on Windows: the program files, and the
// user's own where the installer puts the program (Wine does not know that
// known folder: it is taken at its place in the local application data).
TEST(FoldersTest, ProgramFilesAndTheUsersProgramsAreSystemProgramFolders) {
  const char* local = std::getenv("LOCALAPPDATA");
  const char* programFiles = std::getenv("ProgramFiles");
  ASSERT_TRUE(local != nullptr && programFiles != nullptr);
  const Text localData = Utf8ToCp936(local);
  const struct {
    Text folder;
    bool system;
  } cases[] = {
      {localData + "\\Programs\\Quillmere", true},
      {localData + "\\Programs", true},
      {localData + "\\PROGRAMS\\quillmere\\", true},
      {localData + "\\ProgramsX", false},
      {localData, false},
      {localData + "\\Temp\\Quillmere", false},
      {Utf8ToCp936(programFiles) + "\\Quillmere", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSystemProgramFolder(c.folder), c.system) << c.folder;
}
#endif

// Linux's folders: /usr and the rest, the XDG user folders. Windows asks the
// system for its known folders, which Wine makes up.
#ifndef _WIN32
TEST(FoldersTest, SystemProgramFoldersAreThoseOfInstalledSoftware) {
  const ScratchDir dir("folders");
  const struct {
    Text folder;
    bool system;
  } cases[] = {
      {"/usr/bin", true}, {"/usr/local/bin", true},  {"/usr", true},       {"/bin", true},
      {"/sbin", true},    {"/usr/bin/../lib", true}, {"/usrlocal", false}, {"/tmp", false},
      {"/", false},       {dir.AsText(), false},     {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSystemProgramFolder(c.folder), c.system) << c.folder;

  // A link from outside into /usr counts as what it points to.
  fs::create_directory_symlink("/usr/bin", dir.path() / "bin");
  EXPECT_TRUE(IsSystemProgramFolder(dir.AsText() + "\\bin"));
}

TEST(FoldersTest, DownloadFolderComesFromUserDirsOrIsDownloadsInTheHome) {
  const ScratchDir dir("folders");
  const fs::path home = dir.path() / "home";
  const fs::path elsewhere = dir.path() / "elsewhere";
  WriteFile(dir.path() / "a-file", "x");
  const struct {
    const char* label;
    std::optional<std::string> userDirs;  // the file's text; nullopt: no file
    fs::path expected;
  } cases[] = {
      {"no file", std::nullopt, home / "Downloads"},
      {"in the home", "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n", home / "下载"},
      {"the home itself", "XDG_DOWNLOAD_DIR=\"$HOME\"\n", home},
      {"absolute", "XDG_DOWNLOAD_DIR=\"" + elsewhere.string() + "/\"\n", elsewhere},
      {"among others, CR LF, the last one wins",
       "# written by the desktop\r\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\r\nXDG_DOWNLOAD_DIR=\"$HOME/one\"\r\n"
       "  XDG_DOWNLOAD_DIR=\"$HOME/two\"\r\n",
       home / "two"},
      {"escaped quotes", "XDG_DOWNLOAD_DIR=\"$HOME/a \\\"b\\\"\"\n", home / "a \"b\""},
      {"unquoted", "XDG_DOWNLOAD_DIR=$HOME/plain\n", home / "plain"},
      // Not usable: the default instead.
      {"relative", "XDG_DOWNLOAD_DIR=\"Downloads2\"\n", home / "Downloads"},
      {"another variable", "XDG_DOWNLOAD_DIR=\"$XDG_DATA_HOME/x\"\n", home / "Downloads"},
      {"commented out", "#XDG_DOWNLOAD_DIR=\"$HOME/x\"\n", home / "Downloads"},
      {"code page 936 cannot name it", "XDG_DOWNLOAD_DIR=\"$HOME/\xF0\x9F\x93\xA5\"\n", home / "Downloads"},
      {"a backslash in the name", "XDG_DOWNLOAD_DIR=\"$HOME/a\\\\b\"\n", home / "Downloads"},
      {"cannot be made", "XDG_DOWNLOAD_DIR=\"" + dir.path().string() + "/a-file/sub\"\n", home / "Downloads"},
  };
  const ScopedEnv homeEnv("HOME", home.string() + "/");
  for (const bool configHome : {true, false}) {
    const fs::path config = configHome ? dir.path() / "config" : home / ".config";
    const ScopedEnv configEnv("XDG_CONFIG_HOME",
                              configHome ? std::optional<std::string>(config.string()) : std::nullopt);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (configHome ? " (XDG_CONFIG_HOME)" : ""));
      fs::remove_all(home);
      fs::remove_all(elsewhere);
      fs::remove_all(dir.path() / "config");
      if (c.userDirs) WriteFile(config / "user-dirs.dirs", *c.userDirs);
      EXPECT_EQ(UserDownloadFolder(), Utf8ToCp936(c.expected.string()));
      EXPECT_TRUE(fs::is_directory(c.expected));
    }
  }
}

TEST(FoldersTest, NoDownloadFolderWhenTheHomeCannotHoldOne) {
  const ScratchDir dir("folders");
  WriteFile(dir.path() / "a-file", "x");
  const ScopedEnv configEnv("XDG_CONFIG_HOME", std::nullopt);
  const ScopedEnv homeEnv("HOME", (dir.path() / "a-file").string());
  EXPECT_EQ(UserDownloadFolder(), "");
}
#endif  // _WIN32

}  // namespace
}  // namespace qm
