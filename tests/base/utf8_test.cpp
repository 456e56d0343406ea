/*
 * Checks UTF-8 decoding of the sequence at the start of a string, under strict and lenient rules,
 * through one parameterized table. A valid row must match the code point and the byte length. An
 * invalid row must match only the number of bytes the decoder reports taking. It also checks
 * validity of whole strings and how code points are appended as UTF-16.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

struct DecodeCase {
  const char* name;
  std::string bytes;
  Utf8Rules rules;
  // Invalid rows fill this with 0, and the test does not compare it.
  char32_t codePoint;  // when valid
  // The count of bytes taken, given for invalid sequences too.
  std::size_t length;
  bool valid;
};

class DecodeUtf8Test : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeUtf8Test, TakesTheSequenceAtTheStart) {
  const DecodeCase& c = GetParam();
  const Utf8Sequence s = DecodeUtf8(c.bytes, 0, c.rules);
  EXPECT_EQ(s.valid, c.valid);
  EXPECT_EQ(s.length, c.length);
  if (c.valid) {
    EXPECT_EQ(s.codePoint, c.codePoint);
  }
}

constexpr auto kStrict = Utf8Rules::kStrict;
constexpr auto kLenient = Utf8Rules::kLenient;

// Strict rules take different lengths for invalid input: 1 byte for a stray continuation or a
// two-byte overlong form, and all 3 bytes for a three-byte overlong form or a surrogate. Lenient
// rules accept surrogates and overlong forms, but cut a short sequence to 1 byte and still reject
// anything above U+10FFFF. The lambda names each instance after its row's name.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeUtf8Test,
    testing::Values(DecodeCase{"Ascii", "A", kStrict, U'A', 1, true},
                    DecodeCase{"TwoBytes", "\xC3\xA9", kStrict, U'\u00E9', 2, true},               // é
                    DecodeCase{"ThreeBytes", "\xE4\xB8\xAD", kStrict, U'\u4E2D', 3, true},         // 中
                    DecodeCase{"FourBytes", "\xF0\x9F\x98\x80", kStrict, U'\U0001F600', 4, true},  // 😀
                    DecodeCase{"StrayContinuation", "\x80", kStrict, 0, 1, false},
                    DecodeCase{"CutShortTakesWhatCame",
                               "\xE4\xB8"
                               "A",
                               kStrict, 0, 2, false},
                    DecodeCase{"Overlong", "\xC0\x80", kStrict, 0, 1, false},
                    DecodeCase{"OverlongThreeBytes", "\xE0\x80\x80", kStrict, 0, 3, false},
                    DecodeCase{"Surrogate", "\xED\xA0\x80", kStrict, 0, 3, false},
                    DecodeCase{"BeyondUnicode", "\xF4\x90\x80\x80", kStrict, 0, 4, false},
                    DecodeCase{"LenientTakesSurrogates", "\xED\xA0\x80", kLenient, 0xD800, 3, true},
                    DecodeCase{"LenientTakesOverlong", "\xC0\x80", kLenient, 0, 2, true},
                    DecodeCase{"LenientCutShortIsOneByte",
                               "\xE4\xB8"
                               "A",
                               kLenient, 0, 1, false},
                    DecodeCase{"LenientBeyondUnicode", "\xF4\x90\x80\x80", kLenient, 0, 4, false}),
    [](const auto& row) { return std::string(row.param.name); });

// Any invalid sequence anywhere fails the whole string, including an incomplete one at the end;
// the empty string passes.
TEST(Utf8Test, ValidOnlyWhenWellFormedThroughout) {
  EXPECT_TRUE(IsValidUtf8(""));
  EXPECT_TRUE(IsValidUtf8("plain \xE4\xB8\xAD\xE6\x96\x87"));
  EXPECT_FALSE(IsValidUtf8("\xD6\xD0\xCE\xC4"));  // 中文 in code page 936
  EXPECT_FALSE(IsValidUtf8("ok\xE4\xB8"));
}

// A basic-plane code point takes one UTF-16 unit and U+1F600 takes a surrogate pair, so out ends
// up with 3 units.
TEST(Utf8Test, AppendsSurrogatePairsBeyondTheBasicPlane) {
  std::u16string out;
  AppendUtf16(out, U'\u4E2D');
  AppendUtf16(out, U'\U0001F600');
  EXPECT_EQ(out, u"\u4E2D\U0001F600");
}

}  // namespace
}  // namespace qm
