#include "platform/zip/zip_archive.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/zip/zip_format.h"
#include "tests/support/files.h"
#include "tests/support/zip_builder.h"

namespace qm::zip {
namespace {

using test::BuildZip;
using test::ZipFile;
using test::ZipItem;

// A record with its own copies of the views, and where its data are.
struct Seen {
  std::string name;
  CentralRecord record;
  std::optional<std::uint64_t> data;
};

class ZipArchiveTest : public ::testing::Test {
 protected:
  // Reads the archive's central directory; false when it cannot be read.
  bool Read(const std::string& bytes, std::vector<Seen>& seen) {
    test::WriteFile(dir_.path() / "a.zip", bytes);
    const std::optional<files::ReadMapping> archive = files::ReadMapping::Open(dir_.path() / "a.zip");
    if (!archive || !BeginsWithLocalHeader(*archive)) return false;
    return ReadCentralDirectory(*archive, [&](const CentralRecord& r) {
      seen.push_back({std::string(r.rawName), r, FindData(*archive, r)});
    });
  }

  test::ScratchDir dir_{"zip-archive"};
};

TEST_F(ZipArchiveTest, RecordsCarryTheirFieldsAndZip64Forms) {
  ZipItem text = ZipFile("a.txt", "hello hello hello");
  ZipItem huge = ZipFile("huge.bin", "stored", /*deflate=*/false);
  huge.zip64 = true;
  huge.size = 1ull << 40;  // declared only
  ZipItem windows = ZipFile("w.txt", "w", /*deflate=*/false);
  windows.madeBy = 0x0014;
  windows.flags = 0x0800;
  std::vector<Seen> seen;
  ASSERT_TRUE(Read(BuildZip({text, huge, windows}), seen));
  ASSERT_EQ(seen.size(), 3u);

  EXPECT_EQ(seen[0].name, "a.txt");
  EXPECT_EQ(seen[0].record.method, kMethodDeflated);
  EXPECT_EQ(seen[0].record.size, text.data.size());
  EXPECT_EQ(seen[0].record.localHeader, 0u);
  EXPECT_EQ(seen[0].data, 30u + 5u);
  EXPECT_TRUE(seen[0].record.madeOnUnix);
  EXPECT_EQ(seen[0].record.externalAttributes >> 16, 0100644u);

  EXPECT_EQ(seen[1].record.method, kMethodStored);
  EXPECT_EQ(seen[1].record.size, 1ull << 40);
  EXPECT_EQ(seen[1].record.compressedSize, 6u);
  EXPECT_GT(seen[1].record.localHeader, 0u);
  ASSERT_TRUE(seen[1].data);

  EXPECT_FALSE(seen[2].record.madeOnUnix);
  EXPECT_EQ(seen[2].record.flags, kFlagUtf8);

  EXPECT_EQ(seen[0].record.modified, test::ZipTimeStamp());  // DOS times are local times
}

TEST_F(ZipArchiveTest, DataAreFoundOnlyBehindALocalHeaderThatAgrees) {
  const std::string good = BuildZip({ZipFile("one.txt", "one"), ZipFile("two.txt", "two")});
  const std::size_t second = good.find(std::string("PK\x03\x04", 4), 4);
  ASSERT_NE(second, std::string::npos);
  struct Case {
    const char* what;
    std::size_t at;  // a byte of the second local header
    char value;
  };
  const Case cases[] = {
      {"no signature", second, 'X'},
      {"another method", second + 8, 0},
      {"another name length", second + 26, 8},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    bytes[c.at] = c.value;
    std::vector<Seen> seen;
    ASSERT_TRUE(Read(bytes, seen)) << c.what;
    ASSERT_EQ(seen.size(), 2u) << c.what;
    EXPECT_TRUE(seen[0].data) << c.what;
    EXPECT_FALSE(seen[1].data) << c.what;
  }
}

TEST_F(ZipArchiveTest, DirectoriesThatCannotBeReadAreRefused) {
  const std::string good = BuildZip({ZipFile("one.txt", "one"), ZipFile("two.txt", "two")});
  const std::size_t central = good.find(std::string("PK\x01\x02", 4));
  ZipItem big = ZipFile("z.bin", "z", /*deflate=*/false);
  big.zip64 = true;
  std::string noZip64Field = BuildZip({big});
  const std::size_t record = noZip64Field.find(std::string("PK\x01\x02", 4));
  noZip64Field[record + 46 + 5] = 0x09;  // the record defers to a Zip64 field that is not there
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"cut in the directory", good.substr(0, central + 20)},
      {"no end record", good.substr(0, good.size() - 22)},
      {"Zip64 field missing", noZip64Field},
  };
  for (const Case& c : cases) {
    std::vector<Seen> seen;
    EXPECT_FALSE(Read(c.bytes, seen)) << c.what;
  }
}

}  // namespace
}  // namespace qm::zip
