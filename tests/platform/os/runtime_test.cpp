/*
 * Checks the runtime helpers against the real system: the folder of the running executable,
 * writing byte buffers to code page 936 paths, splitting and joining command lines by the Windows
 * quoting rules, starting programs, the millisecond tick counter and ending the program through
 * registered cleanups. On Linux the OpenerTest fixture puts a script named xdg-open first on PATH
 * before each test and puts PATH back afterwards, so what StartProgram runs shows up in the file
 * that script writes.
 */
#include "platform/os/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/codepage/codepage.h"
#include "tests/support/files.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

using test::ReadFile;
using TempDir = test::ScratchDir;

TEST(RuntimeTest, RunDirectoryIsTheFolderOfTheExecutable) {
  const Text dir = RunDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_NE(dir.back(), '/');
#ifdef _WIN32
  EXPECT_TRUE(fs::is_regular_file(test::PathOf(Cp936ToUtf8(dir)) / "platform_tests.exe"));
#else
  // The result is compared with the canonical parent of /proc/self/exe, so it must come back with
  // any links resolved.
  EXPECT_EQ(fs::canonical("/proc/self/exe").parent_path(), fs::path(Cp936ToUtf8(dir)));
#endif
}

TEST(RuntimeTest, WriteCreatesTruncatesAndReportsFailure) {
  TempDir dir;
  // The path as the system builds it: backslashes, code page 936 (a Chinese name).
  const Text path = Utf8ToCp936(test::Utf8(dir.path())) + "\\" + Cp936("文件.bin");
  ASSERT_TRUE(WriteBytesToFile(path, Bytes{'a', 0, 'b', 'c'}));
  EXPECT_EQ(ReadFile(dir.path() / test::PathOf("文件.bin")), std::string("a\0bc", 4));
  // A shorter second write must leave only "z", and an empty buffer a zero-length file, so each
  // write truncates; the embedded zero byte shows the length comes from the buffer, not a
  // terminator.
  ASSERT_TRUE(WriteBytesToFile(path, Bytes{'z'}));
  EXPECT_EQ(ReadFile(dir.path() / test::PathOf("文件.bin")), "z");
  ASSERT_TRUE(WriteBytesToFile(path, Bytes{}));
  EXPECT_EQ(fs::file_size(dir.path() / test::PathOf("文件.bin")), 0u);
  // The folder itself cannot be written as a file.
  EXPECT_FALSE(WriteBytesToFile(Utf8ToCp936(dir.path().string()) + "\\", Bytes{'x'}));
  EXPECT_FALSE(WriteBytesToFile("", Bytes{'x'}));
}

TEST(RuntimeTest, CommandLinesSplitByTheWindowsRules) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SplitCommandLine("explorer https://a/"), (V{"explorer", "https://a/"}));
  EXPECT_EQ(SplitCommandLine("\"C:\\Program Files\\rar.exe\" x  \"a b.rar\""),
            (V{"C:\\Program Files\\rar.exe", "x", "a b.rar"}));
  EXPECT_EQ(SplitCommandLine("\"D:\\t\\a\\\\\" next"), (V{"D:\\t\\a\\", "next"}));
  EXPECT_EQ(SplitCommandLine("a\\\"b"), (V{"a\"b"}));
  EXPECT_EQ(SplitCommandLine("   "), V{});
  // Joined and split again: the same items, whatever they hold.
  const V items[] = {
      {"plain", "two words", ""},
      {"C:\\Program Files\\x.exe", "D:\\t\\a\\", "tab\there"},
      {"say \"hi\"", "\\\"", "a\\\\b c", "文件 名.zip"},
  };
  // The items hold empty strings, tabs, quotes and trailing backslashes, all of which
  // JoinCommandLine must quote or escape for the split to give them back.
  for (const V& v : items) EXPECT_EQ(SplitCommandLine(JoinCommandLine(v)), v) << JoinCommandLine(v);
}

// The desktop opener is Linux's; Windows hands addresses to its shell.
#ifndef _WIN32
// A stand-in URL opener on PATH that records its arguments.
class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("PATH");
    oldPath_ = old != nullptr ? old : "";
    record_ = dir_.path() / "opened.txt";
    const fs::path opener = dir_.path() / "xdg-open";
    // The script writes each argument on its own line to a .tmp file and then renames it onto the
    // record, so the record only ever appears complete.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record_.string() << ".tmp'\nmv '"
                          << record_.string() << ".tmp' '" << record_.string() << "'\n";
    fs::permissions(opener, fs::perms::owner_all);
    setenv("PATH", (dir_.path().string() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", oldPath_.c_str(), 1); }

  bool WaitForRecord() {
    // Polls every 10 ms, at most 500 times (about five seconds), since a program started without
    // waiting may write later.
    for (int i = 0; i < 500 && !fs::exists(record_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fs::exists(record_);
  }

  TempDir dir_;
  fs::path record_;
  std::string oldPath_;
};

TEST_F(OpenerTest, ExplorerWithAnAddressOpensItWithTheDesktopOpener) {
  StartProgram("explorer https://quillmere.example/", kWindowNormal, /*waitForExit=*/false);
  ASSERT_TRUE(WaitForRecord());
  EXPECT_EQ(ReadFile(record_), "https://quillmere.example/\n");
}

TEST_F(OpenerTest, WaitingReturnsAfterTheProgramEnded) {
  StartProgram("xdg-open \"two words\"", kWindowHidden, /*waitForExit=*/true);
  // With waitForExit the record must already exist when StartProgram returns, so it is read
  // without polling.
  EXPECT_EQ(ReadFile(record_), "two words\n");
}

TEST_F(OpenerTest, AMissingProgramIsIgnored) {
  // Nothing can be found on this PATH; a missing opener, a missing program and an empty command
  // must all return quietly.
  setenv("PATH", "/nonexistent", 1);
  StartProgram("explorer https://quillmere.example/", kWindowNormal, false);
  StartProgram("no-such-program-here", kWindowNormal, true);
  StartProgram("", kWindowNormal, true);
  EXPECT_FALSE(fs::exists(record_));
}
#endif  // _WIN32

TEST(RuntimeTest, TickCountAdvancesInMilliseconds) {
  const std::uint32_t a = TickCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // Unsigned subtraction stays right if the 32-bit counter wraps between the reads; the upper
  // bound catches a counter in a finer unit.
  const std::uint32_t elapsed = TickCount() - a;
  EXPECT_GE(elapsed, 25u);
  EXPECT_LT(elapsed, 5000u);
}

TEST(RuntimeDeathTest, EndProgramRunsTheCleanupsNewestFirstAndExitsWithTheCode) {
  // The block runs in a child process; the pattern "second-first" requires the later cleanup to
  // run before the earlier one.
  EXPECT_EXIT(
      {
        RegisterCleanup([] { std::fputs("first", stderr); });
        RegisterCleanup([] { std::fputs("second-", stderr); });
        EndProgram(3);
      },
      ::testing::ExitedWithCode(3), "second-first");
}

}  // namespace
}  // namespace qm
