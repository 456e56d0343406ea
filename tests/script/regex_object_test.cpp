/*
 * Tests RegexObject by compiling a pattern against a subject and then reading what that compile
 * found: the match count, match and group texts with their byte positions, the group count,
 * replacements and copies. Compile takes the pattern, the subject and optional switches, and does
 * the matching there and then; every later read works on that stored result. A fresh RegexObject
 * in each case shows the empty answers given before any compile. Two parameterized tables cover
 * the counts and the texts, and single tests cover the pattern rewrite, replacement, copying and a
 * runaway search.
 */
#include "script/regex_object.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/codepage/codepage.h"

namespace qm {
namespace {

// One row of the count table: compiled and count are the expected results of Compile and
// GetMatchCount, and an empty optional leaves that switch at the object's default.
struct CountCase {
  const char* name;
  Text pattern;
  Text subject;
  std::optional<bool> caseSensitive;
  std::optional<bool> multiline;
  std::optional<bool> global;
  bool compiled;
  std::int32_t count;
};

class RegexCountTest : public ::testing::TestWithParam<CountCase> {};

// GetMatchCount is checked even when Compile fails, so a failed compile must leave a count of 0
// and not the count of an earlier compile.
TEST_P(RegexCountTest, CompilesAndCounts) {
  const CountCase& c = GetParam();
  RegexObject regex;
  EXPECT_EQ(regex.Compile(c.pattern, c.subject, c.caseSensitive, c.multiline, c.global), c.compiled);
  EXPECT_EQ(regex.GetMatchCount(), c.count);
}

// Short name for std::nullopt in the rows, meaning "keep the default".
const auto kNone = std::nullopt;

// The rows fix the defaults: case is ignored ("ab" finds both "AB" and "ab" for 2), multiline is
// on (^b matches after the line feed), and global is on (turning it off gives 1). A dot does not
// match a line feed but does match a carriage return, while [\s\S] and [^] match either. "x*" on
// "ab" counts 3 empty matches, at bytes 0, 1 and 2, so the search moves on after an empty match
// and does not loop.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegexCountTest,
    ::testing::Values(
        CountCase{"CaseIgnoredByDefault", "ab", "AB ab", kNone, kNone, kNone, true, 2},
        CountCase{"CaseSensitive", "ab", "AB ab", true, kNone, kNone, true, 1},
        CountCase{"NotGlobal", "ab", "AB ab", kNone, kNone, false, true, 1},
        CountCase{"NoMatchStillCompiles", "xyz", "AB ab", kNone, kNone, kNone, true, 0},
        CountCase{"InvalidPattern", "(", "AB ab", kNone, kNone, kNone, false, 0},
        CountCase{"InvalidQuantifier", "a**", "aaa", kNone, kNone, kNone, false, 0},
        CountCase{"MultilineByDefault", "^b", "a\nb", kNone, kNone, kNone, true, 1},
        CountCase{"MultilineOff", "^b", "a\nb", kNone, false, kNone, true, 0},
        CountCase{"DollarOnlyAtTheEndWithoutMultiline", "b$", "ab\n", kNone, false, kNone, true, 0},
        CountCase{"DotSkipsLineFeed", "a.b", "a\nb", kNone, kNone, kNone, true, 0},
        CountCase{"DotTakesCarriageReturn", "a.b", "a\rb", kNone, kNone, kNone, true, 1},
        CountCase{"AnyCharacterClass", "a[\\s\\S]b", "a\nb", kNone, kNone, kNone, true, 1},
        CountCase{"EmptyNegatedClassIsAnyCharacter", "a[^]b", "a\nb", kNone, kNone, kNone, true, 1},
        CountCase{"LazyQuantifier", "<b>([\\s\\S]*?)</b>", "<b>1</b>\n<b>2</b>", kNone, kNone, kNone, true,
                  2},
        CountCase{"EscapedSlash", "\\/file\\/", "https://x/file/?a", kNone, kNone, kNone, true, 1},
        CountCase{"UnicodeEscape", "\\u4e2d", "\xD6\xD0", kNone, kNone, kNone, true, 1},  // 中
        // 文件 twice, as whole characters
        CountCase{"DoubleByteText", "\xCE\xC4\xBC\xFE", "\xCE\xC4\xBC\xFE \xCE\xC4\xBC\xFE", kNone, kNone,
                  kNone, true, 2},
        CountCase{"EmptyMatchesMoveOn", "x*", "ab", kNone, kNone, kNone, true, 3}),
    [](const auto& row) { return std::string(row.param.name); });

// One row of the text table: matchIndex and groupIndex count from 1, and position is the expected
// byte offset of the text in the subject.
struct TextCase {
  const char* name;
  Text pattern;
  Text subject;
  std::optional<bool> caseSensitive;
  std::int32_t matchIndex;
  std::int32_t groupIndex;  // 0: the whole match through GetMatchText
  Text text;
  std::int32_t position;
};

class RegexTextTest : public ::testing::TestWithParam<TextCase> {};

// Each call goes through both getters, with and without the out-parameter, to show that the
// position argument never changes the text.
TEST_P(RegexTextTest, GivesTextAndBytePosition) {
  const TextCase& c = GetParam();
  RegexObject regex;
  regex.Compile(c.pattern, c.subject, c.caseSensitive);
  // The position is seeded with a value no row expects, so every row proves that the call writes
  // it, including the empty results that give 0 or -2.
  std::int32_t position = 12345;
  const Text text = c.groupIndex == 0 ? regex.GetMatchText(c.matchIndex, &position)
                                      : regex.GetSubmatchText(c.matchIndex, c.groupIndex, &position);
  EXPECT_EQ(text, c.text);
  EXPECT_EQ(position, c.position);
  // Without the out-parameter the text is the same.
  EXPECT_EQ(c.groupIndex == 0 ? regex.GetMatchText(c.matchIndex)
                              : regex.GetSubmatchText(c.matchIndex, c.groupIndex),
            c.text);
}

// Match index 0, a match or group past the count, a group that took no part and a failed compile
// all give "" with position 0, while an empty subject gives -2. In GroupSearchedFromTheMatchStart,
// "b(a)" on "a ba" matches at byte 2, and its group "a" is reported at byte 3 and not at byte 0,
// because the group's text is looked for from the start of its match.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegexTextTest,
    ::testing::Values(TextCase{"SecondMatch", "ab", "ab ab", kNone, 2, 0, "ab", 3},
                      // 中ab: the match starts at wide character 1 but at byte 2.
                      TextCase{"BytesAfterDoubleByteCharacter", "ab",
                               "\xD6\xD0"
                               "ab",
                               kNone, 1, 0, "ab", 2},
                      // 中中AB ab: the search from the match start compares exactly when the
                      // regex ignores case, and ignores case when the regex does not.
                      TextCase{"CaseIgnoredSearchIsExact", "ab",
                               "\xD6\xD0\xD6\xD0"
                               "AB ab",
                               kNone, 2, 0, "ab", 7},
                      TextCase{"CaseSensitiveSearchIgnoresCase", "ab",
                               "\xD6\xD0\xD6\xD0"
                               "AB ab",
                               true, 1, 0, "ab", 4},
                      TextCase{"MatchIndexZero", "ab", "ab", kNone, 0, 0, "", 0},
                      TextCase{"MatchIndexBeyondCount", "ab", "ab", kNone, 2, 0, "", 0},
                      TextCase{"NothingToSearchIn", "x*", "", kNone, 1, 0, "", -2},
                      TextCase{"InvalidPatternGivesEmpty", "(", "abc", kNone, 1, 0, "", 0},
                      TextCase{"Group", "x(b)", "ab xb", kNone, 1, 1, "b", 4},
                      TextCase{"GroupSearchedFromTheMatchStart", "b(a)", "a ba", kNone, 1, 1, "a", 3},
                      TextCase{"GroupThatTookNoPart", "(a)|(b)", "a", kNone, 1, 2, "", 0},
                      TextCase{"GroupIndexBeyondCount", "(a)", "a", kNone, 1, 2, "", 0},
                      TextCase{"GroupOfMissingMatch", "(a)", "a", kNone, 2, 1, "", 0},
                      // 文件名：setup.zip<br>
                      TextCase{"DoubleByteGroup", "\xC3\xFB\xA3\xBA([\\s\\S]*?)<br>",
                               "\xCE\xC4\xBC\xFE\xC3\xFB\xA3\xBAsetup.zip<br>", kNone, 1, 1, "setup.zip", 8}),
    [](const auto& row) { return std::string(row.param.name); });

// The final Compile argument turns the rewrite on: with true the placeholder sequence becomes a
// double quote before compiling, and GetPattern shows the rewritten pattern, so "a\"b" matches
// once. With false the pattern is kept as written and finds nothing.
TEST(RegexObjectTest, QuotePlaceholderStandsForADoubleQuote) {
  const Text pattern =
      "a#\xD2\xFD\xBA\xC5"
      "b";  // a#引号b
  RegexObject regex;
  EXPECT_TRUE(regex.Compile(pattern, "a\"b", std::nullopt, std::nullopt, std::nullopt, true));
  EXPECT_EQ(regex.GetPattern(), "a\"b");
  EXPECT_EQ(regex.GetMatchCount(), 1);

  EXPECT_TRUE(regex.Compile(pattern, "a\"b", std::nullopt, std::nullopt, std::nullopt, false));
  EXPECT_EQ(regex.GetPattern(), pattern);
  EXPECT_EQ(regex.GetMatchCount(), 0);
}

// Before any compile, GetMatchText reports position -2, the same value the tables expect for an
// empty subject.
TEST(RegexObjectTest, BeforeAnyCompileEverythingIsEmpty) {
  RegexObject regex;
  std::int32_t position = 0;
  EXPECT_EQ(regex.GetPattern(), "");
  EXPECT_EQ(regex.ReplaceMatches("x"), "");
  EXPECT_EQ(regex.GetMatchCount(), 0);
  EXPECT_EQ(regex.GetMatchText(1, &position), "");
  EXPECT_EQ(position, -2);
  EXPECT_EQ(regex.GetSubmatchText(1, 1), "");
  EXPECT_EQ(regex.GetSubmatchCount(), 0);
}

// The group count comes from the first match found, not from the pattern. "(a)(b)?" on "a ab"
// first matches "a", whose second group is empty, and then matches "ab", whose second group is
// "b". With no match or an invalid pattern the count is 0, even though the pattern has two groups.
TEST(RegexObjectTest, SubmatchCountComesFromTheFirstMatch) {
  RegexObject regex;
  regex.Compile("(a)(b)?", "a ab");
  EXPECT_EQ(regex.GetSubmatchCount(), 2);
  EXPECT_EQ(regex.GetSubmatchText(1, 2), "");
  EXPECT_EQ(regex.GetSubmatchText(2, 2), "b");
  regex.Compile("(a)(b)?", "xyz");
  EXPECT_EQ(regex.GetSubmatchCount(), 0);
  regex.Compile("((", "xyz");
  EXPECT_EQ(regex.GetSubmatchCount(), 0);
}

// By default both "ab" and "AB" are replaced, because case is ignored and global is on. $1 stands
// for the group and $& for the whole match, and calling without an argument deletes the matches,
// leaving " ". With global off only the first match is replaced. Double-byte replacement text is
// inserted whole, and a failed compile gives "".
TEST(RegexObjectTest, ReplaceMatchesFollowsTheGlobalSwitch) {
  RegexObject regex;
  regex.Compile("a(b)", "ab AB");
  EXPECT_EQ(regex.ReplaceMatches("[$1]"), "[b] [B]");
  EXPECT_EQ(regex.ReplaceMatches(), " ");
  regex.Compile("a(b)", "ab AB", std::nullopt, std::nullopt, /*global=*/false);
  EXPECT_EQ(regex.ReplaceMatches("[$&]"), "[ab] AB");
  // 中 replaced, the rest kept
  regex.Compile("\xD6\xD0",
                "\xD6\xD0"
                "a\xD6\xD0");
  EXPECT_EQ(regex.ReplaceMatches("\xCE\xC4"),
            "\xCE\xC4"
            "a\xCE\xC4");
  regex.Compile("(", "abc");
  EXPECT_EQ(regex.ReplaceMatches("x"), "");
}

// The copy keeps the count, the pattern and the match positions it had when it was made.
// Recompiling the original afterwards leaves them unchanged: the second "a" in "a a" is still
// reported at byte 2.
TEST(RegexObjectTest, CopySharesTheStateOfItsTime) {
  RegexObject regex;
  regex.Compile("a", "a a");
  const RegexObject copy = regex;
  regex.Compile("b", "b");
  EXPECT_EQ(copy.GetMatchCount(), 2);
  EXPECT_EQ(copy.GetPattern(), "a");
  std::int32_t position = 0;
  EXPECT_EQ(copy.GetMatchText(2, &position), "a");
  EXPECT_EQ(position, 2);
  EXPECT_EQ(regex.GetMatchCount(), 1);
}

TEST(RegexObjectTest, RunawayMatchingEndsAsAFailedCompile) {
  // Nested quantifiers on a subject that almost matches: exponential work
  // without a bound.
  RegexObject regex;
  // Matching happens inside Compile, so a search that never finishes shows up as false from
  // Compile, even though the pattern itself is valid.
  EXPECT_FALSE(regex.Compile("^(a+)+$", std::string(40, 'a') + "!"));
  EXPECT_EQ(regex.GetMatchCount(), 0);
  // The object stays usable.
  EXPECT_TRUE(regex.Compile("a", "a"));
  EXPECT_EQ(regex.GetMatchCount(), 1);
}

}  // namespace
}  // namespace qm
