#include "base/ascii.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(AsciiTest, FoldsAsciiLettersOnly) {
  EXPECT_TRUE(EqualsIgnoringAsciiCase("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(EqualsIgnoringAsciiCase("Location", "Locatio"));
  // [ and { differ by the bit that folds letters: they are no letters.
  EXPECT_FALSE(EqualsIgnoringAsciiCase("[", "{"));
  // Bytes of 0x80 and above are no letters, whatever their low bits.
  EXPECT_FALSE(EqualsIgnoringAsciiCase("\xC1", "\xE1"));
  EXPECT_TRUE(StartsWithIgnoringAsciiCase("HTTP/1.1 200 OK", "http/"));
  EXPECT_FALSE(StartsWithIgnoringAsciiCase("HTT", "http"));
}

TEST(AsciiTest, PercentEncodesInUpperCaseHex) {
  std::string out = "a";
  AppendPercentEncoded(out, 0x20);
  AppendPercentEncoded(out, 0xE4);
  AppendPercentEncoded(out, 0x0A);
  EXPECT_EQ(out, "a%20%E4%0A");
}

}  // namespace
}  // namespace qm
