/*
 * Tests NewFile, which writes either to a randomly named temporary in the target's folder or
 * directly under the target name, then commits by replacing the target. An uncommitted or failed
 * file is removed, and the old target stays as it was until commit. Writes go at offsets, possibly
 * from several threads, or through a writable mapping. Commit options set sync, modification time
 * and the executable bit. The CreateNew primitive and ReadMapping are tested too.
 */
#include "platform/files/new_file.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/native.h"
#include "platform/files/read_mapping.h"
#include "tests/support/files.h"

namespace qm::files {
namespace {

namespace fs = std::filesystem;

using test::ReadFile;
using test::ScratchDir;
using test::WriteFile;

// Views the string's bytes as the unsigned bytes WriteAt takes.
const std::uint8_t* Data(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

bool Write(const NewFile& file, std::uint64_t offset, const std::string& s) {
  return file.WriteAt(offset, Data(s), s.size());
}

// The temporary files in a folder.
std::vector<std::string> Temporaries(const ScratchDir& dir) {
  std::vector<std::string> names;
  for (const std::string& name : dir.List()) {
    // Temporary names start with ".quillmere-"; the target itself is filtered out.
    if (name.starts_with(".quillmere-")) names.push_back(name);
  }
  return names;
}

TEST(NewFileTest, CommitReplacesTheTargetWhichStaysAsItWasUntilThen) {
  struct Case {
    const char* what;
    bool direct;
    bool targetExists;
    bool writesUnderTheTarget;  // created there directly
  };
  // Direct mode writes under the target name only when nothing is there yet. With an old target it
  // falls back to a temporary so the old content survives until commit.
  const Case cases[] = {
      {"temporary, new target", false, false, false},
      {"temporary, old target", false, true, false},
      {"direct, new target", true, false, true},
      {"direct, old target: temporary after all", true, true, false},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const fs::path target = dir.path() / "file.bin";
    if (c.targetExists) WriteFile(target, "old content");
    NewFile file = NewFile::Create(target, {.direct = c.direct});
    ASSERT_TRUE(file.Ok()) << c.what;
    // The temporary always sits in the target's folder, so the commit replaces within one folder.
    EXPECT_EQ(file.WrittenPath() == target, c.writesUnderTheTarget) << c.what;
    EXPECT_EQ(file.WrittenPath().parent_path(), dir.path()) << c.what;
    ASSERT_TRUE(Write(file, 0, "new")) << c.what;
#ifdef _WIN32
    const bool shared = !c.writesUnderTheTarget;  // nobody else may open a file while it is written
#else
    const bool shared = true;
#endif
    // Before commit the target shows its old content, the direct write, or nothing when no file is
    // there yet.
    if (shared) {
      EXPECT_EQ(ReadFile(target), c.targetExists           ? "old content"
                                  : c.writesUnderTheTarget ? "new"
                                                           : "")
          << c.what;
    }
    ASSERT_TRUE(file.Commit()) << c.what;
    // A committed file is no longer Ok and takes no further writes.
    EXPECT_FALSE(file.Ok()) << c.what;
    EXPECT_EQ(ReadFile(target), "new") << c.what;
    // Only the target remains: no temporary is left behind.
    EXPECT_EQ(dir.List(), std::vector<std::string>{"file.bin"}) << c.what;
  }
}

TEST(NewFileTest, AnUncommittedFileGoesAndTheOldOneStays) {
  for (const bool direct : {false, true}) {
    ScratchDir dir;
    WriteFile(dir.path() / "old.bin", "old content");
    {
      NewFile replacing = NewFile::Create(dir.path() / "old.bin", {.direct = direct});
      NewFile fresh = NewFile::Create(dir.path() / "new.bin", {.direct = direct});
      ASSERT_TRUE(replacing.Ok() && fresh.Ok());
      ASSERT_TRUE(Write(replacing, 0, "half of it"));
      ASSERT_TRUE(Write(fresh, 0, "half of it"));
      // Three entries: old.bin, the replacing file's temporary, and the fresh file, which is
      // either direct or a temporary.
      EXPECT_EQ(dir.List().size(), 3u);
    }
    // Leaving scope without Commit removes both new files and keeps old.bin.
    EXPECT_EQ(dir.List(), std::vector<std::string>{"old.bin"}) << direct;
    EXPECT_EQ(ReadFile(dir.path() / "old.bin"), "old content");
  }
}

TEST(NewFileTest, ACommitThatCannotRenameRemovesTheNewFile) {
  ScratchDir dir;
  fs::create_directories(dir.path() / "folder" / "inside");
  {
    // The target is a non-empty folder. Create succeeds with a temporary, but Commit cannot
    // replace the folder, so the temporary is deleted and the folder is left intact.
    NewFile file = NewFile::Create(dir.path() / "folder");
    ASSERT_TRUE(file.Ok());
    ASSERT_TRUE(Write(file, 0, "x"));
    EXPECT_FALSE(file.Commit());
  }
  EXPECT_EQ(dir.List(), std::vector<std::string>{"folder"});
  EXPECT_TRUE(fs::is_directory(dir.path() / "folder" / "inside"));
}

TEST(NewFileTest, TargetsInAMissingFolderAreRefusedAtOnce) {
  ScratchDir dir;
  for (const bool direct : {false, true}) {
    // A missing parent folder makes Create fail in both modes, before anything is written.
    EXPECT_FALSE(NewFile::Create(dir.path() / "missing" / "a.bin", {.direct = direct}).Ok());
  }
  EXPECT_TRUE(dir.List().empty());
}

TEST(NewFileTest, TemporaryNamesAreRandomAndNeverReused) {
  ScratchDir dir;
  std::vector<NewFile> files;
  for (int i = 0; i < 4; ++i) {
    files.push_back(NewFile::Create(dir.path() / "same.bin"));
    ASSERT_TRUE(files.back().Ok());
  }
  const std::vector<std::string> names = Temporaries(dir);
  ASSERT_EQ(names.size(), 4u);  // four names for one target, none shared
  // ".quillmere-" is 11 characters, followed by 16 hex digits and ".tmp".
  const std::regex pattern(R"(\.quillmere-[0-9a-f]{16}\.tmp)");
  for (const std::string& name : names) EXPECT_TRUE(std::regex_match(name, pattern)) << name;
  // 64 random bits each: two names with a common half would be a broken generator.
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::size_t k = i + 1; k < names.size(); ++k) {
      // Characters 11 to 18 and 19 to 26 are the two halves of the 16 hex digits. Each half must
      // differ for every pair of names.
      EXPECT_NE(names[i].substr(11, 8), names[k].substr(11, 8));
      EXPECT_NE(names[i].substr(19, 8), names[k].substr(19, 8));
    }
  }
}

TEST(NewFileTest, PlantedLinksAreNeverFollowed) {
  ScratchDir dir;
  WriteFile(dir.path() / "victim.txt", "not yours");
  if (!test::MakeLink(dir.path() / "victim.txt", dir.path() / "link") ||
      !test::MakeLink(dir.path() / "would-be-created", dir.path() / "dangling")) {
    GTEST_SKIP() << "this system makes no links";
  }

  // The primitive: something at the name, a link included, is never opened.
  for (const char* name : {"link", "dangling", "victim.txt"}) {
    bool existed = false;
    // CreateNew refuses any existing entry, including a dangling link, and reports existed. A
    // missing folder fails with existed false.
    EXPECT_FALSE(CreateNew(dir.path() / name, /*executable=*/false, &existed)) << name;
    EXPECT_TRUE(existed) << name;
  }
  bool existed = true;
  EXPECT_FALSE(CreateNew(dir.path() / "missing" / "x", false, &existed));
  EXPECT_FALSE(existed);

  // A link under the target name is replaced at commit, its target untouched.
  for (const char* name : {"link", "dangling"}) {
    // A link at the name makes direct mode use a temporary. Commit then replaces the link itself,
    // and symlink_status shows a regular file now stands at the name.
    NewFile file = NewFile::Create(dir.path() / name, {.direct = true});
    ASSERT_TRUE(file.Ok()) << name;
    EXPECT_NE(file.WrittenPath(), dir.path() / name) << name;
    ASSERT_TRUE(Write(file, 0, "mine"));
    ASSERT_TRUE(file.Commit()) << name;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() / name))) << name;
    EXPECT_EQ(ReadFile(dir.path() / name), "mine");
  }
  EXPECT_EQ(ReadFile(dir.path() / "victim.txt"), "not yours");
  // The dangling link's target is never created.
  EXPECT_FALSE(fs::exists(dir.path() / "would-be-created"));
}

TEST(NewFileTest, PositionedWritesLandAtTheirOffsetsFromSeveralThreads) {
  ScratchDir dir;
  // Six ranges of 300,000 bytes make 1,800,000, range r filled with the letter 'A' + r.
  constexpr std::size_t kRange = 300000;  // more than one write piece
  constexpr int kRanges = 6;
  std::string expected;
  for (int r = 0; r < kRanges; ++r) expected += std::string(kRange, static_cast<char>('A' + r));
  NewFile file = NewFile::Create(dir.path() / "ranges.bin");
  ASSERT_TRUE(file.Ok());
  {
    // Two writers, each its ranges from the last to the first.
    std::vector<std::jthread> writers;
    std::vector<int> results(2, 0);
    for (int w = 0; w < 2; ++w) {
      writers.emplace_back([&, w] {
        // Writer 0 takes ranges 5, 3, 1 and writer 1 takes 4, 2, 0, so each write lands before
        // data already written further on.
        for (int r = kRanges - 1 - w; r >= 0; r -= 2) {
          const std::uint64_t at = static_cast<std::uint64_t>(r) * kRange;
          results[static_cast<std::size_t>(w)] += file.WriteAt(at, Data(expected) + at, kRange) ? 1 : 0;
        }
      });
    }
    // Clearing the jthreads joins them before results are read.
    writers.clear();
    EXPECT_EQ(results, (std::vector<int>{3, 3}));
  }
  // A write past the end leaves a gap of zeros.
  ASSERT_TRUE(Write(file, expected.size() + 4, "end"));
  expected += std::string(4, '\0') + "end";
  ASSERT_TRUE(file.Commit());
  EXPECT_TRUE(ReadFile(dir.path() / "ranges.bin") == expected);
}

TEST(NewFileTest, WritingThroughAMappingAndCommitOptions) {
  ScratchDir dir;
  NewFile file = NewFile::Create(dir.path() / "mapped.sh", {.executable = true});
  ASSERT_TRUE(file.Ok());
  // A zero-length mapping is refused.
  EXPECT_FALSE(file.MapForWriting(0));
  {
    // 3 << 20 = 3,145,728 bytes. Mapping that length sizes the file, whose byte i holds i % 251.
    const Mapping map = file.MapForWriting(3 << 20);
    ASSERT_TRUE(map);
    ASSERT_EQ(map.size(), 3u << 20);
    map.Prefault(0, map.size());  // a help where the system has it, never a need
    for (std::size_t i = 0; i < map.size(); ++i) map.data()[i] = static_cast<std::uint8_t>(i % 251);
  }
  // The commit syncs to disk and sets the modification time in seconds. The executable option
  // given at Create shows up as the owner's run permission.
  ASSERT_TRUE(file.Commit({.syncToDisk = true, .modified = 1700000000}));
  const std::string content = ReadFile(dir.path() / "mapped.sh");
  ASSERT_EQ(content.size(), 3u << 20);
  // 1000 % 251 = 247.
  EXPECT_EQ(static_cast<std::uint8_t>(content[1000]), 1000 % 251);
  EXPECT_EQ(test::ModifiedSeconds(dir.path() / "mapped.sh"), 1700000000);
  EXPECT_TRUE(test::OwnerMayRun(dir.path() / "mapped.sh"));
}

TEST(NewFileTest, AMovedFileBelongsToItsNewOwner) {
  ScratchDir dir;
  NewFile kept;
  {
    NewFile first = NewFile::Create(dir.path() / "moved.bin");
    ASSERT_TRUE(Write(first, 0, "moved"));
    // The move hands the file to kept, so first leaving scope removes nothing.
    kept = std::move(first);
  }
  ASSERT_TRUE(kept.Ok());
  ASSERT_TRUE(kept.Commit());
  EXPECT_EQ(ReadFile(dir.path() / "moved.bin"), "moved");
}

TEST(ReadMappingTest, MapsWholeFilesAndReadsAtOffsets) {
  ScratchDir dir;
  WriteFile(dir.path() / "data.bin", "0123456789");
  WriteFile(dir.path() / "empty.bin", "");
  std::optional<ReadMapping> data = ReadMapping::Open(dir.path() / "data.bin");
  ASSERT_TRUE(data);
  ASSERT_EQ(data->size(), 10u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->data()), 10), "0123456789");
  std::uint8_t buffer[4] = {};
  ASSERT_TRUE(data->ReadAt(6, buffer, 4));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), 4), "6789");
  // 8 + 4 = 12 exceeds the 10-byte size, so the read fails rather than returning a partial result.
  EXPECT_FALSE(data->ReadAt(8, buffer, 4));  // past the end

  std::optional<ReadMapping> empty = ReadMapping::Open(dir.path() / "empty.bin");
  ASSERT_TRUE(empty);
  // An empty file still opens, with size 0. A missing file and a folder give no mapping.
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_FALSE(ReadMapping::Open(dir.path() / "missing.bin"));
  EXPECT_FALSE(ReadMapping::Open(dir.path()));  // a folder
}

}  // namespace
}  // namespace qm::files
