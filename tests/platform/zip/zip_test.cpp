/*
 * Exercises ZipDecompress from end to end. Each test builds an archive in memory with the test ZIP
 * builder or with outside tools, writes it under a temporary root of its own, unpacks it into a
 * destination below that root, and then checks the return value, the ZipReport and the files on
 * disk. The fixture creates that root for each test and removes it before and after. Tree and
 * Failures turn the disk and the report into lists that one EXPECT_EQ can compare and print. Tests
 * that rely on an outside tool skip when the tool is absent.
 */
#include "platform/zip/zip.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/codepage/codepage.h"
#include "tests/support/files.h"
#include "tests/support/zip_builder.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::BuildZip;
using test::NoiseBytes;
using test::TextBytes;
using test::ZipFile;
using test::ZipFolder;
using test::ZipItem;
using test::ZipLink;

// 5 MiB, 5,242,880 bytes. At this size the first test expects text, which deflates well, to be
// inflated in memory, and noise, which deflate hardly shrinks, to take the streamed path.
constexpr std::size_t kLarge = 5u << 20;  // above the size unpacked in memory (deflate: if hardly compressed)
// 4,194,305 bytes, one byte past 4 MiB, so entries of the non-deflate methods cross into their
// streamed decoding.
constexpr std::size_t kStreamed = (4u << 20) + 1;  // the other methods stream above 4 MiB

// A path as the system builds it: code page 936, backslashes.
Text SystemPath(const fs::path& path, bool trailingSeparator = false) {
  std::string s = path.string();
  std::replace(s.begin(), s.end(), '/', '\\');
  if (trailingSeparator) s += '\\';
  return Utf8ToCp936(s);
}

// Everything below `dir`, relative, sorted; folders end in "/", links in "@".
// Links are not followed.
std::vector<std::string> Tree(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // An error ends the walk quietly and keeps what was gathered so far. With the default options,
  // folders reached through a link are not entered, so a link that leads out of the tree lists
  // only itself.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string name = fs::relative(it->path(), dir).generic_string();
    // is_symlink is tested first because is_directory follows the link and would list a link to a
    // folder as a folder.
    if (it->is_symlink()) {
      name += "@";
    } else if (it->is_directory()) {
      name += "/";
    }
    out.push_back(name);
  }
  // Sorting makes the list independent of the order in which the system returns entries.
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps the report's order, so one comparison checks which entries failed, why they failed, and in
// what sequence.
std::vector<std::pair<std::string, ZipProblem>> Failures(const ZipReport& report) {
  std::vector<std::pair<std::string, ZipProblem>> out;
  for (const ZipEntryFailure& f : report.failures) out.emplace_back(f.name, f.problem);
  return out;
}

}  // namespace

// Readable names in failure messages.
void PrintTo(ZipProblem problem, std::ostream* os) {
  // The array is indexed by the enum's value, so its 16 names must keep the enum's order and
  // count.
  static const char* const kNames[] = {"kNone",     "kEmptyPath",  "kNoArchive",         "kFolderNotCreated",
                                       "kNotZip",   "kUnreadable", "kTooLarge",          "kUnsafeName",
                                       "kLink",     "kEncrypted",  "kUnsupportedMethod", "kDamaged",
                                       "kConflict", "kNotWritten", "kOverlapping",       "kMissingPart"};
  *os << kNames[static_cast<int>(problem)];
}

namespace {

class ZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The process ID and the test name keep concurrent runs and separate tests apart. Removing the
    // tree first clears anything an interrupted earlier run left behind.
    root_ = fs::temp_directory_path() / ("quillmere-zip-" + std::to_string(test::ProcessId()) + "-" + test);
    test::RemoveTree(root_);
    fs::create_directories(root_);
    // dest_ is only named, not created. Some tests check that ZipDecompress makes it; others
    // create it themselves before putting files in it.
    dest_ = root_ / "dest";
  }
  void TearDown() override { test::RemoveTree(root_); }

  // Writes the archive beside the destination and unpacks it there.
  int Unpack(const std::string& archive, ZipReport* report = nullptr) {
    // Each call overwrites the same a.zip, so one test may unpack several archives in turn.
    test::WriteFile(root_ / "a.zip", archive);
    // Across these tests the result is 1 when every entry was written, 0 when the archive or any
    // entry failed, and -1 for an empty path or a missing archive.
    return ZipDecompress(SystemPath(root_ / "a.zip"), SystemPath(dest_, /*trailingSeparator=*/true), report);
  }

  // Holds every file the test makes; TearDown removes all of it.
  fs::path root_;
  fs::path dest_;
};

// Covers the success path: folders, empty files, stored and deflated data, each size path, and
// deeply nested names, all unpacked into a destination whose parent folders do not exist yet.
TEST_F(ZipTest, UnpacksFoldersAndFilesOfEveryKindIntoNewFolders) {
  dest_ = root_ / "made" / "for" / "it";  // none of these exist yet
  ZipItem attributeFolder;                // a folder marked by its DOS attribute only
  attributeFolder.name = "attrdir";
  // A high byte of zero names the MS-DOS host, so the external attributes are read as DOS ones,
  // where 0x10 is the directory bit. The name has no trailing slash.
  attributeFolder.madeBy = 0x0014;
  attributeFolder.external = 0x10;
  attributeFolder.deflate = false;
  ZipItem script = ZipFile("run.sh", "#!/bin/sh\necho hi\n");
  // A Unix mode occupies the high 16 bits of the external attributes; 0100755 is a regular file
  // with owner execute.
  script.external = 0100755u << 16;
  std::vector<ZipItem> items = {
      ZipFolder("a/"),
      ZipFile("top.txt", "top level\n"),
      ZipFile("a/b/c/deep.txt", "stored deep down", /*deflate=*/false),
      ZipFile("empty.txt", ""),
      ZipFile("empty-stored.txt", "", /*deflate=*/false),
      ZipFolder("emptydir/"),
      attributeFolder,
      script,
      ZipFile("big/text.txt", TextBytes(kLarge)),                           // inflated in memory
      ZipFile("big/noise.bin", NoiseBytes(kLarge)),                         // hardly compressed: streamed
      ZipFile("big/stored.bin", NoiseBytes(kLarge, 2), /*deflate=*/false),  // copied
      ZipFile("big/medium.txt", TextBytes(100000, 3)),                      // inflated in memory
  };
  // Twelve files of i*300 bytes, from 0 to 3300; f0 is empty.
  for (std::uint32_t i = 0; i < 12; ++i)
    items.push_back(ZipFile("many/f" + std::to_string(i) + ".txt", TextBytes(i * 300, i)));
  // Folders whose names sort between a folder and its subfolders, and a deep one.
  for (const char* name : {"o/b/c/x.txt", "o/b-c/x.txt", "o/b/x.txt", "o/b.c/x.txt"})
    items.push_back(ZipFile(name, name));
  // 200 levels of d/ give a 400-character folder path below the destination.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "d/";
  items.push_back(ZipFile(deep + "bottom.txt", "deep"));

  ZipReport report;
  // There are 29 items in all, and the report must count each one, folders included, as both seen
  // and written.
  ASSERT_EQ(Unpack(BuildZip(items), &report), 1);
  EXPECT_EQ(report.problem, ZipProblem::kNone);
  EXPECT_EQ(report.entries, static_cast<int>(items.size()));
  EXPECT_EQ(report.written, static_cast<int>(items.size()));
  EXPECT_TRUE(report.failures.empty());

  for (const ZipItem& item : items) {
    const fs::path path = dest_ / item.name;
    // attrdir has no trailing slash, so it is named here; every other folder item ends in a slash.
    if (item.name.back() == '/' || item.name == "attrdir") {
      EXPECT_TRUE(fs::is_directory(path)) << item.name;
    } else {
      // symlink_status makes a link standing where the file should be fail the check.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << item.name;
      EXPECT_TRUE(test::ReadFile(path) == item.data) << item.name;
    }
  }
  EXPECT_TRUE(fs::is_empty(dest_ / "emptydir"));
  // No temporary file stays behind.
  for (const std::string& name : Tree(dest_)) EXPECT_EQ(name.find(".quillmere-"), std::string::npos) << name;

  // Times are the entries' (DOS times are local); the execute bit comes from
  // the Unix mode.
  const std::int64_t expected = test::ZipTimeStamp();
  // These files cover the in-memory, streamed and copied paths, and each one must carry the
  // entry's time.
  for (const char* name : {"top.txt", "a/b/c/deep.txt", "big/text.txt", "big/noise.bin", "big/stored.bin"}) {
    EXPECT_EQ(test::ModifiedSeconds(dest_ / name), expected) << name;
  }
  EXPECT_TRUE(test::OwnerMayRun(dest_ / "run.sh"));
#ifndef _WIN32
  EXPECT_FALSE(test::OwnerMayRun(dest_ / "top.txt"));
#endif
}

// Without flag bit 11, names are read as code page 936. With the flag, or through a Unicode Path
// extra field, they arrive as UTF-8.
TEST_F(ZipTest, NamesWithoutTheUtf8FlagAreCodePage936) {
  const Text gbkFolder = Cp936("中文目录/文件.txt");
  // 嘰 is 87 5C in code page 936: its second byte is a backslash, which must
  // not split the name.
  const Text gbkBackslashByte = Cp936("嘰嘰.txt");
  // Guards the premise of the case: if Cp936 produced other bytes, the case would say nothing
  // about a backslash trail byte.
  ASSERT_EQ(gbkBackslashByte.substr(0, 2), "\x87\x5C");
  ZipItem utf8 = ZipFile("日本語/ファイル.txt", "flagged");  // characters code page 936 lacks
  // 0x0800 is general-purpose bit 11, which marks the name as UTF-8.
  utf8.flags = 0x0800;
  ZipItem utf8Chinese = ZipFile("汉字.txt", "flagged too");
  utf8Chinese.flags = 0x0800;
  const Text oldName = Cp936("旧名.txt");
  ZipItem unicodeField = ZipFile(oldName, "renamed");
  // The header name stays in code page 936 while the extra field carries the UTF-8 name, and the
  // file must land under the UTF-8 name.
  unicodeField.extra = test::UnicodePathExtra(oldName, "Grüße.txt");

  ZipReport report;
  ASSERT_EQ(Unpack(BuildZip({ZipFile(gbkFolder, "gbk"), ZipFile(gbkBackslashByte, "one file"), utf8,
                             utf8Chinese, unicodeField}),
                   &report),
            1)
      << testing::PrintToString(report.problem) << testing::PrintToString(Failures(report));
  // fs::path built from u8 literals keeps the expected names UTF-8 on every platform.
  EXPECT_EQ(test::ReadFile(dest_ / fs::path(u8"中文目录") / fs::path(u8"文件.txt")), "gbk");
  EXPECT_EQ(test::ReadFile(dest_ / fs::path(u8"嘰嘰.txt")), "one file");
  EXPECT_EQ(test::ReadFile(dest_ / fs::path(u8"日本語") / fs::path(u8"ファイル.txt")), "flagged");
  EXPECT_EQ(test::ReadFile(dest_ / fs::path(u8"汉字.txt")), "flagged too");
  EXPECT_EQ(test::ReadFile(dest_ / fs::path(u8"Grüße.txt")), "renamed");
  EXPECT_EQ(Tree(dest_).size(), 7u);  // five files, two folders: nothing under a mangled name
}

// Reads Zip64 extra fields that Python's zipfile forces onto small entries, and ones the builder
// writes, including one around a 5 MiB entry.
TEST_F(ZipTest, Zip64ArchivesFromPythonAndFromTheBuilder) {
  // std::system returns non-zero when the shell cannot run python3 or the zipfile module fails to
  // import.
  if (std::system("python3 -c 'import zipfile' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is missing";
  const fs::path script = root_ / "make.py";
  test::WriteFile(script,
                  "import sys, zipfile\n"
                  "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                  "    info = zipfile.ZipInfo('z/deflated.txt')\n"
                  "    info.compress_type = zipfile.ZIP_DEFLATED\n"
                  "    with z.open(info, 'w', force_zip64=True) as f:\n"
                  "        f.write(b'zip64 ' * 1000)\n"
                  "    with z.open('z/stored.bin', 'w', force_zip64=True) as f:\n"
                  "        f.write(bytes(range(256)) * 4)\n"
                  "    z.writestr('plain.txt', 'plain')\n");
  const fs::path python = root_ / "python.zip";
  // Both paths go inside single quotes, so neither may contain one.
  ASSERT_EQ(std::system(("python3 '" + script.string() + "' '" + python.string() + "'").c_str()), 0);
  const std::string pythonZip = test::ReadFile(python);
  // The first local header's extra field is Zip64 (id 1, 16 bytes). Newer
  // Pythons put 0xFFFFFFFF in the header's own sizes; Debian 12's 3.11.2
  // writes the sizes there as well.
  const std::size_t extra = 30 + std::string("z/deflated.txt").size();
  // Without this check, the case could pass on an archive that carries no Zip64 field at all.
  ASSERT_EQ(pythonZip.substr(extra, 4), std::string("\x01\x00\x10\x00", 4))
      << "no Zip64 field in the local header";

  // The same 1024 bytes the script writes: 0 to 255, four times.
  std::string stored;
  for (int i = 0; i < 4; ++i)
    for (int b = 0; b < 256; ++b) stored.push_back(static_cast<char>(b));
  ASSERT_EQ(Unpack(pythonZip), 1);
  // The six bytes of 'zip64 ' written 1000 times.
  EXPECT_EQ(test::ReadFile(dest_ / "z/deflated.txt").size(), 6000u);
  EXPECT_EQ(test::ReadFile(dest_ / "z/stored.bin"), stored);
  EXPECT_EQ(test::ReadFile(dest_ / "plain.txt"), "plain");

  ZipItem big = ZipFile("builder/big.txt", TextBytes(kLarge));
  big.zip64 = true;
  ZipItem small = ZipFile("builder/small.bin", stored, /*deflate=*/false);
  small.zip64 = true;
  ASSERT_EQ(Unpack(BuildZip({big, small})), 1);
  EXPECT_TRUE(test::ReadFile(dest_ / "builder/big.txt") == big.data);
  EXPECT_EQ(test::ReadFile(dest_ / "builder/small.bin"), stored);
}

// Each refused entry is reported with its own problem, in archive order. The harmless entries
// around it are still written, and nothing lands outside the destination.
TEST_F(ZipTest, NamesLeavingTheFolderAndLinksAreRefusedTheRestUnpacked) {
  fs::create_directories(root_ / "outside");
  const std::string absolute = (root_ / "outside" / "abs.txt").string();
  ZipItem fifo = ZipFile("pipe", "");
  // 0010644 sets the FIFO type bits of the mode. Such a special file is refused with the same
  // kLink as a symbolic link.
  fifo.external = 0010644u << 16;
  struct Case {
    ZipItem item;
    ZipProblem problem;
  };
  // Names are refused for any of these: a .. component (even one that would still resolve inside),
  // an absolute path, a drive letter with or without a separator, the same forms written with
  // backslashes, a UNC or rooted name, a control character, DEL, or an embedded NUL. The explicit
  // length of 12 keeps the NUL in the string. Links, whether absolute or relative, are refused as
  // kLink.
  const std::vector<Case> hostile = {
      {ZipFile("../evil1.txt", "x"), ZipProblem::kUnsafeName},
      {ZipFile("a/../../evil2.txt", "x"), ZipProblem::kUnsafeName},
      {ZipFile("a/../inside-but-climbing.txt", "x"), ZipProblem::kUnsafeName},
      {ZipFile(absolute, "x"), ZipProblem::kUnsafeName},
      {ZipFile("C:/evil4.txt", "x"), ZipProblem::kUnsafeName},
      {ZipFile("c:evil5.txt", "x"), ZipProblem::kUnsafeName},
      {ZipFile("..\\evil6.txt", "x"), ZipProblem::kUnsafeName},
      {ZipFile("a\\..\\..\\evil7.txt", "x"), ZipProblem::kUnsafeName},
      {ZipFile("\\\\server\\share\\evil8.txt", "x"), ZipProblem::kUnsafeName},
      {ZipFile("\\evil9.txt", "x"), ZipProblem::kUnsafeName},
      {ZipFile("bell\x07.txt", "x"), ZipProblem::kUnsafeName},
      {ZipFile("new\nline.txt", "x"), ZipProblem::kUnsafeName},
      {ZipFile("del\x7F.txt", "x"), ZipProblem::kUnsafeName},
      {ZipFile(std::string("nul\0byte.txt", 12), "x"), ZipProblem::kUnsafeName},
      {ZipLink("link", (root_ / "outside").string()), ZipProblem::kLink},
      {ZipLink("relative-link", "../outside"), ZipProblem::kLink},
      {fifo, ZipProblem::kLink},
  };
  std::vector<ZipItem> items = {ZipFile("ok.txt", "fine")};
  std::vector<std::pair<std::string, ZipProblem>> expected;
  for (const Case& c : hostile) {
    items.push_back(c.item);
    expected.emplace_back(c.item.name, c.problem);
  }
  items.push_back(ZipFile("sub/ok2.txt", "fine too"));
  items.push_back(ZipFile("link/through.txt", "stays inside"));  // "link" is a plain folder now

  ZipReport report;
  // The result is 0 because entries failed, even though three were written.
  EXPECT_EQ(Unpack(BuildZip(items), &report), 0);
  EXPECT_EQ(Failures(report), expected);
  // The three written entries are ok.txt, sub/ok2.txt and link/through.txt.
  EXPECT_EQ(report.written, 3);
  EXPECT_EQ(test::ReadFile(dest_ / "ok.txt"), "fine");
  EXPECT_EQ(test::ReadFile(dest_ / "sub/ok2.txt"), "fine too");
  // Listing root_ rather than dest_ shows that nothing was written into outside/ or beside the
  // archive.
  EXPECT_EQ(Tree(root_),
            (std::vector<std::string>{"a.zip", "dest/", "dest/link/", "dest/link/through.txt", "dest/ok.txt",
                                      "dest/sub/", "dest/sub/ok2.txt", "outside/"}));
}

// Links placed in the destination beforehand are never written through. A folder link blocks the
// entry below it, and a file link is replaced by the entry itself.
TEST_F(ZipTest, LinksAlreadyInTheFolderAreNotFollowed) {
  test::WriteFile(root_ / "outside" / "target.txt", "keep");
  fs::create_directories(dest_);
  // Creating links can fail on some systems, so the test skips rather than fails.
  if (!test::MakeLink(root_ / "outside", dest_ / "escape", /*folder=*/true) ||
      !test::MakeLink(root_ / "outside" / "target.txt", dest_ / "replace-me")) {
    GTEST_SKIP() << "this system makes no links";
  }

  ZipReport report;
  EXPECT_EQ(Unpack(BuildZip({ZipFile("escape/pwn.txt", "x"), ZipFile("replace-me", "new")}), &report), 0);
  // Only the entry below the folder link fails. replace-me is written, so it is absent from the
  // list.
  EXPECT_EQ(Failures(report),
            (std::vector<std::pair<std::string, ZipProblem>>{{"escape/pwn.txt", ZipProblem::kNotWritten}}));
  // outside/ still holds only target.txt, so pwn.txt was not created through the link.
  EXPECT_EQ(Tree(root_ / "outside"), std::vector<std::string>{"target.txt"});
  EXPECT_EQ(test::ReadFile(root_ / "outside" / "target.txt"), "keep");
  // The link itself was replaced by the file, not written through.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest_ / "replace-me")));
  EXPECT_EQ(test::ReadFile(dest_ / "replace-me"), "new");
}

// Each damaged, encrypted or unsupported entry fails on its own and leaves neither output nor a
// temporary file. The good entries before and after it are still written.
TEST_F(ZipTest, DamagedAndEncryptedEntriesLeaveNoFileBehind) {
  test::WriteFile(dest_ / "bad-crc.txt", "old");  // must survive its damaged replacement
  // Replaces the stated CRC with a wrong one while the data stays intact, so only the CRC check
  // can catch the damage.
  auto withCrc = [](ZipItem item) {
    item.crc = 0x12345678;
    return item;
  };
  ZipItem broken;  // a block of the reserved type
  broken.name = "broken.txt";
  broken.method = 8;
  broken.data = "\xFF\xFF\xFF\xFF";
  // size is the declared uncompressed size, which the reserved block can never decode to.
  broken.size = 10;
  ZipItem lies = ZipFile("lies.txt", TextBytes(100));
  lies.size = 10;  // inflates to more than it declares
  // 5 MiB of zeros deflate to little, yet the entry declares 1000 bytes. Decoding yields far more
  // than declared, which must end as kDamaged.
  ZipItem bomb = ZipFile("bomb.txt", std::string(kLarge, '\0'));
  bomb.size = 1000;
  ZipItem encrypted = ZipFile("encrypted.txt", "secret");
  // Flag bit 0 marks the entry as encrypted.
  encrypted.flags = 0x0001;
  ZipItem deflate64 = ZipFile("deflate64.txt", "not really");
  // Method 9 is Deflate64, which must be reported as unsupported.
  deflate64.method = 9;

  ZipReport report;
  // The three 5 MiB entries with a wrong CRC cover the streamed, in-memory and copied paths, so
  // each of those paths must check the CRC.
  EXPECT_EQ(Unpack(BuildZip({ZipFile("good.txt", "good"), withCrc(ZipFile("bad-crc.txt", "new")),
                             withCrc(ZipFile("big-noise.bin", NoiseBytes(kLarge))),
                             withCrc(ZipFile("big-text.txt", TextBytes(kLarge))),
                             withCrc(ZipFile("big-stored.bin", NoiseBytes(kLarge), /*deflate=*/false)),
                             broken, lies, bomb, encrypted, deflate64, ZipFile("good2.txt", "good too")}),
                   &report),
            0);
  EXPECT_EQ(Failures(report), (std::vector<std::pair<std::string, ZipProblem>>{
                                  {"bad-crc.txt", ZipProblem::kDamaged},
                                  {"big-noise.bin", ZipProblem::kDamaged},
                                  {"big-text.txt", ZipProblem::kDamaged},
                                  {"big-stored.bin", ZipProblem::kDamaged},
                                  {"broken.txt", ZipProblem::kDamaged},
                                  {"lies.txt", ZipProblem::kDamaged},
                                  {"bomb.txt", ZipProblem::kDamaged},
                                  {"encrypted.txt", ZipProblem::kEncrypted},
                                  {"deflate64.txt", ZipProblem::kUnsupportedMethod},
                              }));
  // Only the good entries and the untouched old file: no partial or temporary files.
  EXPECT_EQ(Tree(dest_), (std::vector<std::string>{"bad-crc.txt", "good.txt", "good2.txt"}));
  // The earlier file survives: an entry that fails does not replace what was already there.
  EXPECT_EQ(test::ReadFile(dest_ / "bad-crc.txt"), "old");
}

// A wrong CRC in any of the central record, the local header or the data descriptor fails the
// entry, even when the other two agree with the data.
TEST_F(ZipTest, EveryCrcTheArchiveStatesMustMatch) {
  test::WriteFile(dest_ / "descriptor.txt", "old");  // must survive its damaged replacement
  const std::string text = TextBytes(3000);
  struct Case {
    const char* what;
    ZipItem item;
    ZipProblem problem;
  };
  // Builds a file item with or without a data descriptor.
  auto item = [&](const char* name, std::string data, bool descriptor, bool deflate = true) {
    ZipItem i = ZipFile(name, std::move(data), deflate);
    i.descriptor = descriptor;
    return i;
  };
  std::vector<Case> cases = {
      {"descriptor wrong", item("descriptor.txt", text, true), ZipProblem::kDamaged},
      {"descriptor without signature wrong", item("bare.txt", text, true), ZipProblem::kDamaged},
      {"descriptor wrong, streamed", item("streamed.bin", NoiseBytes(kLarge), true), ZipProblem::kDamaged},
      {"Zip64 descriptor wrong", item("zip64.bin", text, true, /*deflate=*/false), ZipProblem::kDamaged},
      {"local header wrong", item("local.txt", text, false), ZipProblem::kDamaged},
      {"local header wrong beside a right descriptor", item("both.txt", text, true), ZipProblem::kDamaged},
      {"record wrong, the others right", item("record.txt", text, true), ZipProblem::kDamaged},
      {"local header right beside a descriptor", item("local-too.txt", text, true), ZipProblem::kNone},
      {"descriptor right", item("right.txt", text, true), ZipProblem::kNone},
  };
  // Cases 0 to 3 get a wrong descriptor CRC. Case 1 also drops the descriptor's signature, and
  // case 3 is a stored Zip64 entry.
  cases[0].item.descriptorCrc = cases[1].item.descriptorCrc = cases[2].item.descriptorCrc =
      cases[3].item.descriptorCrc = 0x12345678;
  cases[1].item.descriptorSignature = false;
  cases[3].item.zip64 = true;
  // Cases 4 and 5 get a wrong local CRC; case 5 sits beside a correct descriptor.
  cases[4].item.localCrc = cases[5].item.localCrc = 0x12345678;
  // Case 6 is wrong only in its central record; its local header and descriptor hold the true CRC.
  cases[6].item.crc = 0x12345678;
  cases[6].item.localCrc = cases[6].item.descriptorCrc = test::Crc32(text);
  // Case 7 states the true CRC in both the local header and the descriptor, so it must pass.
  cases[7].item.localCrc = test::Crc32(text);
  std::vector<ZipItem> items;
  std::vector<std::pair<std::string, ZipProblem>> expected;
  for (const Case& c : cases) {
    items.push_back(c.item);
    // Only the failing cases are expected in the report, in archive order.
    if (c.problem != ZipProblem::kNone) expected.emplace_back(c.item.name, c.problem);
  }
  ZipReport report;
  EXPECT_EQ(Unpack(BuildZip(items), &report), 0);
  EXPECT_EQ(Failures(report), expected);
  // The damaged ones leave nothing, the old file stays.
  EXPECT_EQ(Tree(dest_), (std::vector<std::string>{"descriptor.txt", "local-too.txt", "right.txt"}));
  EXPECT_EQ(test::ReadFile(dest_ / "descriptor.txt"), "old");
  EXPECT_EQ(test::ReadFile(dest_ / "right.txt"), text);
}

// A Unicode Path field names the file whether it sits in the central header, the local header, or
// both, and the entry must resolve to a single file.
TEST_F(ZipTest, UnicodePathFieldsInEitherHeaderNameOneFile) {
  // A code-page name ("\x94" is o-umlaut in the DOS code page) with the field
  // in both headers, each with the CRC of its own header's name.
  const std::string oem = "File \x94.txt";
  const std::string utf8 = "File ö.txt";
  struct Case {
    const char* what;
    std::string localName;
    std::string localExtra;
  };
  const Case cases[] = {
      {"the same name and field in both", oem, test::UnicodePathExtra(oem, utf8)},
      {"'?' in the local name, with its field", "File ?.txt", test::UnicodePathExtra("File ?.txt", utf8)},
      {"unflagged UTF-8 in the local header", utf8, ""},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty destination, so the count of two below belongs to that case
    // alone.
    fs::remove_all(dest_);
    ZipItem item = ZipFile(oem, c.what);
    // The central header always carries the field; only the local header's name and extra field
    // vary between cases.
    item.extra = test::UnicodePathExtra(oem, utf8);
    item.localName = c.localName;
    item.localExtra = c.localExtra;
    ZipReport report;
    EXPECT_EQ(Unpack(BuildZip({ZipFile("File 1.txt", "ascii"), item}), &report), 1)
        << c.what << testing::PrintToString(Failures(report));
    EXPECT_EQ(test::ReadFile(dest_ / test::PathOf(utf8)), c.what);
    // Two files are expected: File 1.txt and the one named by the field. A second copy under the
    // code-page name or the '?' name would make three.
    EXPECT_EQ(Tree(dest_).size(), 2u) << c.what;
  }
}

// Extra bytes the builder inserts (before entries, behind the central directory, before the end
// records or in front of the whole file) must not stop any entry. Neither must stored entries
// whose sizes appear only in the central records.
TEST_F(ZipTest, PaddingBytesInFrontAndOldStreamingWritersUnpack) {
  auto padded = [](ZipItem item) {
    // Eleven zero bytes in front of the entry's local header.
    item.padding = std::string(11, '\0');
    return item;
  };
  // Stored data followed by a descriptor without its signature.
  auto streamedStored = [](const char* name, std::string data) {
    ZipItem item = ZipFile(name, std::move(data), /*deflate=*/false);
    item.descriptor = true;
    item.descriptorSignature = false;
    return item;
  };
  ZipItem zip64 = ZipFile("zip64.txt", TextBytes(2000, 4));
  zip64.zip64 = true;
  struct Case {
    const char* what;
    std::vector<ZipItem> items;
    test::ZipOptions options;
  };
  // The second argument of WithLayout tells whether the offsets count the leading bytes. In the
  // fifth case, 'PK00' is left out of them.
  const std::vector<Case> cases = {
      {"padding between entries",
       {padded(ZipFile("a.txt", TextBytes(2000))), padded(ZipFile("b.txt", "b", false)), padded(zip64)},
       {}},
      {"padding behind the directory, in its size",
       {ZipFile("a.txt", "a"), ZipFile("b.txt", "b")},
       test::WithLayout("", true, std::string(20, '\0'), "")},
      {"padding before the end records",
       {ZipFile("a.txt", "a"), zip64},
       test::WithLayout("", true, "", std::string(7, '\0'))},
      {"a split marker in front", {ZipFile("a.txt", "a")}, test::WithLayout("PK\x07\x08", true, "", "")},
      {"a marker the offsets leave out",
       {ZipFile("a.txt", "a")},
       test::WithLayout("PK00", /*prefixCounted=*/false, "", "")},
      {"stored entries with descriptors, sizes only in the records",
       {streamedStored("one.txt", "one"), streamedStored("two.txt", TextBytes(500)),
        streamedStored("three.txt", "")},
       {}},
  };
  for (const Case& c : cases) {
    fs::remove_all(dest_);
    ZipReport report;
    ASSERT_EQ(Unpack(BuildZip(c.items, c.options), &report), 1)
        << c.what << testing::PrintToString(report.problem) << testing::PrintToString(Failures(report));
    for (const ZipItem& item : c.items) EXPECT_TRUE(test::ReadFile(dest_ / item.name) == item.data) << c.what;
  }
  // Padding hides no overlap.
  ZipItem copy = ZipFile("copy.txt", "kernel");
  // sharesDataOf = 0 points copy's record at entry 0's local header and data. The padding in front
  // of kernel.txt must not hide that overlap.
  copy.sharesDataOf = 0;
  ZipReport report;
  EXPECT_EQ(Unpack(BuildZip({padded(ZipFile("kernel.txt", "kernel")), copy},
                            test::WithLayout("PK00", true, "", "")),
                   &report),
            0);
  // Here the overlap shows in report.problem itself.
  EXPECT_EQ(report.problem, ZipProblem::kOverlapping);
}

// Files that are not archives, hold no entries, or are cut short return 0 with a problem for the
// whole archive, and leave the destination created but empty.
TEST_F(ZipTest, FilesThatAreNoReadableArchiveGiveZero) {
  const std::string valid = BuildZip({ZipFile("one.txt", TextBytes(3000)), ZipFile("two.txt", "two")});
  // The compressed size, in both headers, reaching far past the end of the file.
  std::string beyond = BuildZip({ZipFile("beyond.txt", "x")});
  // Byte 21 is the highest byte of the local header's 32-bit compressed size, and offset 23 of the
  // central header is the highest byte of its own. Setting both to 0x7F declares at least
  // 0x7F000000 bytes, far past the end of the file.
  beyond[21] = beyond[beyond.find(std::string("PK\x01\x02", 4)) + 23] = '\x7F';
  struct Case {
    const char* what;
    std::string bytes;
    ZipProblem problem;
  };
  // An empty file and an archive without entries both give kNotZip, like plain text. Truncation
  // gives kUnreadable, and a size reaching past the end gives kDamaged.
  const std::vector<Case> cases = {
      {"not a zip", "hello, world", ZipProblem::kNotZip},
      {"empty file", "", ZipProblem::kNotZip},
      {"archive without entries", BuildZip({}), ZipProblem::kNotZip},
      {"cut in half", valid.substr(0, valid.size() / 2), ZipProblem::kUnreadable},
      {"end record cut short", valid.substr(0, valid.size() - 10), ZipProblem::kUnreadable},
      {"only a local header", valid.substr(0, 30), ZipProblem::kUnreadable},
      {"data beyond the end", beyond, ZipProblem::kDamaged},
  };
  for (const Case& c : cases) {
    fs::remove_all(dest_);
    ZipReport report;
    EXPECT_EQ(Unpack(c.bytes, &report), 0) << c.what;
    EXPECT_EQ(report.problem, c.problem) << c.what;
    // The folder is made before the archive is read; nothing goes into it.
    EXPECT_TRUE(fs::is_directory(dest_)) << c.what;
    EXPECT_TRUE(Tree(dest_).empty()) << c.what;
  }
}

// Empty paths and a missing archive return -1. A destination that cannot be created returns 0.
TEST_F(ZipTest, EmptyPathsAndMissingArchivesGiveMinusOneUnwritableFoldersZero) {
  test::WriteFile(root_ / "a.zip", BuildZip({ZipFile("one.txt", "one")}));
  // file.txt is a plain file, so file.txt/sub can never become a folder.
  test::WriteFile(root_ / "file.txt", "a file, not a folder");
  struct Case {
    Text archive;
    Text destination;
    int result;
    ZipProblem problem;
  };
  const std::vector<Case> cases = {
      {"", SystemPath(dest_), -1, ZipProblem::kEmptyPath},
      {SystemPath(root_ / "a.zip"), "", -1, ZipProblem::kEmptyPath},
      {SystemPath(root_ / "missing.zip"), SystemPath(dest_), -1, ZipProblem::kNoArchive},
      {SystemPath(root_ / "a.zip"), SystemPath(root_ / "file.txt" / "sub"), 0, ZipProblem::kFolderNotCreated},
  };
  for (const Case& c : cases) {
    ZipReport report;
    EXPECT_EQ(ZipDecompress(c.archive, c.destination, &report), c.result)
        << c.archive << " " << c.destination;
    EXPECT_EQ(report.problem, c.problem) << c.archive << " " << c.destination;
    // dest_ appears in none of the cases, so a missing archive is reported before any folder is
    // created.
    EXPECT_FALSE(fs::exists(dest_));
  }
}

// Files already in the destination, read-only ones included, are replaced by entries of the same
// name and left writable. Unrelated files stay untouched.
TEST_F(ZipTest, ExistingFilesAreReplacedReadOnlyOnesToo) {
  test::WriteFile(dest_ / "ro.txt", "old");
  test::WriteFile(dest_ / "big-ro.txt", "old");
  test::WriteFile(dest_ / "sub" / "keep.txt", "keep");
  // ro.txt is read-only for everyone, and big-ro.txt is readable by its owner only. The large one
  // is replaced by 5 MiB of text.
  fs::permissions(dest_ / "ro.txt", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(dest_ / "big-ro.txt", fs::perms::owner_read);
  const std::string archive = BuildZip(
      {ZipFile("ro.txt", "new"), ZipFile("big-ro.txt", TextBytes(kLarge)), ZipFile("sub/other.txt", "o")});

  for (int round = 0; round < 2; ++round) {  // a second unpack replaces the first
    ASSERT_EQ(Unpack(archive), 1) << round;
    EXPECT_EQ(test::ReadFile(dest_ / "ro.txt"), "new");
    EXPECT_EQ(test::ReadFile(dest_ / "big-ro.txt").size(), kLarge);
    EXPECT_EQ(test::ReadFile(dest_ / "sub" / "keep.txt"), "keep");
    // Replaced files end up writable by their owner, which lets the second round replace them
    // again.
    EXPECT_NE(fs::status(dest_ / "ro.txt").permissions() & fs::perms::owner_write, fs::perms::none);
    EXPECT_NE(fs::status(dest_ / "big-ro.txt").permissions() & fs::perms::owner_write, fs::perms::none);
  }
}

// Within one archive, the later of two duplicate names wins, and a folder beats a file of the same
// name. Something that already exists on disk is never replaced by the other kind.
TEST_F(ZipTest, FoldersWinOverFilesAndTheLastOfSeveralNamesWins) {
  test::WriteFile(dest_ / "blocker", "mine");
  test::WriteFile(dest_ / "isdir" / "inner.txt", "inner");
  ZipReport report;
  // The file x comes before x/y.txt, yet x is the entry refused, with kConflict.
  EXPECT_EQ(Unpack(BuildZip({ZipFile("dup.txt", "first"), ZipFile("x", "a file where a folder is needed"),
                             ZipFile("x/y.txt", "y"), ZipFile("blocker/inner.txt", "z"),
                             ZipFile("isdir", "file"), ZipFile("dup.txt", "second")}),
                   &report),
            0);
  // An existing file blocks a folder, and an existing folder blocks a file. Both give kNotWritten
  // and keep what was there.
  EXPECT_EQ(Failures(report), (std::vector<std::pair<std::string, ZipProblem>>{
                                  {"x", ZipProblem::kConflict},
                                  {"blocker/inner.txt", ZipProblem::kNotWritten},
                                  {"isdir", ZipProblem::kNotWritten},
                              }));
  EXPECT_EQ(test::ReadFile(dest_ / "dup.txt"), "second");
  EXPECT_EQ(test::ReadFile(dest_ / "x" / "y.txt"), "y");
  EXPECT_EQ(test::ReadFile(dest_ / "blocker"), "mine");
  EXPECT_EQ(test::ReadFile(dest_ / "isdir" / "inner.txt"), "inner");
}

// A declared size of 2^62 bytes, expressible only with Zip64, fails the whole archive with
// kTooLarge. Not even first.txt, which comes before it, is written.
TEST_F(ZipTest, SizesBeyondTheDiskAreRefusedBeforeAnythingIsWritten) {
  ZipItem huge = ZipFile("huge.bin", "tiny in truth");
  huge.zip64 = true;
  huge.size = 1ull << 62;
  ZipReport report;
  EXPECT_EQ(Unpack(BuildZip({ZipFile("first.txt", "first"), huge}), &report), 0);
  EXPECT_EQ(report.problem, ZipProblem::kTooLarge);
  EXPECT_TRUE(Tree(dest_).empty());
}

// Runs a shell command in `dir`; true when it succeeded.
bool Shell(const fs::path& dir, const std::string& command) {
  // The command runs in a brace group after cd, so all of its output is discarded and only its
  // exit status counts. dir must not contain a single quote.
  return std::system(("cd '" + dir.string() + "' && { " + command + "; } >/dev/null 2>&1").c_str()) == 0;
}

// The tools scripts/deps installs for the tests; a test that needs a missing
// one says which.
std::string MissingTool(const std::vector<std::string>& tools) {
  for (const std::string& tool : tools) {
    // command -v fails for a tool not on PATH. The first missing tool is returned, or an empty
    // string when every tool is present.
    if (std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) != 0) return tool;
  }
  return {};
}

// `data` compressed as a ZIP entry of `method` holds it, by the real tools:
// bzip2, xz and zstd, and Python's LZMA as its zipfile module writes it.
std::string Compressed(const fs::path& scratch, int method, const std::string& data) {
  // Every method reads scratch/in and writes scratch/out, so each call overwrites the previous
  // one's files. An empty result means the tool failed.
  test::WriteFile(scratch / "in", data);
  std::string command;
  switch (method) {
    case 12:
      command = "bzip2 -c -1 in > out";
      break;
    case 14:
      // This is a raw LZMA1 stream behind a four-byte header: two fixed bytes, then the
      // properties' length as two little-endian bytes, then the properties themselves.
      command =
          "python3 -c \"import lzma, sys\n"
          "options = {'id': lzma.FILTER_LZMA1, 'preset': 1}\n"
          "f = lzma._encode_filter_properties(options)\n"
          "c = lzma.LZMACompressor(lzma.FORMAT_RAW, filters=[options])\n"
          "sys.stdout.buffer.write(bytes([9, 20, len(f), 0]) + f + c.compress(open('in', 'rb').read()) + "
          "c.flush())\" > out";
      break;
    case 93:
      command = "zstd -q -c -3 in > out";
      break;
    case 95:
      command = "xz -q -c -1 in > out";
      break;
    case 98: {
      // 7z writes PPMd only inside a ZIP archive: the data behind its one
      // local header.
      fs::remove(scratch / "ppmd.zip");
      // -bd and -bso0 silence 7z's progress and output. The old ppmd.zip is removed first so 7z
      // builds a fresh archive instead of adding to it.
      if (!Shell(scratch, "7z a -tzip -mm=PPMd -bd -bso0 ppmd.zip in")) return {};
      const std::string zip = test::ReadFile(scratch / "ppmd.zip");
      // Anything shorter than the 30-byte fixed part of a local header holds no entry.
      if (zip.size() < 30) return {};
      // Reads a little-endian number of 2 or 4 bytes, shifting the highest byte in first.
      auto le = [&](std::size_t at, int bytes) {
        std::size_t v = 0;
        for (int i = bytes; i-- > 0;)
          v = v << 8 | static_cast<unsigned char>(zip[at + static_cast<std::size_t>(i)]);
        return v;
      };
      // The data follows the 30-byte header, the name (length at offset 26) and the extra field
      // (length at offset 28), and runs for the compressed size at offset 18.
      return zip.substr(30 + le(26, 2) + le(28, 2), le(18, 4));
    }
  }
  if (!Shell(scratch, command)) return {};
  return test::ReadFile(scratch / "out");
}

// For bzip2 (12), LZMA (14), zstd (93), xz (95) and PPMd (98), both small and streamed entries
// unpack. Cut, garbage, over-long and wrong-CRC streams, and streams that need too much decoder
// memory, each fail on their own and leave nothing behind.
TEST_F(ZipTest, EveryMethodUnpacksAndDamageInAnyIsCaught) {
  if (const std::string tool = MissingTool({"bzip2", "xz", "zstd", "python3", "7z"}); !tool.empty()) {
    GTEST_SKIP() << tool << " is missing";
  }
  const std::string small = TextBytes(20000, 5);
  const std::string large = TextBytes(kStreamed, 6);  // streamed through the decoder
  std::vector<ZipItem> items;
  std::vector<std::pair<std::string, ZipProblem>> expected;
  // The size and CRC describe the uncompressed data before it is swapped for the given stream, so
  // a damaged stream is checked against the true content.
  auto add = [&](std::string name, int method, std::string data, std::string stored, ZipProblem problem) {
    ZipItem item = ZipFile(std::move(name), std::move(data));
    item.method = static_cast<std::uint16_t>(method);
    item.size = item.data.size();
    item.crc = test::Crc32(item.data);
    item.data = std::move(stored);  // the builder writes the data as given
    if (problem != ZipProblem::kNone) expected.emplace_back(item.name, problem);
    items.push_back(std::move(item));
  };
  for (const int method : {12, 14, 93, 95, 98}) {
    const std::string m = std::to_string(method);
    // The same scratch files in root_ are reused for every method.
    const std::string smallStream = Compressed(root_, method, small);
    const std::string largeStream = Compressed(root_, method, large);
    ASSERT_FALSE(smallStream.empty() || largeStream.empty()) << m;
    add(m + "/small.txt", method, small, smallStream, ZipProblem::kNone);
    add(m + "/large.txt", method, large, largeStream, ZipProblem::kNone);
    add(m + "/small-cut.txt", method, small, smallStream.substr(0, smallStream.size() / 2),
        ZipProblem::kDamaged);
    add(m + "/large-cut.txt", method, large, largeStream.substr(0, largeStream.size() / 2),
        ZipProblem::kDamaged);
    std::string garbage = NoiseBytes(3000, static_cast<std::uint32_t>(method));
    // The first two bytes of a PPMd stream hold its settings. Copying the real ones lets the
    // decoder get past them to the garbage.
    if (method == 98) garbage.replace(0, 2, smallStream.substr(0, 2));  // PPMd's settings, then garbage
    add(m + "/garbage.txt", method, small, garbage, ZipProblem::kDamaged);
    // More than it declares, in memory and streamed.
    add(m + "/small-lies.txt", method, small.substr(0, 1000), smallStream, ZipProblem::kDamaged);
    // Declares 1000 bytes, or one byte fewer than the stream holds, so decoding overruns the
    // declared size both in memory and when streamed.
    add(m + "/large-lies.txt", method, large.substr(0, kStreamed - 1), largeStream, ZipProblem::kDamaged);
    // Seven items were just added for this method, so the sixth from the end is large.txt.
    ZipItem wrongCrc = items[items.size() - 6];  // large.txt
    wrongCrc.name = m + "/large-crc.txt";
    wrongCrc.crc = 0x12345678;
    items.push_back(wrongCrc);
    expected.emplace_back(wrongCrc.name, ZipProblem::kDamaged);
  }
  // Streams whose window or dictionary needs more memory than a decoder may
  // take are refused, however small they are.
  test::WriteFile(root_ / "in", small);
  ASSERT_TRUE(Shell(
      root_, "cat in | xz -q -c --lzma2=preset=1,dict=192MiB > xz && cat in | zstd -q -c --long=27 > zst"));
  add("95-192MiB.txt", 95, small, test::ReadFile(root_ / "xz"), ZipProblem::kUnsupportedMethod);
  add("93-128MiB.txt", 93, small, test::ReadFile(root_ / "zst"), ZipProblem::kUnsupportedMethod);
  // PPMd's model size is in its first two bytes: 200 MiB.
  std::string ppmd = Compressed(root_, 98, small);
  ASSERT_GE(ppmd.size(), 2u);
  const unsigned properties = static_cast<unsigned>(static_cast<unsigned char>(ppmd[0])) |
                              static_cast<unsigned>(static_cast<unsigned char>(ppmd[1])) << 8u;
  // Bits 4 to 11 are set to 199 and the other eight bits are kept. For example, 0x1234 becomes
  // 0x1004 | 0xC70 = 0x1C74.
  const unsigned large200 = (properties & 0xF00F) | (199u << 4);
  ppmd[0] = static_cast<char>(large200 & 0xFF);
  ppmd[1] = static_cast<char>(large200 >> 8);
  add("98-200MiB.txt", 98, small, ppmd, ZipProblem::kUnsupportedMethod);

  ZipReport report;
  EXPECT_EQ(Unpack(BuildZip(items), &report), 0);
  EXPECT_EQ(Failures(report), expected);
  for (const char* method : {"12", "14", "93", "95", "98"}) {
    EXPECT_TRUE(test::ReadFile(dest_ / method / "small.txt") == small) << method;
    EXPECT_TRUE(test::ReadFile(dest_ / method / "large.txt") == large) << method;
    // Only the good ones: nothing partial or temporary stays behind.
    EXPECT_EQ(Tree(dest_ / method), (std::vector<std::string>{"large.txt", "small.txt"})) << method;
  }
}

// Archives made by Python's zipfile, zip, 7z and bsdtar, with several methods, unpack whole, names
// included.
TEST_F(ZipTest, ArchivesOfOtherToolsUnpackWhole) {
  if (const std::string tool = MissingTool({"python3", "zip", "7z", "bsdtar"}); !tool.empty()) {
    GTEST_SKIP() << tool << " is missing";
  }
  const fs::path src = root_ / "src";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"plain.txt", "plain text\n"},
      {"empty.txt", ""},
      {"dir/nested/words.txt", TextBytes(200000, 7)},
      {"dir/noise.bin", NoiseBytes(100000, 7)},
      {"dir/名前 ünï.txt", "a name in UTF-8, unflagged from some tools"},
  };
  // fs::path built from a u8string reads the names as UTF-8 on every platform.
  for (const auto& [name, data] : files)
    test::WriteFile(src / fs::path(std::u8string(name.begin(), name.end())), data);
  // Files over 100000 bytes (here only words.txt) are written, with Zip64, through an open stream
  // under bzip2-streamed/ and lzma-streamed/. Every other file is written once with each of the
  // four methods, each in its own folder.
  test::WriteFile(root_ / "make.py",
                  "import os, sys, zipfile\n"
                  "methods = {'stored': zipfile.ZIP_STORED, 'deflated': zipfile.ZIP_DEFLATED,\n"
                  "           'bzip2': zipfile.ZIP_BZIP2, 'lzma': zipfile.ZIP_LZMA}\n"
                  "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                  "    for root, dirs, names in os.walk('src'):\n"
                  "        for n in names:\n"
                  "            path = os.path.join(root, n)\n"
                  "            data = open(path, 'rb').read()\n"
                  "            if len(data) > 100000:\n"
                  "                # Streamed, with data descriptors: bzip2 and LZMA.\n"
                  "                for m in ('bzip2', 'lzma'):\n"
                  "                    info = zipfile.ZipInfo(m + '-streamed/' + path)\n"
                  "                    info.compress_type = methods[m]\n"
                  "                    with z.open(info, 'w', force_zip64=True) as f:\n"
                  "                        f.write(data)\n"
                  "                continue\n"
                  "            for m, t in methods.items():\n"
                  "                z.write(path, m + '/' + path, compress_type=t)\n");
  struct Case {
    const char* tool;
    std::string command;                // makes "a.zip" from "src"
    std::vector<std::string> prefixes;  // where the files land below the destination
  };
  // Python streams the large file, with bzip2 and LZMA, into folders of its own.
  const std::vector<std::string> python = {"stored/", "deflated/",       "bzip2/",
                                           "lzma/",   "bzip2-streamed/", "lzma-streamed/"};
  // zip writing to standard output, which is a pipe, cannot seek back into what it has written.
  const std::vector<Case> cases = {
      {"Python's zipfile", "python3 make.py a.zip", python},
      {"zip, to a pipe", "LC_ALL=C zip -q -r - src | cat > a.zip", {""}},
      {"zip with bzip2", "LC_ALL=C zip -q -r -Z bzip2 a.zip src", {""}},
      {"7z, deflate", "7z a -tzip -bd a.zip src", {""}},
      {"7z, bzip2", "7z a -tzip -mm=BZip2 -bd a.zip src", {""}},
      {"7z, LZMA", "7z a -tzip -mm=LZMA -bd a.zip src", {""}},
      {"7z, PPMd", "7z a -tzip -mm=PPMd -bd a.zip src", {""}},
      {"bsdtar", "bsdtar --format zip -cf a.zip src", {""}},
      {"bsdtar, stored", "bsdtar --format zip --options zip:compression=store -cf a.zip src", {""}},
  };
  for (const Case& c : cases) {
    fs::remove(root_ / "a.zip");
    fs::remove_all(dest_);
    ASSERT_TRUE(Shell(root_, c.command)) << c.tool;
    ZipReport report;
    // Here the destination is passed without a trailing separator.
    EXPECT_EQ(ZipDecompress(SystemPath(root_ / "a.zip"), SystemPath(dest_), &report), 1)
        << c.tool << testing::PrintToString(Failures(report)) << testing::PrintToString(report.problem);
    for (const std::string& prefix : c.prefixes) {
      for (const auto& [name, data] : files) {
        // Among Python's folders, the streamed ones hold only the 200000-byte file and the others
        // hold only the rest. The empty prefix checks every file.
        if (!prefix.empty() && (prefix.find("streamed") != std::string::npos) != (data.size() == 200000))
          continue;
        const std::string path = prefix + "src/" + name;
        EXPECT_TRUE(test::ReadFile(dest_ / fs::path(std::u8string(path.begin(), path.end()))) == data)
            << c.tool << ": " << path;
      }
    }
  }
}

// Deflate64 entries from 7z are refused one by one as unsupported. The folders they sit in are
// still created, and the call returns 0.
TEST_F(ZipTest, MethodsWithoutALibraryAreRefusedTheRestUnpacked) {
  if (const std::string tool = MissingTool({"7z"}); !tool.empty()) GTEST_SKIP() << tool << " is missing";
  test::WriteFile(root_ / "src" / "a.txt", TextBytes(3000));
  test::WriteFile(root_ / "src" / "sub" / "b.txt", TextBytes(4000, 2));
  for (const char* method : {"Deflate64"}) {
    fs::remove(root_ / "a.zip");
    fs::remove_all(dest_);
    ASSERT_TRUE(Shell(root_, std::string("7z a -tzip -mm=") + method + " -bd a.zip src"));
    ZipReport report;
    EXPECT_EQ(ZipDecompress(SystemPath(root_ / "a.zip"), SystemPath(dest_), &report), 0) << method;
    EXPECT_EQ(Failures(report), (std::vector<std::pair<std::string, ZipProblem>>{
                                    {"src/a.txt", ZipProblem::kUnsupportedMethod},
                                    {"src/sub/b.txt", ZipProblem::kUnsupportedMethod},
                                }))
        << method;
    EXPECT_EQ(Tree(dest_), (std::vector<std::string>{"src/", "src/sub/"})) << method;  // the folders
  }
}

// Descriptors with and without a signature, a Zip64 descriptor on a large stored entry, malformed
// extra fields and a 65535-byte comment (the most the end record's 16-bit length allows) must stop
// no entry.
TEST_F(ZipTest, ArchivesAsStreamingToolsAndLongCommentsLeaveThem) {
  ZipItem signature = ZipFile("descriptor.txt", TextBytes(3000));
  signature.descriptor = true;
  ZipItem bare = ZipFile("bare-descriptor.txt", TextBytes(3000, 2));
  bare.descriptor = true;
  bare.descriptorSignature = false;
  ZipItem zip64 = ZipFile("zip64-descriptor.bin", NoiseBytes(kLarge), /*deflate=*/false);
  zip64.descriptor = true;
  zip64.zip64 = true;
  ZipItem shortExtra = ZipFile("short-extra.txt", "extra cut short");
  // The extra field declares more bytes than actually follow it.
  shortExtra.extra = std::string("\x0A\x00\x20\x00\x01\x02", 6);
  ZipItem stray = ZipFile("stray-extra.txt", "three stray bytes");
  // Three bytes, too few for an extra field's four-byte header.
  stray.extra = std::string("\x01\x02\x03", 3);
  const std::vector<ZipItem> items = {signature, bare, zip64, shortExtra, stray};
  ZipReport report;
  ASSERT_EQ(Unpack(BuildZip(items, test::WithComment(std::string(65535, '#'))), &report), 1)
      << testing::PrintToString(Failures(report)) << testing::PrintToString(report.problem);
  for (const ZipItem& item : items) EXPECT_TRUE(test::ReadFile(dest_ / item.name) == item.data) << item.name;
}

// Records that share a local header and data are refused, and so is a record whose local header
// names a different file. One name written in two encodings still counts as one name.
TEST_F(ZipTest, OverlappingEntriesAndLocalHeadersOfOtherNamesAreRefused) {
  ZipItem kernel = ZipFile("kernel.txt", TextBytes(20000));
  ZipItem copy = ZipFile("copy.txt", kernel.data);
  copy.sharesDataOf = 1;  // a second record over the same local header and data
  ZipItem sameName = ZipFile("kernel.txt", kernel.data);
  // A third record, under kernel.txt's own name, pointing at the same data.
  sameName.sharesDataOf = 1;
  ZipItem otherLocal = ZipFile("listed.txt", "x");
  otherLocal.localName = "hidden.txt";
  // The same name, once in UTF-8 and once in code page 936 with its Unicode
  // Path field, is one name.
  const Text cp936 = Cp936("文件.txt");
  ZipItem unicodePath = ZipFile("文件.txt", "same name, two spellings");
  unicodePath.flags = 0x0800;
  unicodePath.localName = cp936;
  unicodePath.extra = test::UnicodePathExtra(cp936, "文件.txt");
  ZipReport report;
  EXPECT_EQ(Unpack(BuildZip({ZipFile("before.txt", "b"), kernel, copy, sameName, otherLocal, unicodePath,
                             ZipFile("after.txt", "a")}),
                   &report),
            0);
  // All three records over the shared data fail, the first one included. The listed name whose
  // local header names another file fails as kDamaged, while both spellings of 文件.txt are
  // accepted.
  EXPECT_EQ(Failures(report), (std::vector<std::pair<std::string, ZipProblem>>{
                                  {"kernel.txt", ZipProblem::kOverlapping},
                                  {"copy.txt", ZipProblem::kOverlapping},
                                  {"kernel.txt", ZipProblem::kOverlapping},
                                  {"listed.txt", ZipProblem::kDamaged},
                              }));
  EXPECT_EQ(Tree(dest_), (std::vector<std::string>{"after.txt", "before.txt", "文件.txt"}));
}

// Names without the UTF-8 flag that are valid UTF-8 stay UTF-8, decomposed or composed as written.
// Names valid in neither encoding keep their bytes.
TEST_F(ZipTest, UnflaggedUtf8AndUndecodableNamesKeepTheirCharactersAndBytes) {
  ZipItem mac = ZipFile("Re\xCC\x81sume\xCC\x81/Cafe\xCC\x81.txt", "decomposed");  // as macOS writes it
  ZipItem linux = ZipFile("Отчёт/ファイル.txt", "composed");
  ZipItem undecodable = ZipFile("bytes-\x81\x20\xFF.txt", "neither code page 936 nor UTF-8");
  ZipReport report;
  ASSERT_EQ(Unpack(BuildZip({mac, linux, undecodable}), &report), 1)
      << testing::PrintToString(Failures(report));
  EXPECT_EQ(test::ReadFile(dest_ / test::PathOf(mac.name)), "decomposed");
  EXPECT_EQ(test::ReadFile(dest_ / fs::path(u8"Отчёт") / fs::path(u8"ファイル.txt")), "composed");
#ifdef _WIN32
  // Windows names are UTF-16: the bytes no encoding decodes show as U+FFFD.
  EXPECT_EQ(test::ReadFile(dest_ / test::PathOf("bytes-\xEF\xBF\xBD \xEF\xBF\xBD.txt")),
            "neither code page 936 nor UTF-8");
#else
  EXPECT_EQ(test::ReadFile(dest_ / undecodable.name), "neither code page 936 nor UTF-8");  // byte for byte
#endif
  // Two folders and three files.
  EXPECT_EQ(Tree(dest_).size(), 5u);
}

// A 1 GiB entry of zeros (about 1 MB deflated, made without deflating 1 GiB:
// fully flushed blocks of zeros are all alike) unpacks in bounded memory: the
// benchmark program runs it under an address-space limit, so that a
// regression fails here rather than exhausting the machine, and its peak
// resident memory is checked.
TEST_F(ZipTest, AGibibyteEntryUnpacksInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space and inflates resident memory";
#elif defined(_WIN32)
  GTEST_SKIP() << "the limit is set by Linux's prlimit";
#else
  // One 1 MiB chunk of zeros is deflated once with a full flush, which ends byte-aligned and
  // resets the compressor's history. 1024 copies of that block therefore concatenate into one
  // valid 1 GiB stream.
  constexpr std::size_t kChunk = 1u << 20;
  constexpr std::uint64_t kSize = 1ull << 30;
  const std::string zeros(kChunk, '\0');
  z_stream s{};
  // Negative window bits give a raw deflate stream, with no zlib header or trailer, which is how
  // ZIP stores it.
  ASSERT_EQ(deflateInit2(&s, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound for the chunk, plus 64 spare bytes.
  std::string block(deflateBound(&s, kChunk) + 64, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
  s.avail_in = kChunk;
  s.next_out = reinterpret_cast<Bytef*>(block.data());
  s.avail_out = static_cast<uInt>(block.size());
  ASSERT_EQ(deflate(&s, Z_FULL_FLUSH), Z_OK);
  block.resize(block.size() - s.avail_out);
  char end[16];
  s.next_out = reinterpret_cast<Bytef*>(end);
  s.avail_out = sizeof end;
  // With no input left, Z_FINISH adds only the final block, which fits in 16 bytes.
  ASSERT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  const std::string last(end, sizeof end - s.avail_out);
  deflateEnd(&s);
  std::string stream;
  for (std::uint64_t i = 0; i < kSize / kChunk; ++i) stream += block;
  stream += last;
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), kChunk);
  const uLong chunkCrc = crc;
  // crc32_combine folds in another 1 MiB of zeros 1023 times, giving the 1 GiB CRC without hashing
  // 1 GiB.
  for (std::uint64_t i = 1; i < kSize / kChunk; ++i) crc = crc32_combine(crc, chunkCrc, kChunk);

  ZipItem item = ZipFile("zeros.bin", stream);
  item.method = 8;
  item.zip64 = true;
  item.size = kSize;
  item.crc = static_cast<std::uint32_t>(crc);
  test::WriteFile(root_ / "zeros.zip", BuildZip({item}));
  fs::create_directories(dest_);

  // The child runs the benchmark program under prlimit so the limit applies to that process alone.
  // Exit code 127 means exec itself failed.
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // 1.5 GiB of address space: an entry kept whole beyond that fails
    // rather than exhausting the machine; one mapped or kept whole within it
    // shows in the peak resident memory below.
    const std::string limit = std::to_string(1536u << 20);
    execlp("prlimit", "prlimit", ("--as=" + limit).c_str(), "--", QUILLMERE_ZIP_BENCH,
           (root_ / "zeros.zip").c_str(), dest_.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4 also returns the child's resource use. ru_maxrss is in KiB on Linux, so 256 * 1024 means
  // 256 MiB.
  ASSERT_EQ(wait4(child, &status, 0, &usage), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(fs::file_size(dest_ / "zeros.bin"), kSize);
  EXPECT_LT(usage.ru_maxrss, 256 * 1024) << "peak resident memory in KiB";
  fs::remove(dest_ / "zeros.bin");
#endif
}

}  // namespace
}  // namespace qm
