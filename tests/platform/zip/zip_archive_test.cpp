/*
 * Builds ZIP archives in memory with the test builder, writes them to a scratch file and reads
 * them back through ArchiveFile, ReadCentralDirectory and LocalHeaderReader. The fixture's Read
 * chains these in order: open the file, check that it starts with a local header, then for each
 * central record read the local header at the offset the record gives. Cases cover Zip64 and
 * all-ones fields, comments that hide end records, bytes in front of the archive, data
 * descriptors, entry counts past 16 bits and damaged directories. FindOverlaps is checked on plain
 * ranges.
 */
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
  // Empty when no local header is found at the record's offset; the record itself is still listed.
  std::optional<LocalHeader> local;
};

class ZipArchiveTest : public ::testing::Test {
 protected:
  // Reads the archive's central directory; false when it cannot be read.
  bool Read(const std::string& bytes, std::vector<Seen>& seen) {
    test::WriteFile(dir_.path() / "a.zip", bytes);
    const std::optional<ArchiveFile> archive = ArchiveFile::Open(dir_.path() / "a.zip");
    if (!archive || !BeginsWithLocalHeader(*archive)) return false;
    LocalHeaderReader locals(*archive);
    return ReadCentralDirectory(*archive, [&](const CentralRecord& r) {
      seen.push_back({std::string(r.rawName), r, locals.Read(r.localHeader)});
    });
  }

  // Every test of the fixture overwrites a.zip in this one folder.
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
  ASSERT_TRUE(seen[0].local);
  // The local header has 30 fixed bytes and the 5-byte name "a.txt", so its data start at 35.
  EXPECT_EQ(seen[0].local->dataOffset, 30u + 5u);
  EXPECT_TRUE(seen[0].record.madeOnUnix);
  EXPECT_EQ(seen[0].record.externalAttributes >> 16, 0100644u);

  EXPECT_EQ(seen[1].record.method, kMethodStored);
  // Only the 6 bytes of "stored" are written, while the Zip64 field declares 2^40, and the size
  // must be taken from that field.
  EXPECT_EQ(seen[1].record.size, 1ull << 40);
  EXPECT_EQ(seen[1].record.compressedSize, 6u);
  EXPECT_GT(seen[1].record.localHeader, 0u);
  ASSERT_TRUE(seen[1].local);

  EXPECT_FALSE(seen[2].record.madeOnUnix);
  EXPECT_EQ(seen[2].record.flags, kFlagUtf8);

  EXPECT_EQ(seen[0].record.modified, test::ZipTimeStamp());  // DOS times are local times
}

TEST_F(ZipArchiveTest, LocalHeadersAreReadWhereTheRecordsPoint) {
  ZipItem renamed = ZipFile("two.txt", "two");
  renamed.localName = "other-name.txt";
  const std::string good = BuildZip({ZipFile("one.txt", "one"), renamed});
  std::vector<Seen> seen;
  ASSERT_TRUE(Read(good, seen));
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_TRUE(seen[1].local);
  // The local name is reported as written, even where it differs from the central one.
  EXPECT_EQ(seen[1].local->rawName, "other-name.txt");  // the extractor compares
  EXPECT_EQ(seen[1].local->method, kMethodDeflated);

  std::string noSignature = good;
  // Breaking the second local header's signature leaves the directory intact: both records are
  // still read, only the second loses its local header.
  noSignature[static_cast<std::size_t>(seen[1].record.localHeader)] = 'X';
  seen.clear();
  ASSERT_TRUE(Read(noSignature, seen));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].local);
  EXPECT_FALSE(seen[1].local);
}

TEST_F(ZipArchiveTest, TheEndRecordIsFoundBehindAnyComment) {
  const std::vector<ZipItem> items = {ZipFile("one.txt", "one"), ZipFile("two.txt", "two")};
  const std::string plain = BuildZip(items);
  // A comment that holds an end record of its own, pointing nowhere.
  std::string fakeEnd = plain.substr(plain.size() - 22);
  // The last 22 bytes of an archive without a comment are its end record; byte 16 begins the
  // central directory offset, so the copy points at no directory, and the reader must still use
  // the real record before the comment.
  fakeEnd[16] = '\x7F';
  struct Case {
    const char* what;
    std::string comment;
  };
  const Case cases[] = {
      {"no comment", ""},
      {"a short comment", "made by hand"},
      {"the longest comment", std::string(65535, 'c')},
      {"the longest comment, of signatures",
       [] {
         std::string s;
         while (s.size() + 4 <= 65535) s += "PK\x05\x06";
         return s + std::string(65535 - s.size(), 'x');
       }()},
      {"an end record in the comment", "before " + fakeEnd + " after"},
  };
  for (const Case& c : cases) {
    std::vector<Seen> seen;
    ASSERT_TRUE(Read(BuildZip(items, test::WithComment(c.comment)), seen)) << c.what;
    ASSERT_EQ(seen.size(), 2u) << c.what;
    EXPECT_EQ(seen[1].name, "two.txt") << c.what;
  }
}

TEST_F(ZipArchiveTest, SizeFieldsAreReadAsToolsWriteThem) {
  // 0xFFFFFFFF with no Zip64 field is a real size: only the record is
  // checked here (its data would take 4 GiB).
  ZipItem allOnes = ZipFile("4gib-1.bin", "declared only", /*deflate=*/false);
  allOnes.size = 0xFFFFFFFF;
  // Extra fields cut short or trailing bytes too few for a field.
  ZipItem shortField = ZipFile("short.txt", "short field");
  shortField.extra = std::string("\x01\x00\x18\x00", 4) + std::string(8, '\x07');  // claims 24 bytes, has 8
  ZipItem stray = ZipFile("stray.txt", "stray bytes");
  // Three bytes are fewer than the 4-byte header of any field and must be skipped, not read past.
  stray.extra = std::string("\x0A\x00\x01", 3);
  ZipItem streamed = ZipFile("streamed.txt", "written by a streaming tool");
  streamed.descriptor = true;
  std::vector<Seen> seen;
  ASSERT_TRUE(Read(BuildZip({allOnes, shortField, stray, streamed}), seen));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].record.size, 0xFFFFFFFFu);
  EXPECT_EQ(seen[1].record.size, shortField.data.size());
  // The first entry has no extra field, so the second header begins 30 + 10 ("4gib-1.bin") + 13
  // ("declared only") = 53 bytes after the first.
  EXPECT_EQ(seen[1].record.localHeader, seen[0].record.localHeader + 30 + 10 + allOnes.data.size());
  EXPECT_EQ(seen[2].record.size, stray.data.size());
  EXPECT_EQ(seen[3].record.size, streamed.data.size());  // the local header says 0
  EXPECT_EQ(seen[3].record.crc, test::Crc32(streamed.data));

  // A record's offset of all ones, without a Zip64 field, is an offset too.
  std::string offsetMarker = BuildZip({ZipFile("a.txt", "a")});
  const std::size_t record = offsetMarker.find(std::string("PK\x01\x02", 4));
  // Bytes 42 to 45 of a central record hold its local header offset; all ones there, with no Zip64
  // field, stay the offset 0xFFFFFFFF, which is past the file, so no local header is found.
  offsetMarker.replace(record + 42, 4, std::string(4, '\xFF'));
  seen.clear();
  ASSERT_TRUE(Read(offsetMarker, seen));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].record.localHeader, 0xFFFFFFFFu);
  EXPECT_FALSE(seen[0].local);
}

TEST_F(ZipArchiveTest, PaddingAndBytesInFrontMoveNoRecord) {
  const std::vector<ZipItem> items = {ZipFile("one.txt", "one"), ZipFile("two.txt", "two")};
  struct Case {
    const char* what;
    test::ZipOptions options;
    std::uint64_t firstHeader;  // where the first local header is in the file
  };
  const Case cases[] = {
      {"padding behind the directory, in its size", test::WithLayout("", true, std::string(13, '\0'), ""), 0},
      {"padding before the end record", test::WithLayout("", true, "", std::string(13, '\0')), 0},
      {"a split marker the offsets count", test::WithLayout("PK\x07\x08", true, "", ""), 4},
      {"a marker the offsets leave out", test::WithLayout("PK00", /*prefixCounted=*/false, "", ""), 4},
  };
  for (const Case& c : cases) {
    std::vector<Seen> seen;
    ASSERT_TRUE(Read(BuildZip(items, c.options), seen)) << c.what;
    ASSERT_EQ(seen.size(), 2u) << c.what;
    // Both markers take the first 4 bytes, so the first header is at 4 in both cases; where the
    // stored offsets leave the marker out, the reader must still report 4 by shifting them by the
    // bytes in front.
    EXPECT_EQ(seen[0].record.localHeader, c.firstHeader) << c.what;
    ASSERT_TRUE(seen[1].local) << c.what;
    EXPECT_EQ(seen[1].local->rawName, "two.txt") << c.what;
  }
}

TEST_F(ZipArchiveTest, DescriptorsAreReadWithAndWithoutTheirSignature) {
  const std::string signature("PK\x07\x08", 4);
  const std::string crc("\x11\x22\x33\x44", 4);
  const std::string sizes(8, '\x05');
  struct Case {
    const char* what;
    std::string bytes;  // behind the data
    std::optional<std::uint32_t> crc;
  };
  const Case cases[] = {
      {"with its signature", signature + crc + sizes, 0x44332211},
      {"without", crc + sizes + sizes, 0x44332211},
      {"without, its CRC equal to the signature", signature + sizes + sizes, 0x08074b50},
      {"none: a local header follows", std::string("PK\x03\x04", 4) + sizes, std::nullopt},
      {"none: the directory follows", std::string("PK\x01\x02", 4) + sizes, std::nullopt},
      {"none: the file ends", crc, std::nullopt},
  };
  for (const Case& c : cases) {
    // "data" takes bytes 0 to 3, so each descriptor is read at offset 4; "\x11\x22\x33\x44" read
    // little-endian is 0x44332211 and "PK\x07\x08" is 0x08074b50.
    test::WriteFile(dir_.path() / "d.bin", "data" + c.bytes);
    const std::optional<ArchiveFile> file = ArchiveFile::Open(dir_.path() / "d.bin");
    ASSERT_TRUE(file) << c.what;
    LocalHeaderReader reader(*file);
    // The record's CRC tells a signature from a CRC equal to it.
    EXPECT_EQ(reader.ReadDescriptorCrc(4, c.crc.value_or(0x44332211)), c.crc) << c.what;
  }
}

TEST_F(ZipArchiveTest, EntryCountsOfAllOnesAndBeyondNeedNoZip64Record) {
  // 65,535 entries: the end record's count looks like the Zip64 marker; one
  // more than 65,536: the count has wrapped around.
  for (const std::size_t count : {std::size_t{65535}, std::size_t{65537}}) {
    // Empty stored entries keep the archive small; naming each by its index lets the last name
    // show that no record was lost, while 65,537 leaves 1 in the 16-bit count field.
    std::vector<ZipItem> items(count, ZipFile("", "", /*deflate=*/false));
    for (std::size_t i = 0; i < count; ++i) items[i].name = std::to_string(i);
    std::vector<Seen> seen;
    ASSERT_TRUE(Read(BuildZip(items), seen)) << count;
    ASSERT_EQ(seen.size(), count);
    EXPECT_EQ(seen.back().name, std::to_string(count - 1));
  }
}

TEST_F(ZipArchiveTest, DirectoriesThatCannotBeReadAreRefused) {
  const std::string good = BuildZip({ZipFile("one.txt", "one"), ZipFile("two.txt", "two")});
  const std::size_t central = good.find(std::string("PK\x01\x02", 4));
  std::string wrongCount = good;
  // Byte 10 of the end record is the low byte of the total entry count; 3 there disagrees with the
  // two records present.
  wrongCount[good.size() - 22 + 10] = 3;
  std::string beyond = good;
  // Byte 19 is the top byte of the 4-byte directory offset, so 0x40 puts the offset at 1 GiB or
  // more.
  beyond[good.size() - 22 + 19] = '\x40';  // the directory's offset past the end
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"cut in the directory", good.substr(0, central + 20)},
      {"no end record", good.substr(0, good.size() - 22)},
      {"a count that lies", wrongCount},
      {"a directory beyond the end", beyond},
  };
  for (const Case& c : cases) {
    std::vector<Seen> seen;
    EXPECT_FALSE(Read(c.bytes, seen)) << c.what;
  }
}

TEST(ZipOverlapsTest, RangesThatShareBytesAreFound) {
  using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  struct Case {
    const char* what;
    Ranges ranges;
    std::vector<bool> overlapping;
  };
  const Case cases[] = {
      {"apart and touching", {{0, 10}, {10, 20}, {30, 40}}, {false, false, false}},
      {"one range twice", {{0, 10}, {0, 10}, {10, 20}}, {true, true, false}},
      {"one inside another", {{0, 100}, {20, 30}, {100, 110}}, {true, true, false}},
      {"a chain, out of order", {{20, 40}, {0, 25}, {35, 50}, {60, 70}}, {true, true, true, false}},
      {"a long one over later ones", {{0, 1000}, {10, 20}, {30, 40}, {50, 60}}, {true, true, true, true}},
      {"a later one over an early one's end", {{0, 10}, {5, 6}, {20, 30}, {8, 25}}, {true, true, true, true}},
  };
  // One flag per range, in input order; {0,10} and {10,20} do not overlap, so ends are exclusive.
  // In the last case {5,6} meets only {0,10} and {20,30} only {8,25}, yet every range is marked
  // because each shares bytes with some other.
  for (const Case& c : cases) EXPECT_EQ(FindOverlaps(c.ranges), c.overlapping) << c.what;
}

}  // namespace
}  // namespace qm::zip
