// A partial download that a later run finds again: what may be found under
// its name, what stays and what goes.
#include "platform/files/partial_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/files/native.h"
#include "platform/files/new_file.h"
#include "tests/support/files.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::ScratchDir;
using test::WriteFile;
using Names = std::vector<std::string>;

const std::uint8_t* Data(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

TEST(OpenExistingTest, OnlyARegularFileOfOursWithOneName) {
  ScratchDir dir;
  const fs::path other = dir.path() / "other";
  WriteFile(other, "someone else's");
  const struct {
    const char* name;
    void (*make)(const fs::path& at, const fs::path& other);
    bool opened;
  } cases[] = {
      {"a regular file", [](const fs::path& at, const fs::path&) { WriteFile(at, "ours"); }, true},
      // Where the system makes no links (Wine), nothing is there.
      {"a link", [](const fs::path& at, const fs::path& o) { test::MakeLink(o, at); }, false},
      {"a second name", [](const fs::path& at, const fs::path& o) { fs::create_hard_link(o, at); }, false},
      {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }, false},
#ifndef _WIN32
      {"a FIFO", [](const fs::path& at, const fs::path&) { ::mkfifo(at.c_str(), 0600); }, false},
#endif
      {"nothing", [](const fs::path&, const fs::path&) {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path at = dir.path() / c.name;
    c.make(at, other);
    EXPECT_EQ(static_cast<bool>(files::OpenExisting(at)), c.opened);
  }
  EXPECT_EQ(ReadFile(other), "someone else's");
}

TEST(PartialFileTest, StaysUntilCommittedOrDiscardedAndIsFoundAgain) {
  ScratchDir dir;
  const Text target = dir.AsText() + "\\a.bin";
  {
    PartialFile part(target, /*resume=*/true);
    ASSERT_TRUE(part.Ok());
    EXPECT_TRUE(part.Keepable());
    EXPECT_FALSE(part.Resumed());
    ASSERT_TRUE(part.WriteAt(4, Data("tail"), 4));
    ASSERT_TRUE(part.SaveRecord("a longer record first"));
    ASSERT_TRUE(part.SaveRecord("the record"));
  }
  EXPECT_EQ(dir.List(), (Names{".a.bin.quillmere-part", ".a.bin.quillmere-part.info"}));
  {
    PartialFile part(target, /*resume=*/true);
    ASSERT_TRUE(part.Resumed());
    EXPECT_EQ(part.FoundRecord(), "the record");  // rewritten in place, cut to its length
    EXPECT_EQ(part.Size(), 8u);
    ASSERT_TRUE(part.WriteAt(0, Data("head"), 4));
    ASSERT_TRUE(part.Commit());
  }
  EXPECT_EQ(dir.List(), Names{"a.bin"});
  EXPECT_EQ(ReadFile(dir.path() / "a.bin"), "headtail");

  // Not resumed: an earlier part is not looked at; Discard leaves nothing.
  { PartialFile(target, true).SaveRecord("old"); }
  {
    PartialFile part(target, /*resume=*/false);
    EXPECT_FALSE(part.Resumed());
    EXPECT_TRUE(part.FoundRecord().empty());
    part.Discard();
  }
  EXPECT_EQ(dir.List(), Names{"a.bin"});
}

// Bytes whose write-out was started may still be written again (a piece
// fetched anew): what is committed is what was written last, holes
// included, whatever ranges were handed to the disk.
TEST(PartialFileTest, WriteBackKeepsTheLastBytesWritten) {
  ScratchDir dir;
  const Text target = dir.AsText() + "\\w.bin";
  constexpr std::size_t kBlock = 64 << 10;
  const std::string first(3 * kBlock, 'a');
  const std::string again(kBlock + 5, 'b');
  PartialFile part(target, /*resume=*/true);
  ASSERT_TRUE(part.Ok());
  ASSERT_TRUE(part.Resize(5 * kBlock));  // the last two blocks are never written
  ASSERT_TRUE(part.WriteAt(0, Data(first), first.size()));
  part.StartWriteBack(0, 2 * kBlock);
  part.StartWriteBack(4 * kBlock, 8 * kBlock);  // beyond the end
  ASSERT_TRUE(part.WriteAt(kBlock - 3, Data(again), again.size()));
  part.StartWriteBack(kBlock - 3, again.size());
  ASSERT_TRUE(part.WriteAt(3 * kBlock - 1, Data("c"), 1));
  ASSERT_TRUE(part.Commit());

  std::string expected = first + std::string(2 * kBlock, '\0');
  expected.replace(kBlock - 3, again.size(), again);
  expected[3 * kBlock - 1] = 'c';
  EXPECT_EQ(ReadFile(dir.path() / "w.bin"), expected);
}

TEST(PartialFileTest, NameTooLongForAPartIsDownloadedWithoutOne) {
  ScratchDir dir;
  const std::string name(240, 'n');
  {
    PartialFile part(dir.AsText() + "\\" + name, /*resume=*/true);
    ASSERT_TRUE(part.Ok());
    EXPECT_FALSE(part.Keepable());
    ASSERT_TRUE(part.WriteAt(0, Data("x"), 1));
  }
  EXPECT_TRUE(dir.List().empty());  // never kept
  PartialFile part(dir.AsText() + "\\" + name, /*resume=*/true);
  ASSERT_TRUE(part.WriteAt(0, Data("x"), 1));
  ASSERT_TRUE(part.Commit());
  EXPECT_EQ(dir.List(), Names{name});
}

}  // namespace
}  // namespace qm
