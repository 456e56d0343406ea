/*
 * Tests how ZIP entry names are handled: SafeRelativePath turns an entry name into a normalised
 * relative path or refuses it, and DecodeName picks a name's text from its UTF-8 flag, an Info-ZIP
 * Unicode Path extra field or the shape of its bytes. Two generated checks hold the shape rule,
 * LooksLikeUtf8, from both sides: random GB2312 names must never pass it, while real UTF-8 names
 * in several scripts, as written and decomposed, must all pass.
 */
#include "platform/zip/zip_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/utf8.h"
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
  // Both separators become '/', "." and empty components are dropped, and a trailing separator
  // marks a folder, "./" naming the destination itself; any ".." component, a rooted or drive path
  // and the control characters listed are refused.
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
    // Presence is compared first so *c.path is read only when both sides hold a path.
    ASSERT_EQ(safe.has_value(), c.path.has_value()) << c.name;
    if (!safe) continue;
    EXPECT_EQ(safe->path, *c.path) << c.name;
    EXPECT_EQ(safe->folder, c.folder) << c.name;
  }
}

TEST(ZipNamesTest, NamesDecodeByTheirFlagTheirUnicodePathFieldOrTheirShape) {
  const std::string gbk = Cp936("中文.txt");
  std::string otherVersion = test::UnicodePathExtra(gbk, "other.txt");
  // Byte 4 follows the field's 2-byte ID and 2-byte length and holds its version; 2 there must
  // make the reader ignore the field.
  otherVersion[4] = 2;  // a version this reader does not know
  struct Case {
    const char* what;
    std::string bytes;
    bool utf8Flag;
    std::string extra;
    std::string expected;
    bool raw = false;  // kept byte for byte
  };
  // The field replaces a code page 936 name only when it is complete, well-formed, of the known
  // version and made for these name bytes, and never beside the UTF-8 flag; flagged bytes that are
  // not UTF-8 fall back to code page 936, and bytes neither reading fits come back unchanged with
  // raw set.
  const Case cases[] = {
      {"ASCII", "plain/name.txt", false, "", "plain/name.txt"},
      {"code page 936", gbk, false, "", "中文.txt"},
      {"UTF-8 flag", "日本語.txt", true, "", "日本語.txt"},
      {"Unicode Path field", gbk, false, test::UnicodePathExtra(gbk, "Grüße.txt"), "Grüße.txt"},
      {"field after another field", gbk, false,
       std::string("\x0A\x00\x02\x00xx", 6) + test::UnicodePathExtra(gbk, "ß.txt"), "ß.txt"},
      {"field before a stray tail", gbk, false, test::UnicodePathExtra(gbk, "ß.txt") + "\x01\x02\x03",
       "ß.txt"},
      {"field cut short", gbk, false, test::UnicodePathExtra(gbk, "Grüße.txt").substr(0, 12), "中文.txt"},
      {"field for another name", gbk, false, test::UnicodePathExtra("else", "Grüße.txt"), "中文.txt"},
      {"field of another version", gbk, false, otherVersion, "中文.txt"},
      {"field that is no UTF-8", gbk, false, test::UnicodePathExtra(gbk, "\xFF\xFE"), "中文.txt"},
      {"field beside the UTF-8 flag", "日本語.txt", true, test::UnicodePathExtra("日本語.txt", "x"),
       "日本語.txt"},
      // Writers put '?' in the plain name for what their code page lacks.
      {"field beside an ASCII name", "File ?.txt", false, test::UnicodePathExtra("File ?.txt", "File ö.txt"),
       "File ö.txt"},
      // UTF-8 without the flag, as macOS (decomposed) and Linux tools write it.
      {"unflagged Japanese", "日本語/ファイル.txt", false, "", "日本語/ファイル.txt"},
      {"unflagged decomposed Latin", "Cafe\xCC\x81.txt", false, "", "Cafe\xCC\x81.txt"},
      {"unflagged Russian", "Отчёт.txt", false, "", "Отчёт.txt"},
      {"unflagged accented word", "café.txt", false, "", "café.txt"},
      // "中" is D6 D0: no UTF-8; bytes that also read as UTF-8 but as no word stay code page 936.
      {"GB2312 that is valid UTF-8", Cp936("谢谢"), false, "", "谢谢"},
      {"flagged, but code page 936", gbk, true, "", "中文.txt"},
#ifdef _WIN32
      // Windows' code page 936 has FF (a character of private use, U+F8F5).
      {"flagged, but neither", "bad\xFF.txt", true, "", "bad\xEF\xA3\xB5.txt", false},
#else
      {"flagged, but neither", "bad\xFF.txt", true, "", "bad\xFF.txt", true},
#endif
      {"neither", "\x81\x20\xFF.txt", false, "", "\x81\x20\xFF.txt", true},
  };
  for (const Case& c : cases) {
    const DecodedName name = DecodeName(c.bytes, c.utf8Flag, c.extra);
    EXPECT_EQ(name.text, c.expected) << c.what;
    EXPECT_EQ(name.raw, c.raw) << c.what;
  }
  // DisplayName shows the byte FF of a raw name as U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(DisplayName({"bad\xFF.txt", true}), "bad\xEF\xBF\xBD.txt");
}

// A random name of 1 to 8 characters, each drawn evenly from the 3,755
// characters of GB2312 level 1 and the 95 printable ASCII characters.
std::string RandomGb2312Name(std::mt19937& random) {
  std::uniform_int_distribution<int> length(1, 8);
  std::uniform_int_distribution<int> pick(0, 3755 + 95 - 1);
  std::string name;
  for (int n = length(random); n > 0; --n) {
    const int k = pick(random);
    if (k >= 3755) {
      name.push_back(static_cast<char>(0x20 + k - 3755));
    } else {
      // Worked values: k = 0 gives B0 A1, the first level-1 character; k = 3754 = 39 * 94 + 88
      // gives D7 F9, the last; k from 3755 to 3849 gives the bytes 0x20 to 0x7E.
      name.push_back(static_cast<char>(0xB0 + k / 94));  // rows 16 to 55; row 55 ends at 0xF9
      name.push_back(static_cast<char>(0xA1 + k % 94));
    }
  }
  return name;
}

TEST(ZipNamesTest, RandomGb2312NamesAreNeverTakenForUtf8) {
  // A fixed seed draws the same 200,000 names on every run.
  std::mt19937 random(20240601);
  int validUtf8 = 0;
  std::vector<std::string> wrong;
  for (int i = 0; i < 200000; ++i) {
    const std::string name = RandomGb2312Name(random);
    // Counts names that are valid UTF-8, not all spaces and hold a byte above 0x7F: the names that
    // only LooksLikeUtf8's further checks keep from being read as UTF-8.
    validUtf8 += IsValidUtf8(name) && name != std::string(name.size(), ' ') &&
                 std::any_of(name.begin(), name.end(), [](char ch) { return (ch & 0x80) != 0; });
    // Wrong picks are converted from code page 936 so the failure message shows readable
    // characters.
    if (LooksLikeUtf8(name)) wrong.push_back(Cp936ToUtf8(name));
  }
  EXPECT_GT(validUtf8, 1000);  // the rule has work to do: many of them are well-formed UTF-8
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " taken as UTF-8: " << testing::PrintToString(wrong);
}

// Decomposes the accented letters of `text` as macOS stores names (NFD),
// for the few letters the names below use.
std::string Decomposed(const std::string& text) {
  // Each pair maps a precomposed letter to its base letter followed by a combining mark, both as
  // UTF-8.
  static const std::pair<const char*, const char*> kPairs[] = {
      {"é", "e\u0301"}, {"è", "e\u0300"}, {"ê", "e\u0302"}, {"ë", "e\u0308"}, {"á", "a\u0301"},
      {"à", "a\u0300"}, {"â", "a\u0302"}, {"ä", "a\u0308"}, {"ã", "a\u0303"}, {"å", "a\u030A"},
      {"í", "i\u0301"}, {"î", "i\u0302"}, {"ï", "i\u0308"}, {"ó", "o\u0301"}, {"ô", "o\u0302"},
      {"ö", "o\u0308"}, {"õ", "o\u0303"}, {"ú", "u\u0301"}, {"ü", "u\u0308"}, {"û", "u\u0302"},
      {"ñ", "n\u0303"}, {"ç", "c\u0327"}, {"Ç", "C\u0327"}, {"É", "E\u0301"}, {"Ö", "O\u0308"},
      {"Ü", "U\u0308"}, {"Ä", "A\u0308"}, {"š", "s\u030C"}, {"č", "c\u030C"}, {"ř", "r\u030C"},
      {"ž", "z\u030C"}, {"ě", "e\u030C"}, {"ů", "u\u030A"}, {"ą", "a\u0328"}, {"ę", "e\u0328"},
      {"ś", "s\u0301"}, {"ń", "n\u0301"}, {"ó", "o\u0301"}, {"ż", "z\u0307"}, {"ź", "z\u0301"},
      {"й", "и\u0306"}, {"ё", "е\u0308"},
  };
  std::string out = text;
  for (const auto& [composed, decomposed] : kPairs) {
    // The search resumes behind the inserted text, so replaced text is never scanned again;
    // "café.txt", for one, becomes "cafe", U+0301 and ".txt".
    for (std::size_t at = out.find(composed); at != std::string::npos; at = out.find(composed, at)) {
      out.replace(at, std::string_view(composed).size(), decomposed);
      at += std::string_view(decomposed).size();
    }
  }
  return out;
}

TEST(ZipNamesTest, UnflaggedUtf8NamesOfRealTextAreTakenForUtf8) {
  const std::vector<std::string> names = {
      // Chinese, simplified and traditional.
      "报告.docx",
      "会议记录/2024年.txt",
      "新建文件夹",
      "照片/北京旅游.jpg",
      "数据分析结果.xlsx",
      "说明书.pdf",
      "项目计划书（最终版）.doc",
      "學生名單.xls",
      "資料夾/檔案.txt",
      "我的文档",
      "课程表",
      "简历-张三.pdf",
      // Japanese.
      "日本語.txt",
      "ファイル一覧.csv",
      "議事録_2024年5月.docx",
      "写真/東京タワー.png",
      "新しいフォルダー",
      "テスト結果.log",
      "ひらがな.txt",
      "請求書.pdf",
      "カタカナ",
      "会社概要.pptx",
      // Russian.
      "Отчёт.docx",
      "Документы/Договор.pdf",
      "Фотографии",
      "книга.pdf",
      "база.sql",
      "модели/кино.mp4",
      "Презентация 2024.pptx",
      "Новая папка",
      "список литературы.txt",
      "Сказки.epub",
      "код.zip",
      "окно.png",
      "Программа.exe",
      "ЧИТАЙ.txt",
      "привет мир.txt",
      "Москва/Красная площадь.jpg",
      // Accented Latin.
      "café.txt",
      "résumé.pdf",
      "Übersicht.xlsx",
      "Straße.txt",
      "naïve.md",
      "Noël.jpg",
      "Müller.doc",
      "façade.png",
      "señor.txt",
      "Ärzte.pdf",
      "Größe.csv",
      "São Paulo.jpg",
      "crème brûlée.txt",
      "Málaga/playa.jpg",
      "Dvořák.mp3",
      "Łódź.txt",
      "Kraków/zdjęcie.jpg",
      "Příliš žluťoučký kůň.txt",
      "Beyoncé.mp3",
      "Pokémon.png",
      "smörgåsbord.txt",
      "fiancée.doc",
      "Ångström.pdf",
      "déjà vu.txt",
      "piñata.png",
      "Zürich.txt",
      "Português.txt",
      "Ελληνικά.txt",
      "Αθήνα.jpg",
  };
  std::vector<std::string> missed;
  for (const std::string& name : names) {
    // Each name is checked as written and decomposed; a name with no listed letter is checked
    // twice in the same form.
    for (const std::string& form : {name, Decomposed(name)}) {
      if (!LooksLikeUtf8(form)) missed.push_back(form);
    }
  }
  EXPECT_TRUE(missed.empty()) << testing::PrintToString(missed);
}

}  // namespace
}  // namespace qm::zip
