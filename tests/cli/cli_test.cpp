// quillmere-cli run as a user runs it: the built program against the local
// share service, with what it prints, its exit status and the files it leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/cli_run.h"
#include "tests/share_service/share_service.h"
#include "tests/support/archive_samples.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/run_program.h"
#include "tests/support/zip_builder.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::Cli;
using test::Contains;
using test::Lines;
using test::Names;
using test::ProgramOptions;
using test::ProgramResult;
using test::ReadFile;
using test::ScratchDir;
using test::ShareFile;
using test::ShareScenario;
using test::Utf8;
using test::WriteFile;

// The last line of standard error after a get that worked; when the file was an archive the tests
// expect a space and a number after it: " 1" once it was unpacked, " 0" when unpacking failed.
const std::string kDone = "恭喜您，本次更新完毕！";
// Ends with a newline so the resolve test can compare it with the whole of standard error; the
// failure test turns it into its one line with Lines.
const std::string kNoDirectAddress = "解析失败: the share service gave no direct address\n";

// Each test gets its own share service and scratch folder; the tests hand the program links from
// Share and read the results back from dir_ and the service's log.
class CliTest : public ::testing::Test {
 protected:
  // Registers the bytes under the name with the service and returns the share link to pass to the
  // program; the scenario decides how the service misbehaves, kNormal by default.
  std::string Share(const std::string& name, const std::string& bytes,
                    ShareScenario scenario = ShareScenario::kNormal) {
    return service_.Share(ShareFile{name, bytes, scenario});
  }
  // Requests for a file itself (not the probe) that reached the download host.
  std::size_t FileRequests() const {
    // The count covers every run since the last ClearLog. Only targets under "/dl/" on the
    // download host count, so the probe and the share host's pages are left out.
    const auto log = service_.Log();
    return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [](const test::ServiceRequest& r) {
      return r.server == "download" && r.request.target.starts_with("/dl/");
    }));
  }
  // Nothing was made beside the scratch folder.
  void ExpectNothingOutside() const {
    // Lists the parent of the scratch folder; "run" is the one name allowed there, so an archive
    // entry that climbed out of the folder or a stray temporary file shows up as an extra name.
    Names beside;
    for (const auto& e : fs::directory_iterator(dir_.path().parent_path()))
      beside.push_back(Utf8(e.path().filename()));
    EXPECT_EQ(beside, Names{"run"});
  }

  test::ShareService service_;
  ScratchDir dir_{"cli"};
};

// Exit status 0 is for help and version, with standard error empty; 2 is for a bad command line,
// with standard output empty. No case may touch the network or write a file.
TEST_F(CliTest, HelpVersionAndBadCommandLines) {
  const std::string url = Share("notes.txt", "some notes");
  const std::string dir = Utf8(dir_.path());
  const ScratchDir other("cli-other");
  WriteFile(other.path() / "a-file", "x");
  WriteFile(other.path() / "comments", "# nothing but\n\n   # comments\n");
  const std::string aFile = Utf8(other.path() / "a-file");
  // out and err are parts to look for; an empty part is found in any text, so "" puts no demand on
  // that stream.
  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string out;  // a part of standard output
    std::string err;  // a part of standard error
  } cases[] = {
      {{"--help"}, 0, "usage: quillmere-cli resolve SHARE_URL\n", ""},
      {{"get", url, "--help"}, 0, "  4  no archive or no folder", ""},
      {{"--version"}, 0, "quillmere-cli " QUILLMERE_VERSION "\n", ""},
      {{}, 2, "", "no command given"},
      {{"fetch", url}, 2, "", "unknown command 'fetch'"},
      {{"resolve"}, 2, "", "resolve takes one SHARE_URL"},
      {{"resolve", url, url}, 2, "", "resolve takes one SHARE_URL"},
      {{"resolve", url, "-C", dir}, 2, "", "unknown option '-C'"},
      {{"get", url, "-C"}, 2, "", "-C needs a folder"},
      {{"get", url, "-C", ""}, 2, "", "-C needs a folder"},
      {{"get", url, "-x"}, 2, "", "-x needs a number"},
      {{"get", url, "-x", "0"}, 2, "", "-x takes a number from 1 to 16"},
      {{"get", url, "--connections=17"}, 2, "", "--connections takes a number from 1 to 16"},
      {{"get", url, "--retries", "-1"}, 2, "", "--retries takes a number from 0 to 100"},
      {{"get", url, "--retries", "1e3"}, 2, "", "--retries takes a number from 0 to 100"},
      {{"get", url, "--no-resume=yes"}, 2, "", "--no-resume takes no value"},
      {{"resolve", url, "-x", "2"}, 2, "", "unknown option '-x'"},
      {{"resolve", url, "--no-resume"}, 2, "", "unknown option '--no-resume'"},
      {{"get", url, "-C", aFile}, 2, "", "a-file: not a folder"},
      {{"get", url, "--directory="}, 2, "", "--directory needs a folder"},
      {{"get", url, "--quiet=yes"}, 2, "", "--quiet takes no value"},
      {{"get", url, "-qz"}, 2, "", "unknown option '-z'"},
      {{"get", url, "--speed", "9"}, 2, "", "unknown option '--speed'"},
      {{"resolve", url, "-q"}, 2, "", "unknown option '-q'"},
      {{"get"}, 2, "", "get takes a SHARE_URL or -i FILE"},
      {{"get", url, "-j", "0"}, 2, "", "-j takes a number from 1 to 16"},
      {{"get", url, "--jobs=17"}, 2, "", "--jobs takes a number from 1 to 16"},
      {{"get", url, "-j3x"}, 2, "", "-j takes a number from 1 to 16"},
      {{"get", url, "-j"}, 2, "", "-j needs a number"},
      {{"get", "-i"}, 2, "", "-i needs a file"},
      {{"get", "-i", other.path().string() + "/missing"}, 2, "", "missing: cannot be read"},
      {{"get", "-i", (other.path() / "comments").string()}, 2, "", "no share links given"},
      {{"unzip", "a.zip"}, 2, "", "unzip takes ARCHIVE and DEST"},
      // Paths that code page 936 cannot name, or that it would split.
      {{"unzip", "a.zip", dir + "/\xF0\x9F\x98\x80"}, 2, "", "cannot name (code page 936)"},  // an emoji
#ifndef _WIN32  // a separator on Windows
      {{"get", url, "-C", dir + "/a\\b"}, 2, "", "holds a backslash"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The scratch folder is the working directory, so a relative path such as "a.zip" in the unzip
    // cases points into it, and the emptiness check below would see anything a bad command made
    // there.
    const ProgramResult r = Cli(c.args, {.workingDirectory = dir});
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_TRUE(Contains(r.out, c.out)) << r.out;
    EXPECT_TRUE(Contains(r.err, c.err)) << r.err;
    // A run that succeeds must say nothing on standard error.
    if (c.exitCode == 0) {
      EXPECT_EQ(r.err, "");
    }
    // Every usage error ends with the pointer to --help and prints nothing on standard output.
    if (c.exitCode == 2) {
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(Contains(r.err, "Try 'quillmere-cli --help'."));
    }
  }
  // Nothing went over the network and nothing was written.
  EXPECT_TRUE(service_.Log().empty());
  // None of the cases left anything in the working folder, including the unzip destination that
  // code page 936 cannot name.
  EXPECT_TRUE(dir_.List().empty());
}

// resolve must print only the direct address on success; on failure it prints nothing on standard
// output and a reason on standard error, and it never fetches the file.
TEST_F(CliTest, ResolvePrintsTheDirectAddressOrSaysWhy) {
  // A loopback port that FreeLoopbackPort handed out and nothing listens on, so the connection is
  // refused and resolve gives the plain failure line.
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(test::FreeLoopbackPort()) + "/i0000";
  const struct {
    const char* label;
    std::string url;
    int exitCode;
    std::string out;
    std::string err;
  } cases[] = {
      {"normal", Share("a.zip", "x"), 0, "", ""},
      {"removed share", Share("a.zip", "x", ShareScenario::kNoFrame), 1, "", "解析失败\n"},
      {"unreachable service", unreachable, 1, "", "解析失败\n"},
      {"empty address", "", 1, "", "解析失败\n"},
      // The window says nothing after these; the command line must.
      {"answer not JSON", Share("a.zip", "x", ShareScenario::kAnswerNotJson), 1, "", kNoDirectAddress},
      {"probe without redirect", Share("a.zip", "x", ShareScenario::kProbeWithoutLocation), 1, "",
       kNoDirectAddress},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const ProgramResult r = Cli({"resolve", c.url});
    EXPECT_EQ(r.exitCode, c.exitCode);
    // On success the expected output is the address the service itself built for that link, plus a
    // newline; every failing case expects empty output.
    EXPECT_EQ(r.out, c.exitCode == 0 ? service_.DirectAddress(c.url) + "\n" : c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // Six resolves and not one request under /dl/: resolving stops at the address.
  EXPECT_EQ(FileRequests(), 0u);
}

TEST_F(CliTest, GetSavesThePlainFileIntoTheFolder) {
  // 300000 bytes is 0.286 of 1048576, which the progress line rounds to "0.29 MB".
  const std::string bytes = test::TextBytes(300000);
  const std::string url = Share("notes.txt", bytes);

  // The trailing slash after -C is accepted; the printed path below is the folder joined with the
  // name.
  const ProgramResult r = Cli({"get", url, "-C", Utf8(dir_.path()) + "/"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, Utf8(dir_.path() / "notes.txt") + "\n");
  EXPECT_EQ(ReadFile(dir_.path() / "notes.txt"), bytes);
  // Only the file is left: a finished download leaves no part or info file behind.
  EXPECT_EQ(dir_.List(), Names{"notes.txt"});
  // Not a terminal: plain progress lines, the last one complete, then the
  // window's completion message.
  const Names lines = Lines(r.err);
  ASSERT_GE(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines.back(), kDone);
  const std::string& last = lines[lines.size() - 2];
  EXPECT_TRUE(last.starts_with("Size：0.29 MB  进度：100%  ")) << last;
  EXPECT_TRUE(last.ends_with("/s  0:00 left")) << last;
  // Standard error is a pipe here, so no line is redrawn with a carriage return.
  EXPECT_FALSE(Contains(r.err, "\r"));

  // A folder that is missing is made, but only for a link that gave a file.
  const fs::path nested = dir_.path() / "new" / "folder";
  // The removed share fails before any file exists, so the missing nested folder must not be made
  // (exit 1, "new" absent).
  const ProgramResult removed =
      Cli({"get", Share("gone.txt", "x", ShareScenario::kNoFrame), "-C", nested.string()});
  EXPECT_EQ(removed.exitCode, 1);
  EXPECT_FALSE(fs::exists(dir_.path() / "new"));
  // The same nested path in the --directory= form, for a link that works: this time both folders
  // are made.
  const ProgramResult made = Cli({"get", url, "--directory=" + nested.string()});
  EXPECT_EQ(made.exitCode, 0) << made.err;
  EXPECT_EQ(ReadFile(nested / "notes.txt"), bytes);
  // Removed so that the folders made here do not stay in the scratch folder.
  fs::remove_all(dir_.path() / "new");

  // Without -C: the current folder.
  const ScratchDir here("cli-here");
  // Without -C the output path is relative to the working folder, printed as "./notes.txt" in the
  // platform's separator.
  const ProgramResult again = Cli({"get", url}, {.workingDirectory = Utf8(here.path())});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out, Utf8(fs::path(".") / "notes.txt") + "\n");
  EXPECT_EQ(ReadFile(here.path() / "notes.txt"), bytes);
  // Three gets worked (into the scratch folder, the nested folder and "here") and the removed
  // share made no request. So a 0.29 MB file takes one request per get.
  EXPECT_EQ(FileRequests(), 3u);
}

TEST_F(CliTest, CtrlCKeepsThePartForTheNextGetAndTheEarlierFile) {
  WriteFile(dir_.path() / "slow.bin", "the earlier file");
  // Seconds at the service's trickle: the interrupt comes well before the end.
  const std::string bytes = test::NoiseBytes(16 << 20);
  const std::string url = service_.Share({"slow.bin", bytes, ShareScenario::kNormal, /*trickle=*/true});
  // Runs get with the extra options and interrupts it once "Size：" appears on standard error, that
  // is, at the first progress line. Exit 130 is the usual 128 plus SIGINT's 2, and the
  // download-failure line must not appear.
  const auto interrupted = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"get", url, "-C", Utf8(dir_.path())};
    args.insert(args.end(), extra.begin(), extra.end());
    const ProgramResult r =
        Cli(args,
            {.workingDirectory = {}, .timeout = std::chrono::seconds(30), .interruptWhenErrorHas = "Size："});
    EXPECT_EQ(r.exitCode, 130) << r.err;
    EXPECT_TRUE(Lines(r.err).back() == "quillmere-cli: interrupted") << r.err;
    EXPECT_FALSE(Contains(r.err, "下载失败!")) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ReadFile(dir_.path() / "slow.bin"), "the earlier file");
    // The bytes so far wait beside it, with what they are.
    EXPECT_EQ(dir_.List(), (Names{".slow.bin.quillmere-part", ".slow.bin.quillmere-part.info", "slow.bin"}));
  };
  // The Range value of each file request, in the order the service logged them; the probe and the
  // share host's pages are left out.
  const auto fileRequests = [&] {
    Names ranges;
    for (const test::ServiceRequest& r : service_.Log()) {
      if (r.server == "download" && r.request.target.starts_with("/dl/"))
        ranges.push_back(r.request.Header("Range"));
    }
    return ranges;
  };
  // The first interrupted run leaves the part and its info file beside slow.bin.
  interrupted({});

  // The next get asks only for what is missing.
  service_.ClearLog();
  const ProgramResult r = Cli({"get", url, "-C", Utf8(dir_.path())});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(ReadFile(dir_.path() / "slow.bin") == bytes);
  EXPECT_EQ(dir_.List(), Names{"slow.bin"});
  const Names resumed = fileRequests();
  ASSERT_FALSE(resumed.empty());
  for (const std::string& range : resumed) {
    // No request may start at byte 0: every connection of the resumed get starts past the bytes
    // already saved.
    EXPECT_TRUE(range.starts_with("bytes=") && !range.starts_with("bytes=0-")) << range;
  }

  // --no-resume starts over.
  WriteFile(dir_.path() / "slow.bin", "the earlier file");
  interrupted({});
  service_.ClearLog();
  // A part from the run above is waiting. With --no-resume and one connection the first file
  // request must start from scratch, which shows as an empty Range value.
  interrupted({"--no-resume", "-x", "1"});
  EXPECT_EQ(fileRequests().front(), "");
}

TEST_F(CliTest, GetUnpacksZipArchivesIntoAFolderOfTheirName) {
  const std::string archive = test::BuildZip({
      test::ZipFile("readme.txt", "hello"),
      test::ZipFile("sub/data.bin", test::NoiseBytes(5000)),
      [] {
        test::ZipItem item = test::ZipFile("文件.txt", "named in UTF-8");
        // Bit 11 of the general purpose flags is the ZIP format's mark that the entry name is
        // UTF-8.
        item.flags = 0x0800;
        return item;
      }(),
  });
  const std::string url = Share("资料 pack.zip", archive);
  // A folder of a name that is not ASCII: the path is converted at the edge.
  const fs::path folder = dir_.path() / test::PathOf("下载");
  fs::create_directory(folder);

  const ProgramResult r = Cli({"get", url, "-C", Utf8(folder)});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const fs::path unpacked = folder / test::PathOf("资料 pack");
  // Standard output gives the saved archive, then the folder it was unpacked into, with a trailing
  // separator from joining "".
  EXPECT_EQ(Lines(r.out), (Names{Utf8(folder / test::PathOf("资料 pack.zip")), Utf8(unpacked / "")}));
  // The " 1" after the completion message goes with an archive that was unpacked.
  EXPECT_EQ(Lines(r.err).back(), kDone + " 1");
  EXPECT_EQ(ReadFile(folder / test::PathOf("资料 pack.zip")), archive);
  EXPECT_EQ(ReadFile(unpacked / "readme.txt"), "hello");
  EXPECT_EQ(ReadFile(unpacked / "sub" / "data.bin"), test::NoiseBytes(5000));
  EXPECT_EQ(ReadFile(unpacked / test::PathOf("文件.txt")), "named in UTF-8");
}

// RAR and 7z shares are unpacked as ZIP ones are, with the same result and
// reasons; a multi-volume RAR archive unpacks once its other parts are there.
TEST_F(CliTest, GetUnpacksRarAnd7zArchives) {
  const std::string sevenZip =
      test::SevenZipOf({{"readme.txt", "hello"}, {"sub/data.bin", test::NoiseBytes(5000)}});
  const std::string locked = test::SevenZipOf({{"secret.txt", "hidden"}}, "-pquill");
  // The shared prefix of the six RAR volume samples, numbered 1 to 6.
  const std::string part = "test_rar_multivolume_multiple_files.part";
  const struct {
    const char* label;
    std::string name;
    std::string bytes;
    std::vector<std::string> beside;  // other volumes already in the folder
    int exitCode;
    std::string lastErr;
    Names unpacked;  // file names in the folder, sorted
  } cases[] = {
      {"RAR 5",
       "pack.rar",
       test::RarSample("test_read_format_rar5_stored.rar"),
       {},
       0,
       kDone + " 1",
       {"helloworld.txt"}},
      {"RAR 4 with a link",
       "links.rar",
       test::RarSample("test_read_format_rar.rar"),
       {},
       3,
       "quillmere-cli: testlink: not unpacked: a link or another special file",
       {"test.txt", "test.txt", "testdir", "testemptydir"}},
      {"RAR volumes, the rest beside",
       part + "1.rar",
       test::RarSample(part + "1.rar"),
       {part + "2.rar", part + "3.rar", part + "4.rar", part + "5.rar", part + "6.rar"},
       0,
       kDone + " 1",
       {"LibarchiveAddingTest.html", "LibarchiveAddingTest2.html"}},
      {"RAR volumes, one missing",
       part + "1.rar",
       test::RarSample(part + "1.rar"),
       {part + "2.rar", part + "4.rar", part + "5.rar", part + "6.rar"},
       3,
       "quillmere-cli: " + Utf8(dir_.path() / (part + "1.rar")) +
           ": a part of the multi-volume archive is missing",
       {}},
      {"7z", "pack.7z", sevenZip, {}, 0, kDone + " 1", {"data.bin", "readme.txt", "sub"}},
      {"7z, encrypted", "locked.7z", locked, {}, 3, "quillmere-cli: secret.txt: not unpacked: encrypted", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // An empty sample means the fixture or the 7z tool was not to be had.
    if (c.bytes.empty()) {
#ifndef _WIN32
      ADD_FAILURE() << "no sample: 7z missing or the fixtures not found";
#endif
      continue;  // under Wine 7z cannot run; the window's end-to-end cases serve 7z to the Windows programs
    }
    dir_.Clear();
    // The other volumes are written before the get so the unpacker finds them beside the first.
    // The "one missing" case leaves out part 3 and expects exit 3 with nothing unpacked.
    for (const std::string& other : c.beside) WriteFile(dir_.path() / other, test::RarSample(other));
    const ProgramResult r = Cli({"get", Share(c.name, c.bytes), "-C", Utf8(dir_.path())});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(Lines(r.err).back(), c.lastErr);
    // Whatever the unpacking did, the downloaded archive stays as it came.
    EXPECT_EQ(ReadFile(dir_.path() / c.name), c.bytes);
    // The folder is the name without its last extension: "pack.7z" gives "pack", and "….part1.rar"
    // gives "….part1".
    const fs::path folder = dir_.path() / fs::path(c.name).stem();
    Names unpacked;
    if (fs::exists(folder)) {
      // Only names are collected, so "sub/data.bin" gives "sub" and "data.bin", and two test.txt
      // files at different depths both show as "test.txt".
      for (const auto& e : fs::recursive_directory_iterator(folder))
        unpacked.push_back(Utf8(e.path().filename()));
    }
    std::sort(unpacked.begin(), unpacked.end());
    EXPECT_EQ(unpacked, c.unpacked);
    if (c.exitCode == 0) {
      // On success the last line of standard output is the unpacked folder with a trailing
      // separator.
      EXPECT_EQ(Lines(r.out).back(), Utf8(folder / ""));
    }
  }
}

TEST_F(CliTest, GetFailuresKeepEarlierFilesAndExitNonZero) {
  const std::string old = "the old file";
  const std::string notZip = "<html>not an archive</html>";
  // One good entry, a name that climbs one level, one that goes down one level and then up two,
  // and a link to an absolute path; only ok.txt may come out.
  const std::string hostile =
      test::BuildZip({test::ZipFile("ok.txt", "fine"), test::ZipFile("../escape.txt", "out"),
                      test::ZipFile("a/../../up.txt", "up"), test::ZipLink("link", "/etc/passwd")});
  const struct {
    const char* label;
    std::string name;
    std::string bytes;
    ShareScenario scenario;
    int exitCode;
    Names err;       // standard error, line by line, progress lines left out
    bool saved;      // the download was saved (else the old file is kept)
    Names unpacked;  // what the folder of the archive's name holds
  } cases[] = {
      {"breaks half-way",
       "big.bin",
       test::NoiseBytes(200000),
       ShareScenario::kBreaksHalfway,
       1,
       {"下载失败!"},
       false,
       {}},
      {"404", "gone.zip", "x", ShareScenario::kFileNotFound, 1, {"下载失败!"}, false, {}},
      {"removed share", "big.bin", "x", ShareScenario::kNoFrame, 1, {"解析失败"}, false, {}},
      {"no redirect",
       "big.bin",
       "x",
       ShareScenario::kProbeWithoutLocation,
       1,
       {Lines(kNoDirectAddress)},
       false,
       {}},
      {"no ZIP archive",
       "fake.zip",
       notZip,
       ShareScenario::kNormal,
       3,
       {kDone + " 0", "quillmere-cli: " + Utf8(dir_.path() / "fake.zip") + ": not a ZIP, RAR or 7z archive"},
       true,
       {}},
      {"hostile archive",
       "evil.zip",
       hostile,
       ShareScenario::kNormal,
       3,
       {kDone + " 0",
        "quillmere-cli: ../escape.txt: not unpacked: its name leaves the folder or holds control characters",
        "quillmere-cli: a/../../up.txt: not unpacked: its name leaves the folder or holds control characters",
        "quillmere-cli: link: not unpacked: a link or another special file"},
       true,
       {"ok.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    dir_.Clear();
    // An older file of the same name is put first, to see whether a failure keeps it or a save
    // replaces it.
    WriteFile(dir_.path() / c.name, old);
    service_.ClearLog();
    const ProgramResult r = Cli({"get", Share(c.name, c.bytes, c.scenario), "-C", Utf8(dir_.path())});
    EXPECT_EQ(r.exitCode, c.exitCode);
    Names err;
    // Progress lines are left out; the rest must match exactly, in order.
    for (const std::string& line : Lines(r.err)) {
      if (!line.starts_with("Size：")) err.push_back(line);
    }
    EXPECT_EQ(err, c.err);
    // A saved file replaces the old one even when it then fails to unpack (the "fake.zip" case,
    // exit 3).
    EXPECT_EQ(ReadFile(dir_.path() / c.name), c.saved ? c.bytes : old);
    EXPECT_EQ(r.out, c.saved ? Utf8(dir_.path() / c.name) + "\n" : "");
    const fs::path folder = dir_.path() / fs::path(c.name).stem();
    Names unpacked;
    if (fs::exists(folder)) {
      for (const auto& e : fs::recursive_directory_iterator(folder))
        unpacked.push_back(Utf8(e.path().filename()));
    }
    // Not sorted: only the hostile case unpacks anything, and it unpacks one entry.
    EXPECT_EQ(unpacked, c.unpacked);
    // The file and its folder, and no temporary files or escaped entries; a
    // download that broke off keeps what it had for the next get.
    Names kept;
    for (const std::string& name : dir_.List()) {
      // Part files are gathered apart from the rest; any other name must be the file itself or the
      // archive's folder.
      if (name.starts_with("." + c.name + ".quillmere-part")) {
        kept.push_back(name);
      } else {
        EXPECT_TRUE(name == c.name || name == fs::path(c.name).stem()) << name;
      }
    }
    const Names partial = {"." + c.name + ".quillmere-part", "." + c.name + ".quillmere-part.info"};
    // Only the download that broke off keeps a part and its info file; the 404, the resolve
    // failures and the saved files leave none.
    EXPECT_EQ(kept, c.scenario == ShareScenario::kBreaksHalfway ? partial : Names{});
    // The escaping entry names must not have landed beside the scratch folder.
    ExpectNothingOutside();
  }
}

// Hosts that break the rules of ranges, with a file large enough for several
// connections: the file comes whole, as the host last served it.
TEST_F(CliTest, GetSavesTheWholeFileFromHostsThatIgnoreRangesOrReplaceIt) {
  // 12 << 20 is 12582912 bytes, more than the 9 MB file that the default settings split over
  // several requests.
  const std::string first = test::NoiseBytes(12 << 20);
  const std::string second = test::NoiseBytes(12 << 20, 2);
  const struct {
    const char* label;
    ShareScenario scenario;
    const std::string* expected;  // the version the host served last
  } cases[] = {
      {"ranges advertised, each answered with 200 and the whole file", ShareScenario::kRangesIgnored, &first},
      {"a new version from the second request on", ShareScenario::kReplaced, &second},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    dir_.Clear();
    service_.ClearLog();
    ShareFile file{"big.bin", first, c.scenario};
    // Set in both cases, but only the kReplaced case is labelled as serving a new version after
    // the first request.
    file.laterBytes = second;
    const ProgramResult r = Cli({"get", service_.Share(file), "-C", Utf8(dir_.path())});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.err.ends_with(kDone + "\n")) << r.err;
    EXPECT_EQ(r.out, Utf8(dir_.path() / "big.bin") + "\n");
    // EXPECT_TRUE, so that a failure does not print two 12 MB strings.
    EXPECT_TRUE(ReadFile(dir_.path() / "big.bin") == *c.expected);
    EXPECT_EQ(dir_.List(), Names{"big.bin"});
    // The host's habit was met: a range was asked for.
    const auto log = service_.Log();
    // At least one file request carried a Range header, so the program did try to split the file
    // before the host's answers made it fetch the file whole.
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const test::ServiceRequest& e) {
      return e.server == "download" && e.request.target.starts_with("/dl/") && e.request.HasHeader("Range");
    }));
  }
}

TEST_F(CliTest, DownloadOptionsReachTheDownload) {
  // 9 << 20 is 9437184 bytes: by default it takes more than one file request; with -x 1 it takes
  // one.
  const std::string big = test::NoiseBytes(9 << 20);
  const struct {
    const char* label;
    std::vector<std::string> options;
    bool several;  // more than one request for the file
  } connections[] = {{"default", {}, true}, {"-x 1", {"-x", "1"}, false}};
  for (const auto& c : connections) {
    SCOPED_TRACE(c.label);
    dir_.Clear();
    service_.ClearLog();
    std::vector<std::string> args = {"get", Share("big.bin", big), "-C", dir_.path().string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ProgramResult r = Cli(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(ReadFile(dir_.path() / "big.bin") == big);
    EXPECT_EQ(FileRequests() > 1, c.several);
  }

  // --retries 0: the break is final at once (the host would refuse the next
  // try, then serve again).
  dir_.Clear();
  service_.ClearLog();
  const std::string breaks = Share("breaks.bin", test::NoiseBytes(200000), ShareScenario::kBreaksHalfway);
  // With no retries, the break ends the run with exit 1 after exactly one file request.
  EXPECT_EQ(Cli({"get", breaks, "-C", dir_.path().string(), "--retries", "0"}).exitCode, 1);
  EXPECT_EQ(FileRequests(), 1u);
  // The next try meets the refusal, and with no retries it fails at once as well.
  EXPECT_EQ(Cli({"get", breaks, "-C", dir_.path().string(), "--retries", "0"}).exitCode, 1);  // the 403
  // With the default retries the third get gets past the refusal and the file comes whole.
  const ProgramResult r = Cli({"get", breaks, "-C", dir_.path().string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadFile(dir_.path() / "breaks.bin"), test::NoiseBytes(200000));
}

TEST_F(CliTest, UnzipAnswersWithTheComponentsResult) {
  const std::string good = test::BuildZip({test::ZipFile("a/b.txt", "bee"), test::ZipFolder("empty/")});
  const std::string hostile =
      test::BuildZip({test::ZipFile("ok.txt", "fine"), test::ZipFile("../outside.txt", "no"),
                      test::ZipFile("/abs.txt", "no")});
  const struct {
    const char* label;
    std::string archive;  // written to the archive's path unless empty
    std::string archiveArg;
    int exitCode;
    std::string err;
    Names unpacked;  // in the destination, recursively, sorted
  } cases[] = {
      {"good", good, "in.zip", 0, "", {"a", "a/b.txt", "empty"}},
      {"traversal", hostile, "in.zip", 3, "quillmere-cli: ../outside.txt: not unpacked:", {"ok.txt"}},
      {"no ZIP archive", "plain text", "in.zip", 3, ": not a ZIP, RAR or 7z archive\n", {}},
      {"missing archive", "", "missing.zip", 4, "missing.zip: no such archive\n", {}},
      {"empty archive path", "", "", 4, ": a path is empty\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    dir_.Clear();
    // The archive is always written as in.zip; the missing and empty-path cases write nothing and
    // name something else.
    if (!c.archive.empty()) WriteFile(dir_.path() / "in.zip", c.archive);
    const ProgramResult r = Cli({"unzip", c.archiveArg, "dest"}, {.workingDirectory = Utf8(dir_.path())});
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.out, "");
    // An empty err means standard error must be empty; otherwise it is a part to look for.
    EXPECT_TRUE(c.err.empty() ? r.err.empty() : Contains(r.err, c.err)) << r.err;
    Names unpacked;
    if (fs::exists(dir_.path() / "dest")) {
      for (const auto& e : fs::recursive_directory_iterator(dir_.path() / "dest")) {
        // Relative generic paths, so the folder "a", the file "a/b.txt" and the empty folder read
        // alike on every platform.
        unpacked.push_back(fs::relative(e.path(), dir_.path() / "dest").generic_string());
      }
    }
    std::sort(unpacked.begin(), unpacked.end());
    EXPECT_EQ(unpacked, c.unpacked);
    ExpectNothingOutside();
    // Besides ExpectNothingOutside, only the archive and the destination may be in the scratch
    // folder, whatever the entry names tried.
    for (const std::string& name : dir_.List()) EXPECT_TRUE(name == "in.zip" || name == "dest") << name;
  }
}

TEST_F(CliTest, ProgressLineIsRedrawnInPlaceOnATerminal) {
#ifdef _WIN32
  GTEST_SKIP() << "no terminal of the program's own here: a console under Wine draws with escapes of its own";
#endif
  // 400000 bytes is 0.381 of 1048576, shown as "0.38 MB".
  const std::string bytes = test::NoiseBytes(400000);
  const std::string url = Share("noise.bin", bytes);
  const ProgramResult r =
      Cli({"get", url, "-C", Utf8(dir_.path())}, {.workingDirectory = {}, .errorsOnTerminal = true});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadFile(dir_.path() / "noise.bin"), bytes);
  // Standard output is still a plain line for scripts.
  EXPECT_EQ(r.out, Utf8(dir_.path() / "noise.bin") + "\n");
  // One line, drawn from its start and cleared to its end each time, ended
  // before the message (the terminal writes "\r\n" for a line end).
  EXPECT_TRUE(r.err.starts_with("\rSize：")) << r.err;
  // The last redraw is cleared to the end of the line with ESC [K before the line is ended; the
  // terminal's own line ends are "\r\n".
  const std::string end = "  0:00 left\x1b[K\r\n" + kDone + "\r\n";
  EXPECT_TRUE(r.err.ends_with(end)) << r.err;
  const std::size_t last = r.err.rfind("\rSize：");
  // The last redraw from its start shows 100% with a full bar of twenty '=' signs.
  EXPECT_TRUE(r.err.substr(last).starts_with("\rSize：0.38 MB  进度：100% [====================]  "))
      << r.err;
  // Exactly two line ends, one after the progress line and one after the message: every redraw in
  // between uses only a carriage return.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2);
}

}  // namespace
}  // namespace qm
