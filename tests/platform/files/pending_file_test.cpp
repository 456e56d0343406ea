#include "platform/files/pending_file.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "platform/codepage/codepage.h"
#include "tests/support/files.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

using test::ReadFile;
using test::ScratchDir;

#ifndef _WIN32
// Runs `work` with writes limited to `bytes` per file, as a full disk would
// limit them. Windows has no such limit to set.
template <typename Work>
void WithFileSizeLimit(rlim_t bytes, Work work) {
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit before{};
  getrlimit(RLIMIT_FSIZE, &before);
  rlimit small = before;
  small.rlim_cur = bytes;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  work();
  setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, SIG_DFL);
}
#endif

TEST(PendingFileTest, AtomicSaveReplacesTheWholeFileAndLeavesNothingElse) {
  for (const bool sync : {true, false}) {
    ScratchDir dir;
    const Text path = dir.AsText() + "\\" + Cp936("文件.bin");
    ASSERT_TRUE(SaveBytesAtomically(path, Bytes{'a', 0, 'b'}, sync));
    EXPECT_EQ(ReadFile(dir.path() / test::PathOf("文件.bin")), std::string("a\0b", 3));
    ASSERT_TRUE(SaveBytesAtomically(path, Bytes{'z'}, sync));
    EXPECT_EQ(ReadFile(dir.path() / test::PathOf("文件.bin")), "z");
    ASSERT_TRUE(SaveBytesAtomically(path, Bytes{}, sync));
    EXPECT_EQ(fs::file_size(dir.path() / test::PathOf("文件.bin")), 0u);
    EXPECT_EQ(dir.List(), std::vector<std::string>{"文件.bin"});
  }
}

#ifndef _WIN32
TEST(PendingFileTest, AtomicSaveThatFailsLeavesTheTargetAsItWas) {
  ScratchDir dir;
  const Text folder = dir.AsText();
  std::ofstream(dir.path() / "kept.bin") << "old content";
  fs::create_directory(dir.path() / "sub");

  // A write that fails part-way, as on a full disk: the file-size limit.
  bool saved = true;
  WithFileSizeLimit(4096, [&] { saved = SaveBytesAtomically(folder + "\\kept.bin", Bytes(100000, 'n')); });
  EXPECT_FALSE(saved);
  EXPECT_EQ(ReadFile(dir.path() / "kept.bin"), "old content");

  // A folder is not replaced by a file; a missing folder is not made.
  EXPECT_FALSE(SaveBytesAtomically(folder + "\\sub", Bytes{'x'}));
  EXPECT_TRUE(fs::is_directory(dir.path() / "sub"));
  EXPECT_FALSE(SaveBytesAtomically(folder + "\\missing\\a.bin", Bytes{'x'}));
  EXPECT_FALSE(SaveBytesAtomically(folder + "\\", Bytes{'x'}));
  EXPECT_FALSE(SaveBytesAtomically("", Bytes{'x'}));
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"kept.bin", "sub"}));
}
#endif

TEST(PendingFileTest, AtomicSaveReplacesALinkInsteadOfWritingThroughIt) {
  ScratchDir dir;
  std::ofstream(dir.path() / "elsewhere.txt") << "not yours";
  if (!test::MakeLink(dir.path() / "elsewhere.txt", dir.path() / "a.txt")) {
    GTEST_SKIP() << "this system makes no links";
  }
  ASSERT_TRUE(SaveBytesAtomically(dir.AsText() + "\\a.txt", Bytes{'n', 'e', 'w'}));
  EXPECT_FALSE(fs::is_symlink(dir.path() / "a.txt"));
  EXPECT_EQ(ReadFile(dir.path() / "a.txt"), "new");
  EXPECT_EQ(ReadFile(dir.path() / "elsewhere.txt"), "not yours");
}

// Pieces of every size around the buffer's (256 KB) come out in order, and
// the old file stays as it was while some of them are already on the disk.
TEST(PendingFileTest, AppendedPiecesOfAnySizeArriveInOrderOnlyAtCommit) {
  ScratchDir dir;
  std::ofstream(dir.path() / "big.bin") << "old";
  const std::vector<std::size_t> sizes = {1000, 1, 262144, 5, 262143, 262145, 0, 700000, 1024, 3};
  std::string expected;
  PendingFile file(dir.AsText() + "\\big.bin");
  ASSERT_TRUE(file.Ok());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::string piece(sizes[i], '\0');
    for (std::size_t k = 0; k < piece.size(); ++k) piece[k] = static_cast<char>('a' + (i + k / 7) % 26);
    expected += piece;
    ASSERT_TRUE(file.Append(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size())) << i;
  }
  EXPECT_EQ(ReadFile(dir.path() / "big.bin"), "old");
  ASSERT_TRUE(file.Commit(/*syncToDisk=*/false));
  EXPECT_TRUE(ReadFile(dir.path() / "big.bin") == expected);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"big.bin"});
}

#ifndef _WIN32
TEST(PendingFileTest, AFailedWriteEndsTheFile) {
  ScratchDir dir;
  const Bytes piece(300000, 'x');  // over the buffer: written at once
  WithFileSizeLimit(4096, [&] {
    PendingFile file(dir.AsText() + "\\cut.bin");
    ASSERT_TRUE(file.Ok());
    EXPECT_FALSE(file.Append(piece.data(), piece.size()));
    EXPECT_FALSE(file.Ok());
    EXPECT_FALSE(file.Append(piece.data(), 1));
    EXPECT_FALSE(file.Commit(/*syncToDisk=*/false));
  });
  EXPECT_TRUE(dir.List().empty());
}
#endif

}  // namespace
}  // namespace qm
