#include "platform/zip/zip_names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/codepage/codepage.h"
#include "tests/support/zip_builder.h"

namespace qm::zip {
namespace {

TEST(ZipNamesTest, SafePathsAreNormalisedBelowTheDestination) {
  struct Case {
    std::string name;
    std::optional<std::string> path;  // nullopt: refused
    bool folder = false;
  };
  const Case cases[] = {
      {"a/b.txt", "a/b.txt"},
      {"a\\b\\c.txt", "a/b/c.txt"},
      {"./a//b/./c.txt", "a/b/c.txt"},
      {"dir/", "dir", true},
      {"dir\\", "dir", true},
      {"./", "", true},
#ifdef _WIN32
      // Windows reads a colon as a stream and trims a final dot or space.
      {"...", std::nullopt},
      {"x/C:y", std::nullopt},
      {"1:x", std::nullopt},
      {"a /b", std::nullopt},
#else
      {"...", "..."},
      {"x/C:y", "x/C:y"},  // only a first component names a drive
      {"1:x", "1:x"},
      {"a /b", "a /b"},
#endif
      {"/etc/passwd", std::nullopt},
      {"\\root.txt", std::nullopt},
      {"\\\\server\\share\\x", std::nullopt},
      {"C:/x", std::nullopt},
      {"c:x", std::nullopt},
      {"..", std::nullopt},
      {"../x", std::nullopt},
      {"a/../b", std::nullopt},
      {"a\\..\\..\\b", std::nullopt},
      {"a/..", std::nullopt},
      {"tab\there", std::nullopt},
      {"line\nbreak", std::nullopt},
      {"del\x7F", std::nullopt},
      {std::string("nul\0byte", 8), std::nullopt},
      {"esc\x1B[31m", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<SafePath> safe = SafeRelativePath(c.name);
    ASSERT_EQ(safe.has_value(), c.path.has_value()) << c.name;
    if (!safe) continue;
    EXPECT_EQ(safe->path, *c.path) << c.name;
    EXPECT_EQ(safe->folder, c.folder) << c.name;
  }
}

TEST(ZipNamesTest, NamesDecodeByTheirFlagOrTheirUnicodePathField) {
  const std::string gbk = Cp936("中文.txt");
  std::string otherVersion = test::UnicodePathExtra(gbk, "other.txt");
  otherVersion[4] = 2;  // a version this reader does not know
  struct Case {
    const char* what;
    std::string raw;
    bool utf8Flag;
    std::string extra;
    std::string expected;
  };
  const Case cases[] = {
      {"ASCII", "plain/name.txt", false, "", "plain/name.txt"},
      {"code page 936", gbk, false, "", "中文.txt"},
      {"UTF-8 flag", "日本語.txt", true, "", "日本語.txt"},
      {"Unicode Path field", gbk, false, test::UnicodePathExtra(gbk, "Grüße.txt"), "Grüße.txt"},
      {"field after another field", gbk, false,
       std::string("\x0A\x00\x02\x00xx", 6) + test::UnicodePathExtra(gbk, "ß.txt"), "ß.txt"},
      {"field for another name", gbk, false, test::UnicodePathExtra("else", "Grüße.txt"), "中文.txt"},
      {"field of another version", gbk, false, otherVersion, "中文.txt"},
      {"field beside the UTF-8 flag", "日本語.txt", true, test::UnicodePathExtra("日本語.txt", "x"),
       "日本語.txt"},
      {"field beside an ASCII name", "ascii.txt", false, test::UnicodePathExtra("ascii.txt", "x"),
       "ascii.txt"},
      {"flagged, but no UTF-8", "bad\xFF.txt", true, "", "bad\xEF\xBF\xBD.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeName(c.raw, c.utf8Flag, c.extra), c.expected) << c.what;
}

}  // namespace
}  // namespace qm::zip
