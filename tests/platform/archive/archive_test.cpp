/*
 * Checks the RAR and 7z unpackers end to end. RAR archives from the fixtures folder and 7z
 * archives built on the spot with the 7z tool are unpacked into a fresh folder. Each case compares
 * the returned code, the report's problem and per-entry failures, the sorted tree left behind, and
 * the size and CRC-32 or bytes of chosen files. ArchiveTest gives every test its own temporary
 * root and clears the destination before each Unpack, so many cases can run in turn inside one
 * test. Hostile 7z inputs are made by patching an uncompressed header and recomputing both its
 * CRCs. The last tests cover format sniffing and the hand-off to each format's unpacker.
 */
#include "platform/archive/archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/codepage/codepage.h"
#include "tests/support/files.h"
#include "tests/support/zip_builder.h"

namespace qm {

// Readable names in failure messages.
void PrintTo(ZipProblem problem, std::ostream* os) {
  // gtest finds this PrintTo through argument lookup in qm. The array is indexed by the enum's
  // value, so its 16 names are taken to follow ZipProblem's order.
  static const char* const kNames[] = {"kNone",     "kEmptyPath",  "kNoArchive",         "kFolderNotCreated",
                                       "kNotZip",   "kUnreadable", "kTooLarge",          "kUnsafeName",
                                       "kLink",     "kEncrypted",  "kUnsupportedMethod", "kDamaged",
                                       "kConflict", "kNotWritten", "kOverlapping",       "kMissingPart"};
  *os << kNames[static_cast<int>(problem)];
}

namespace {

namespace fs = std::filesystem;

// Fixtures sit under the tree named by QUILLMERE_SOURCE_DIR. They are read in place, and copied
// only where a case must set volumes beside each other.
const fs::path kFixtures = fs::path(QUILLMERE_SOURCE_DIR) / "tests/platform/archive/fixtures";

// The archive functions take paths as CP936 Text, so the path goes to UTF-8 first and is then
// converted.
Text SystemPath(const fs::path& path) { return Utf8ToCp936(test::Utf8(path)); }

// Everything below `dir`, relative, sorted; folders end in "/", links in "@".
std::vector<std::string> Tree(const fs::path& dir) {
  std::vector<std::string> out;
  // An error, such as dest_ not existing after an unpack that wrote nothing, ends the walk and
  // yields an empty list instead of throwing.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Separators come out as '/' on every platform, so each expected tree is written once.
    std::string name = test::Utf8(fs::relative(it->path(), dir).generic_u8string());
    // The link test must come first: is_directory follows a link, so a link to a folder would
    // otherwise be listed with "/" and not "@".
    if (it->is_symlink()) {
      name += "@";
    } else if (it->is_directory()) {
      name += "/";
    }
    out.push_back(name);
  }
  // Sorting removes the walk's order from the result. For example, "testdir/" and "test.txt" sort
  // as "test.txt", "testdir/", since '.' is below 'd'.
  std::sort(out.begin(), out.end());
  return out;
}

// Failures are kept in report order, so expected failures must be listed in the order the unpacker
// reports them.
std::vector<std::pair<std::string, ZipProblem>> Failures(const ZipReport& report) {
  std::vector<std::pair<std::string, ZipProblem>> out;
  for (const ZipEntryFailure& f : report.failures) out.emplace_back(f.name, f.problem);
  return out;
}

bool Shell(const fs::path& dir, const std::string& command) {
  // Runs the command inside dir with all output discarded. The result is true only for a zero exit
  // status, so a failed 7z run stops the case through ASSERT_TRUE.
  return std::system(("cd '" + dir.string() + "' && { " + command + "; } >/dev/null 2>&1").c_str()) == 0;
}

// Tests that build 7z archives skip themselves when no 7z command can be found by the shell.
bool Have7z() { return std::system("command -v 7z >/dev/null 2>&1") == 0; }

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The process id and test name keep concurrent runs and different tests out of each other's
    // folders. Leftovers from an earlier run are removed before the folder is made.
    root_ =
        fs::temp_directory_path() / ("quillmere-archive-" + std::to_string(test::ProcessId()) + "-" + test);
    test::RemoveTree(root_);
    fs::create_directories(root_);
    // dest_ is not created here. Unpack removes it before each call, so the unpacker has to create
    // it, and an unpack that writes nothing may leave it absent.
    dest_ = root_ / "dest";
  }
  void TearDown() override { test::RemoveTree(root_); }

  int Unpack(const fs::path& archive, ZipReport* report) {
    // Clearing first means Tree(dest_) afterwards shows only what this call wrote.
    test::RemoveTree(dest_);
    return ArchiveDecompress(SystemPath(archive), SystemPath(dest_) + "/", report);
  }

  fs::path root_;
  fs::path dest_;
};

// A file of the result: its name, size and CRC-32.
struct Expected {
  std::string path;
  std::size_t size;
  // Zero skips the CRC check, so only the size is compared.
  std::uint32_t crc;
};

struct RarCase {
  const char* label;
  std::vector<std::string> fixtures;  // copied beside each other; the first is unpacked
  // The value Unpack must return: 0 in every case with a refused entry or archive, 1 in the cases
  // with none.
  int result;
  std::vector<std::string> tree;
  std::vector<Expected> files;
  std::vector<std::pair<std::string, ZipProblem>> failures;
  // Checked only when not kNone, so cases left at kNone never look at report.problem.
  ZipProblem problem = ZipProblem::kNone;
};

TEST_F(ArchiveTest, RarArchivesUnpackByteExactAndLeaveOutLinksAndEncryptedEntries) {
  const std::string kTables = "\xE8\xA1\xA8\xE3\x81\xA0\xE3\x82\x88";  // 表だよ
  const std::string kKanjiFile =
      kTables +
      "/\xE6\xBC\xA2\xE5\xAD\x97\xE9\x95\xB7\xE3\x81\x84\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB"
      "\xE5\x90\x8D"
      "long-filename-in-\xE6\xBC\xA2\xE5\xAD\x97.txt";  // 漢字長いファイル名long-filename-in-漢字.txt
  const std::string kNewFolder = kTables +
                                 "/\xE6\x96\xB0\xE3\x81\x97\xE3\x81\x84\xE3\x83\x95\xE3\x82\xA9\xE3\x83\xAB"
                                 "\xE3\x83\x80";  // 新しいフォルダ
  const std::string kNewText =
      kNewFolder +
      "/\xE6\x96\xB0\xE8\xA6\x8F\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88 "
      "\xE3\x83\x89\xE3\x82\xAD\xE3\x83\xA5\xE3\x83\xA1\xE3\x83\xB3\xE3\x83\x88.txt";  // 新規テキスト
                                                                                       // ドキュメント.txt
  const std::string kTest = "abcdefghijklmnopqrs\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88.txt";  // …テスト.txt
  const std::string kFile = kTables + "/\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB";  // ファイル
  const std::vector<Expected> kSolid = {{"test.bin", 1200, 0x7cca70cd},  {"test1.bin", 4096, 0x7e13b2c6},
                                        {"test2.bin", 4096, 0xf166afcb}, {"test3.bin", 4096, 0x9fb123d9},
                                        {"test4.bin", 4096, 0x10c43ed4}, {"test5.bin", 4096, 0xb9d155f2},
                                        {"test6.bin", 4096, 0x36a448ff}};
  // Volume names run part1 to part6 for RAR 4 and part01 to part04 for RAR 5.
  std::vector<std::string> multi4, multi5;
  for (int i = 1; i <= 6; ++i)
    multi4.push_back("test_rar_multivolume_multiple_files.part" + std::to_string(i) + ".rar");
  for (int i = 1; i <= 4; ++i)
    multi5.push_back("test_read_format_rar5_multiarchive_solid.part0" + std::to_string(i) + ".rar");
  std::vector<std::string> multi4FromThird = multi4;
  // Rotating by two puts part3 first. That case unpacks from the third volume with all six copied
  // beside it, and checks the tree only.
  std::rotate(multi4FromThird.begin(), multi4FromThird.begin() + 2, multi4FromThird.end());

  const std::vector<RarCase> cases = {
      {"RAR 4, stored, with a link and an empty folder",
       {"test_read_format_rar.rar"},
       0,
       {"test.txt", "testdir/", "testdir/test.txt", "testemptydir/"},
       {{"test.txt", 20, 0xbec8a242}, {"testdir/test.txt", 20, 0xbec8a242}},
       {{"testlink", ZipProblem::kLink}}},
      {"RAR 4, Unicode names",
       {"test_read_format_rar_unicode.rar"},
       0,
       {kTest, kTables + "/", kNewFolder + "/", kNewText, kKanjiFile},
       {{kTest, 16, 0x15b6d005}, {kNewText, 0, 0}, {kKanjiFile, 5, 0x426f9ddc}},
       {{kFile, ZipProblem::kLink}}},
      {"RAR 4, compressed with filters",
       {"test_read_format_rar_filter.rar"},
       1,
       {"bsdcat.exe"},
       {{"bsdcat.exe", 204288, 0x4db10349}},
       {}},
      {"RAR 5, stored",
       {"test_read_format_rar5_stored.rar"},
       1,
       {"helloworld.txt"},
       {{"helloworld.txt", 29, 0x95a043b4}},
       {}},
      {"RAR 5, compressed",
       {"test_read_format_rar5_compressed.rar"},
       1,
       {"test.bin"},
       {{"test.bin", 1200, 0x7cca70cd}},
       {}},
      {"RAR 5, solid",
       {"test_read_format_rar5_solid.rar"},
       1,
       {"test.bin", "test1.bin", "test2.bin", "test3.bin", "test4.bin", "test5.bin", "test6.bin"},
       kSolid,
       {}},
      {"RAR 5, solid, several files",
       {"test_read_format_rar5_multiple_files_solid.rar"},
       1,
       {"test1.bin", "test2.bin", "test3.bin", "test4.bin"},
       {kSolid.begin() + 1, kSolid.begin() + 5},
       {}},
      {"RAR 5, links to a file and a folder",
       {"test_read_format_rar5_symlink.rar"},
       0,
       {"dir/", "file.txt"},
       {{"file.txt", 5, 0x7d931721}},
       {{"symlink.txt", ZipProblem::kLink}, {"dirlink", ZipProblem::kLink}}},
      {"RAR 5, a hard link",
       {"test_read_format_rar5_hardlink.rar"},
       0,
       {"file.txt"},
       {{"file.txt", 5, 0x7d931721}},
       {{"hardlink.txt", ZipProblem::kLink}}},
      {"RAR 4, encrypted data",
       {"test_read_format_rar_encryption_data.rar"},
       0,
       {},
       {},
       {{"foo.txt", ZipProblem::kEncrypted}, {"bar.txt", ZipProblem::kEncrypted}}},
      {"RAR 4, encrypted headers",
       {"test_read_format_rar_encryption_header.rar"},
       0,
       {},
       {},
       {},
       ZipProblem::kEncrypted},
      {"RAR 4 volumes, from the first",
       multi4,
       1,
       {"LibarchiveAddingTest.html", "LibarchiveAddingTest2.html"},
       {{"LibarchiveAddingTest.html", 20111, 0}, {"LibarchiveAddingTest2.html", 20111, 0}},
       {}},
      {"RAR 4 volumes, from the third",
       multi4FromThird,
       1,
       {"LibarchiveAddingTest.html", "LibarchiveAddingTest2.html"},
       {},
       {}},
      {"RAR 5 volumes, solid",
       multi5,
       1,
       {"cebula.txt", "elf-Linux-ARMv7-ls", "test.bin", "test1.bin", "test2.bin", "test3.bin", "test4.bin",
        "test5.bin", "test6.bin"},
       kSolid,
       {}},
  };
  for (const RarCase& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path folder = root_ / "in";
    // Each case starts from an empty input folder, so one case's volumes never sit beside
    // another's.
    test::RemoveTree(folder);
    fs::create_directories(folder);
    for (const std::string& f : c.fixtures) fs::copy_file(kFixtures / f, folder / f);
    ZipReport report;
    EXPECT_EQ(Unpack(folder / c.fixtures.front(), &report), c.result);
    EXPECT_EQ(Failures(report), c.failures);
    if (c.problem != ZipProblem::kNone) {
      EXPECT_EQ(report.problem, c.problem);
    }
    EXPECT_EQ(Tree(dest_), c.tree);
    for (const Expected& e : c.files) {
      const std::string data = test::ReadFile(dest_ / test::PathOf(e.path));
      EXPECT_EQ(data.size(), e.size) << e.path;
      // Entries with an expected CRC of 0, such as the empty new text file and the two HTML files,
      // get only the size check.
      if (e.crc != 0) {
        EXPECT_EQ(test::Crc32(data), e.crc) << e.path;
      }
    }
  }
}

TEST_F(ArchiveTest, AMissingVolumeLeavesNothing) {
  // Builds volume names. With twoDigits, numbers below 10 get a leading zero, so stem "x.part" and
  // 3 give "x.part03.rar".
  auto set = [](const std::string& stem, int count, bool twoDigits) {
    std::vector<std::string> parts;
    for (int i = 1; i <= count; ++i) {
      parts.push_back(stem + (twoDigits && i < 10 ? "0" : "") + std::to_string(i) + ".rar");
    }
    return parts;
  };
  const std::vector<std::string> rar4 = set("test_rar_multivolume_multiple_files.part", 6, false);
  const std::vector<std::string> rar5 = set("test_read_format_rar5_multiarchive_solid.part", 4, true);
  const struct {
    const char* label;
    std::vector<std::string> parts;
    std::vector<std::size_t> missing;  // indexes into parts
    // Index into parts of the volume handed to Unpack.
    std::size_t given;
  } cases[] = {
      {"RAR 4, a middle one", rar4, {2}, 0},
      {"RAR 4, the last one", rar4, {5}, 0},
      {"RAR 4, all but the first", rar4, {1, 2, 3, 4, 5}, 0},
      {"RAR 4, the first one, a later one given", rar4, {0}, 3},
      {"RAR 5, the last one", rar5, {3}, 0},
      {"RAR 5, a middle one", rar5, {1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path folder = root_ / "in";
    test::RemoveTree(folder);
    fs::create_directories(folder);
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      // Copies each part whose index is not listed in missing. In the "all but the first" case,
      // only part1 is copied.
      if (std::find(c.missing.begin(), c.missing.end(), i) == c.missing.end()) {
        fs::copy_file(kFixtures / c.parts[i], folder / c.parts[i]);
      }
    }
    ZipReport report;
    // Every case expects 0, kMissingPart and an empty tree: a set with a gap yields no files at
    // all, not even the entries before the gap.
    EXPECT_EQ(Unpack(folder / c.parts[c.given], &report), 0);
    EXPECT_EQ(report.problem, ZipProblem::kMissingPart);
    EXPECT_EQ(Tree(dest_), std::vector<std::string>{});
  }
}

// The contents every 7z case packs: text that compresses, code-like bytes
// for the branch filters, an empty file, a nested folder, and one above
// the size gathered in memory.
void MakeSource(const fs::path& src) {
  fs::create_directories(src / "dir" / "sub");
  fs::create_directories(src / "empty-dir");
  test::WriteFile(src / "text.txt", test::TextBytes(100000, 1));
  test::WriteFile(src / "dir" / "sub" / "small.txt", "small\n");
  test::WriteFile(src / "empty.txt", "");
  std::string code;
  for (int i = 0; i < 20000; ++i) {
    code += "\xE8";  // x86 call: what BCJ and BCJ2 rewrite
    // Targets step by 37 and are copied in host byte order. Each round adds 1 + 4 + 4 = 9 bytes,
    // so code.bin is 180,000 bytes.
    const std::uint32_t target = static_cast<std::uint32_t>(i * 37);
    code.append(reinterpret_cast<const char*>(&target), 4);
    code += "\x90\x90\x48\x89";
  }
  test::WriteFile(src / "dir" / "code.bin", code);
  // (5u << 20) + 3 is 5,242,883 bytes.
  test::WriteFile(src / "large.txt", test::TextBytes((5u << 20) + 3, 2));
  // A name in Chinese: 7z stores UTF-16, and it lands as UTF-8.
  test::WriteFile(src / test::PathOf("\xE4\xB8\xAD\xE6\x96\x87.txt"), "zh\n");  // 中文.txt
}

TEST_F(ArchiveTest, SevenZipOfEveryMethodUnpacksByteExact) {
  if (!Have7z()) GTEST_SKIP() << "7z is missing";
  const fs::path src = root_ / "src";
  MakeSource(src);
  // The expected tree is the source's own, so the empty file, the empty folder and the Chinese
  // name must all come back.
  const std::vector<std::string> want = Tree(src);
  const struct {
    const char* label;
    const char* options;
  } cases[] = {
      // The lowest level where the method allows: the methods matter here, not the ratio.
      {"LZMA, solid", "-m0=LZMA -mx=1 -ms=on"},
      {"LZMA2, solid", "-m0=LZMA2 -mx=1 -ms=on"},
      {"LZMA2, not solid", "-m0=LZMA2 -mx=1 -ms=off"},
      {"LZMA2 in blocks, on two threads", "-m0=LZMA2 -mx=1 -mmt=2 -md=1m -ms=on"},
      {"PPMd", "-m0=PPMd -mx=1"},
      {"BCJ and LZMA", "-mf=BCJ -m0=LZMA -mx=1"},
      {"BCJ2 and LZMA", "-mf=BCJ2 -m0=LZMA -mx=1"},
      {"Deflate", "-m0=Deflate"},
      {"BZip2", "-m0=BZip2"},
      {"stored", "-m0=Copy"},
      {"headers not compressed", "-mx=1 -mhc=off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // 7z a adds to an existing archive, so the previous case's archive is removed before each
    // build.
    fs::remove(root_ / "a.7z");
    // Run inside src on "." so stored names are relative, and the archive lands at root_/a.7z.
    ASSERT_TRUE(Shell(src, std::string("7z a -bd ") + c.options + " ../a.7z ."));
    ZipReport report;
    EXPECT_EQ(Unpack(root_ / "a.7z", &report), 1);
    EXPECT_EQ(Failures(report), (std::vector<std::pair<std::string, ZipProblem>>{}));
    EXPECT_EQ(Tree(dest_), want);
    // The Chinese-named file is checked by the tree alone; these five files are compared byte for
    // byte.
    for (const char* file : {"text.txt", "dir/sub/small.txt", "dir/code.bin", "large.txt", "empty.txt"}) {
      EXPECT_TRUE(test::ReadFile(dest_ / file) == test::ReadFile(src / file)) << file;
    }
  }
}

// The 7z archive's header with the bytes `from` replaced by `to`, and its two
// CRCs made right again. Needs an archive whose header is not compressed
// (-mhc=off).
bool PatchHeader(const fs::path& archive, const std::string& from, const std::string& to) {
  std::string data = test::ReadFile(archive);
  // from and to must be equally long, so the header keeps its size and the stored offset and size
  // stay valid.
  if (data.size() < 32 || from.size() != to.size()) return false;
  std::uint64_t offset = 0, size = 0;
  // The start header's next-header offset, at 12, and size, at 20, are read by memcpy in host
  // order. The offset counts from byte 32.
  std::memcpy(&offset, data.data() + 12, 8);
  std::memcpy(&size, data.data() + 20, 8);
  if (32 + offset + size > data.size()) return false;
  // Only the first match at or after the header's start is replaced.
  const std::size_t at = data.find(from, static_cast<std::size_t>(32 + offset));
  if (at == std::string::npos) return false;
  data.replace(at, to.size(), to);
  // The header CRC is written at 28 first. Then the CRC of bytes 12 to 31, which now include it,
  // goes at 8. In the other order, the start CRC would cover the old header CRC.
  const std::uint32_t headerCrc =
      test::Crc32(data.substr(static_cast<std::size_t>(32 + offset), static_cast<std::size_t>(size)));
  std::memcpy(data.data() + 28, &headerCrc, 4);
  const std::uint32_t startCrc = test::Crc32(data.substr(12, 20));
  std::memcpy(data.data() + 8, &startCrc, 4);
  test::WriteFile(archive, data);
  return true;
}

// The same for a stored name, which 7z keeps in UTF-16.
bool PatchName(const fs::path& archive, const std::string& from, const std::string& to) {
  std::string wideFrom, wideTo;
  // Each byte is followed by a zero byte, so "ab" becomes "a\0b\0". That matches UTF-16LE for
  // ASCII text.
  for (std::size_t i = 0; i < from.size() && i < to.size(); ++i) {
    wideFrom += from[i];
    wideFrom += '\0';
    wideTo += to[i];
    wideTo += '\0';
  }
  // Unequal lengths return false before the archive is touched. "ab/evil" and "../evil" are both
  // seven bytes, as are "ab/evil.txt" and "/tmp/ev.txt".
  return from.size() == to.size() && PatchHeader(archive, wideFrom, wideTo);
}

TEST_F(ArchiveTest, HostileAndBrokenSevenZipArchivesLeaveNothingOutsideOrPartial) {
  if (!Have7z()) GTEST_SKIP() << "7z is missing";
  const fs::path src = root_ / "src";
  fs::create_directories(src / "ab");
  test::WriteFile(src / "first.txt", "first\n");
  test::WriteFile(src / "ab" / "evil.txt", "evil\n");
  test::WriteFile(src / "big.txt", test::NoiseBytes((5u << 20) + 1, 3));  // streamed, hardly compressible
  // link.txt stays out of list, so only the case that names it with -snl puts a link into the
  // archive.
  ASSERT_TRUE(test::MakeLink("first.txt", src / "link.txt"));
  const std::string list = "first.txt ab/evil.txt big.txt";
  using Failure = std::pair<std::string, ZipProblem>;
  const struct {
    const char* label;
    std::string command;
    std::function<bool(const fs::path&)> change;  // applied to the archive
    std::vector<std::string> tree;
    std::vector<Failure> failures;
    ZipProblem problem;
  } cases[] = {
      {"a name climbing out",
       "7z a -bd -mx=1 -mhc=off ../a.7z " + list,
       [](const fs::path& a) { return PatchName(a, "ab/evil", "../evil"); },
       {"big.txt", "first.txt"},
       {{"../evil.txt", ZipProblem::kUnsafeName}},
       ZipProblem::kUnsafeName},
      {"an absolute name",
       "7z a -bd -mx=1 -mhc=off ../a.7z " + list,
       [](const fs::path& a) { return PatchName(a, "ab/evil.txt", "/tmp/ev.txt"); },
       {"big.txt", "first.txt"},
       {{"/tmp/ev.txt", ZipProblem::kUnsafeName}},
       ZipProblem::kUnsafeName},
      {"a link stored as a link",
       "7z a -bd -snl ../a.7z first.txt link.txt",
       nullptr,
       {"first.txt"},
       {{"link.txt", ZipProblem::kLink}},
       ZipProblem::kLink},
      {"encrypted data",
       "7z a -bd -mx=1 -pquill ../a.7z " + list,
       nullptr,
       {},
       {{"ab/evil.txt", ZipProblem::kEncrypted},
        {"big.txt", ZipProblem::kEncrypted},
        {"first.txt", ZipProblem::kEncrypted}},
       ZipProblem::kEncrypted},
      {"encrypted headers",
       "7z a -bd -mx=1 -pquill -mhe=on ../a.7z " + list,
       nullptr,
       {},
       {},
       ZipProblem::kEncrypted},
      {"a dictionary of 1 GiB",
       "7z a -bd -mx=1 -m0=LZMA2 -mhc=off ../a.7z " + list,
       [](const fs::path& a) {
         // The LZMA2 coder (id 0x21, with one byte of properties): its
         // dictionary byte, which 7z sets by the data's size.
         const std::string coder("\x21\x21\x01", 3);
         const std::string data = test::ReadFile(a);
         // rfind takes the last match. The byte after it is carried into both strings so that from
         // and to keep the same length.
         const std::size_t at = data.rfind(coder);
         return at != std::string::npos && at + 3 < data.size() &&
                PatchHeader(a, coder + data[at + 3], coder + '\x24');
       },
       {},
       {},
       ZipProblem::kUnsupportedMethod},
      {"600,000 empty files declared in a header of a few bytes",
       "true",
       [](const fs::path& a) {
         // kHeader, kFilesInfo, 600000 as a 7z number (0xC9: two bytes follow), kEnd.
         const std::string header("\x01\x05\xC9\xC0\x27\x00", 6);
         // Writes a 20-byte start header after the signature and its CRC. The header size goes at
         // 8, and the offset stays 0 so the header follows at byte 32. The header CRC goes at 16.
         // The whole file is 8 + 4 + 20 + 6 = 38 bytes.
         std::string start(20, '\0');
         start[8] = static_cast<char>(header.size());
         const std::uint32_t headerCrc = test::Crc32(header);
         std::memcpy(start.data() + 16, &headerCrc, 4);
         const std::uint32_t startCrc = test::Crc32(start);
         std::string crc(4, '\0');
         std::memcpy(crc.data(), &startCrc, 4);
         test::WriteFile(a, std::string("7z\xBC\xAF\x27\x1C\x00\x04", 8) + crc + start + header);
         return true;
       },
       {},
       {},
       ZipProblem::kTooLarge},
      {"cut short",
       "7z a -bd -mx=1 ../a.7z " + list,
       [](const fs::path& a) {
         const std::string data = test::ReadFile(a);
         // Keeps the first two thirds, for example 3,000 of 4,500 bytes.
         test::WriteFile(a, data.substr(0, data.size() * 2 / 3));
         return true;
       },
       {},
       {},
       ZipProblem::kUnreadable},
      {"damaged data of the last entry",
       "7z a -bd -ms=off -m0=Copy ../a.7z first.txt big.txt",
       [](const fs::path& a) {
         std::string data = test::ReadFile(a);
         data[32 + 6 + 1000] ^= 0x55;  // inside big.txt, behind first.txt's 6 bytes
         test::WriteFile(a, data);
         return true;
       },
       {"first.txt"},
       {{"big.txt", ZipProblem::kDamaged}},
       ZipProblem::kDamaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(root_ / "a.7z");
    // The "true" command builds nothing, so the change function writes the whole archive.
    ASSERT_TRUE(Shell(src, c.command));
    if (c.change) {
      ASSERT_TRUE(c.change(root_ / "a.7z"));
    }
    ZipReport report;
    // Every case here returns 0, including those that still write some entries.
    EXPECT_EQ(Unpack(root_ / "a.7z", &report), 0);
    EXPECT_EQ(report.problem, c.problem);
    EXPECT_EQ(Failures(report), c.failures);
    // Nothing partial or temporary stays, nothing lands beside the folder.
    EXPECT_EQ(Tree(dest_), c.tree);
    // "../evil.txt" under dest_ would resolve to root_/evil.txt, so its absence shows the climbing
    // name wrote nothing there.
    EXPECT_FALSE(fs::exists(root_ / "evil.txt"));
  }
}

TEST_F(ArchiveTest, SniffTellsTheFormatsByTheirFirstBytes) {
  const struct {
    const char* label;
    std::string bytes;
    ArchiveFormat format;
  } cases[] = {
      {"ZIP", std::string("PK\3\4rest", 8), ArchiveFormat::kZip},
      {"ZIP without entries", std::string("PK\5\6") + std::string(18, '\0'), ArchiveFormat::kZip},
      {"RAR 4", std::string("Rar!\x1A\x07\x00", 7), ArchiveFormat::kRar},
      {"RAR 5", std::string("Rar!\x1A\x07\x01\x00", 8), ArchiveFormat::kRar},
      {"7z", std::string("7z\xBC\xAF\x27\x1C\x00\x04", 8), ArchiveFormat::kSevenZip},
      {"text", "hello, world", ArchiveFormat::kUnknown},
      {"RAR cut short", "Rar!", ArchiveFormat::kUnknown},
      {"empty", "", ArchiveFormat::kUnknown},
  };
  // Each case overwrites the same file. The ZIP case without entries is 22 bytes, the length of an
  // end-of-central-directory record with no comment.
  for (const auto& c : cases) {
    test::WriteFile(root_ / "f", c.bytes);
    EXPECT_EQ(SniffArchive(SystemPath(root_ / "f")), c.format) << c.label;
  }
  // A file that cannot be opened and an empty path both give kUnknown rather than an error.
  EXPECT_EQ(SniffArchive(SystemPath(root_ / "missing")), ArchiveFormat::kUnknown);
  EXPECT_EQ(SniffArchive(""), ArchiveFormat::kUnknown);
}

TEST_F(ArchiveTest, UnpackArchiveTakesEachFormatToItsUnpacker) {
  test::WriteFile(root_ / "a.zip", test::BuildZip({test::ZipFile("z.txt", "zip\n")}));
  fs::copy_file(kFixtures / "test_read_format_rar5_stored.rar", root_ / "a.rar");
  test::WriteFile(root_ / "text", "not an archive");
  const struct {
    const char* label;
    Text archive;
    int result;
    ZipProblem problem;
    std::vector<std::string> tree;
  } cases[] = {
      {"ZIP", SystemPath(root_ / "a.zip"), 1, ZipProblem::kNone, {"z.txt"}},
      {"RAR", SystemPath(root_ / "a.rar"), 1, ZipProblem::kNone, {"helloworld.txt"}},
      {"no archive", SystemPath(root_ / "text"), 0, ZipProblem::kNotZip, {}},
      {"missing", SystemPath(root_ / "missing.7z"), -1, ZipProblem::kNoArchive, {}},
      {"empty path", "", -1, ZipProblem::kEmptyPath, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::RemoveTree(dest_);
    ZipReport report;
    // No trailing "/" is added here, unlike Unpack. The results are 1 for an unpacked archive, 0
    // with kNotZip for a file that is no archive, and -1 when the path is empty or names no file.
    EXPECT_EQ(UnpackArchive(c.archive, SystemPath(dest_), &report), c.result);
    EXPECT_EQ(report.problem, c.problem);
    EXPECT_EQ(Tree(dest_), c.tree);
  }
  // ArchiveDecompress alone keeps to RAR and 7z.
  ZipReport report;
  // A ZIP handed to ArchiveDecompress is refused with 0 and kNotZip.
  EXPECT_EQ(ArchiveDecompress(SystemPath(root_ / "a.zip"), SystemPath(dest_), &report), 0);
  EXPECT_EQ(report.problem, ZipProblem::kNotZip);
}

}  // namespace
}  // namespace qm
