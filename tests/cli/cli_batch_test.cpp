// quillmere-cli get with several links, as scripts use it: links from the
// command line, a file and standard input, one after another or several at
// a time, against the local share service.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/cli/cli_run.h"
#include "tests/share_service/share_service.h"
#include "tests/support/files.h"
#include "tests/support/zip_builder.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::Cli;
using test::Lines;
using test::Names;
using test::ProgramOptions;
using test::ProgramResult;
using test::ReadFile;
using test::ScratchDir;
using test::ShareFile;
using test::ShareScenario;
using test::WriteFile;

const std::string kDone = "恭喜您，本次更新完毕！";

// Standard error cut into the links' blocks: each heading ("[2/3] ...")
// with the lines after it, progress and status lines left out; the lines
// before the first heading belong to "".
struct Blocks {
  std::map<std::string, Names> lines;
  Names headings;    // in the order they came
  std::string last;  // the last line
};

Blocks ReadBlocks(std::string err) {
  // A terminal's line ends, and the lines redrawn in place.
  err = std::regex_replace(err, std::regex("\r\n"), "\n");
  err = std::regex_replace(err, std::regex("\r[^\r\n]*\x1b\\[K"), "");
  Blocks blocks;
  blocks.lines[""];
  std::string heading;
  for (const std::string& line : Lines(err)) {
    if (line.starts_with("Size：") || std::regex_search(line, std::regex("^[0-9]+/[0-9]+ finished, ")))
      continue;
    blocks.last = line;
    if (std::regex_search(line, std::regex("^\\[[0-9]+/[0-9]+\\] "))) {
      heading = line;
      blocks.headings.push_back(line);
      blocks.lines[heading];
    } else {
      blocks.lines[heading].push_back(line);
    }
  }
  return blocks;
}

class CliBatchTest : public ::testing::Test {
 protected:
  std::string Share(const std::string& name, const std::string& bytes,
                    ShareScenario scenario = ShareScenario::kNormal, bool slow = false) {
    return service_.Share(ShareFile{name, bytes, scenario, slow});
  }

  test::ShareService service_;
  // A file in the scratch folder as the program prints it.
  std::string In(const std::string& name) const { return test::Utf8(dir_.path() / name); }
  static constexpr char kSeparator = static_cast<char>(std::filesystem::path::preferred_separator);

  ScratchDir dir_{"cli-batch"};
};

TEST_F(CliBatchTest, EveryLinkIsHandledAndTheWorstStatusIsTheRunsStatus) {
  const std::string dir = dir_.path().string();
  const std::string archive = test::BuildZip({test::ZipFile("a.txt", "in the archive")});
  const std::string one = Share("one.txt", "first file");
  const std::string pack = Share("pack.zip", archive);
  const std::string removed = Share("gone.txt", "x", ShareScenario::kNoFrame);
  const std::string fake = Share("fake.zip", "<html>no archive</html>");
  const struct {
    const char* label;
    Names links;
    int exitCode;
    std::map<std::string, Names> blocks;  // by the number of the link ("1/3")
    Names out;
    std::string summary;
  } sets[] = {
      {"all good",
       {one, pack},
       0,
       {{"1/2", {kDone}}, {"2/2", {kDone + " 1"}}},
       {In("one.txt"), In("pack.zip"), In("pack") + kSeparator},
       "quillmere-cli: 2 links: 2 done"},
      {"failing in the middle",
       {one, removed, fake},
       3,
       {{"1/3", {kDone}},
        {"2/3", {"解析失败"}},
        {"3/3", {kDone + " 0", "quillmere-cli: " + In("fake.zip") + ": not a ZIP, RAR or 7z archive"}}},
       {In("one.txt"), In("fake.zip")},
       "quillmere-cli: 3 links: 1 done, 2 failed ([2/3] [3/3])"},
  };
  for (const auto& set : sets) {
    std::string list = "# links for the test\n\n";
    for (const std::string& link : set.links) list += "  " + link + " \r\n";
    WriteFile(dir_.path().parent_path() / "list", list);
    const std::string listFile = (dir_.path().parent_path() / "list").string();
    Names withLinks = {"get", "-C", dir};
    withLinks.insert(withLinks.end(), set.links.begin(), set.links.end());
    Names sideBySide = {"get", "-j", "3", "--directory", dir};
    sideBySide.insert(sideBySide.end(), set.links.begin(), set.links.end());
    Names fileAndLink = {"get", set.links.front(), "-C", dir, "--input-file"};
    const std::string rest = list.substr(list.find('\n', list.find(set.links.front())) + 1);
    WriteFile(dir_.path().parent_path() / "rest", rest);
    fileAndLink.push_back((dir_.path().parent_path() / "rest").string());
    const struct {
      const char* label;
      Names args;
      ProgramOptions options;
      bool inOrder;
    } ways[] = {
        {"arguments", withLinks, {}, true},
        {"standard input", {"get", "-C", dir, "-i", "-"}, {.workingDirectory = {}, .input = list}, true},
        {"a file after a link", fileAndLink, {}, true},
        {"a file, three at a time", {"get", "-j3", "-C", dir, "-i", listFile}, {}, false},
        {"three at a time", sideBySide, {}, false},
#ifndef _WIN32  // no terminal of the program's own there
        {"three at a time on a terminal",
         sideBySide,
         {.workingDirectory = {}, .errorsOnTerminal = true},
         false},
#endif
    };
    for (const auto& way : ways) {
      SCOPED_TRACE(std::string(set.label) + ", " + way.label);
      dir_.Clear();
      const ProgramResult r = Cli(way.args, way.options);
      EXPECT_EQ(r.exitCode, set.exitCode) << r.err;
      // Every link was tried, and each block holds its own link's lines.
      const Blocks blocks = ReadBlocks(r.err);
      std::map<std::string, Names> expected = {{"", {}}};
      Names headings;
      for (const auto& [number, lines] : set.blocks) {
        const std::string heading = "[" + number + "] " + set.links[std::stoul(number) - 1];
        headings.push_back(heading);
        expected[heading] = lines;
      }
      expected[headings.back()].push_back(set.summary);  // the summary ends the last block read
      std::map<std::string, Names> got = blocks.lines;
      if (!way.inOrder) {
        // The summary follows whichever block came last.
        for (auto& [heading, lines] : got) std::erase(lines, set.summary);
        got[headings.back()].push_back(set.summary);
      }
      EXPECT_EQ(got, expected) << r.err;
      EXPECT_EQ(blocks.last, set.summary);
      if (way.inOrder) {
        EXPECT_EQ(blocks.headings, headings);
      }
      Names out = Lines(r.out);
      Names expectedOut = set.out;
      if (!way.inOrder) {
        std::sort(out.begin(), out.end());
        std::sort(expectedOut.begin(), expectedOut.end());
      }
      EXPECT_EQ(out, expectedOut);
      EXPECT_EQ(ReadFile(dir_.path() / "one.txt"), "first file");
    }
  }
}

TEST_F(CliBatchTest, QuietLeavesTheErrorsUnderTheirLinksAndTheSummaryOfFailures) {
  const std::string dir = dir_.path().string();
  const std::string one = Share("one.txt", "first file");
  const std::string two = Share("two.txt", "second file");
  const std::string removed = Share("gone.txt", "x", ShareScenario::kNoFrame);
  for (const char* jobs : {"1", "2"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    const ProgramResult bad = Cli({"get", "-q", "-j", jobs, "-C", dir, one, removed, two});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_EQ(bad.err, "[2/3] " + removed + "\n解析失败\nquillmere-cli: 3 links: 2 done, 1 failed ([2/3])\n");
    const ProgramResult good = Cli({"get", "--quiet", "-j", jobs, "-C", dir, one, two});
    EXPECT_EQ(good.exitCode, 0);
    EXPECT_EQ(good.err, "");
    Names out = Lines(good.out);
    std::sort(out.begin(), out.end());
    EXPECT_EQ(out, (Names{In("one.txt"), In("two.txt")}));
  }
}

TEST_F(CliBatchTest, CtrlCStopsEveryRunningLinkAndStartsNoMore) {
  // Each about 8 s at the service's trickle: the interrupt comes well before the end.
  const std::string a = Share("a.bin", std::string(16 << 20, 'a'), ShareScenario::kNormal, /*slow=*/true);
  const std::string b = Share("b.bin", std::string(16 << 20, 'b'), ShareScenario::kNormal, /*slow=*/true);
  const std::string quick = Share("c.bin", "c");
  const struct {
    const char* label;
    Names args;
    const char* interruptWhen;  // standard error holds this
    std::string summary;
  } cases[] = {
      {"one after another",
       {"get", a, b, quick},
       "Size：",
       "quillmere-cli: 3 links: 0 done, 1 interrupted, 2 not started"},
      // The status line says that two are under way at once.
      {"two at a time",
       {"get", "-j", "2", a, b, quick},
       "0/3 finished, 2 running",
       "quillmere-cli: 3 links: 0 done, 2 interrupted, 1 not started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    dir_.Clear();
    WriteFile(dir_.path() / "a.bin", "the earlier a");
    WriteFile(dir_.path() / "b.bin", "the earlier b");
    const ProgramResult r = Cli(c.args, {.workingDirectory = dir_.path().string(),
                                         .timeout = std::chrono::seconds(30),
                                         .interruptWhenErrorHas = c.interruptWhen});
    EXPECT_EQ(r.exitCode, 130) << r.err;
    const Names lines = Lines(r.err);
    ASSERT_GE(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[lines.size() - 2], "quillmere-cli: interrupted");
    EXPECT_EQ(lines.back(), c.summary);
    EXPECT_EQ(r.out, "");
    // The earlier files are whole; what an interrupted link had saved waits
    // beside its file for the next get, and nothing else is left.
    for (const std::string& name : dir_.List()) {
      EXPECT_TRUE(name == "a.bin" || name == "b.bin" || name.starts_with(".a.bin.quillmere-part") ||
                  name.starts_with(".b.bin.quillmere-part"))
          << name;
    }
    EXPECT_EQ(ReadFile(dir_.path() / "a.bin"), "the earlier a");
    EXPECT_EQ(ReadFile(dir_.path() / "b.bin"), "the earlier b");
  }
}

}  // namespace
}  // namespace qm
