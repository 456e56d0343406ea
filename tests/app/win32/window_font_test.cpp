// The window's font must hold its Chinese texts wherever it runs: under Wine
// that is a font of the system's (fonts-wqy-microhei here), never the
// message font, whose Chinese shows as empty boxes.
#include "app/win32/window_font.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(WindowFontTest, TheChosenFaceHasEveryCharacterTheWindowShows) {
  const std::wstring face = WindowFontFace();
  EXPECT_TRUE(FaceHasGlyphs(face, L"网盘地址：解析链接下载退出进度：信息更新完毕"))
      << std::string(face.begin(), face.end());
}

// The check itself tells faces apart: Courier New, of Wine and of Windows, has no
// Chinese, and a face that has it has Latin letters too.
TEST(WindowFontTest, GlyphsAreFoundOnlyWhereTheFaceHasThem) {
  EXPECT_FALSE(FaceHasGlyphs(L"Courier New", L"网盘"));
  EXPECT_TRUE(FaceHasGlyphs(L"Courier New", L"Size: 0.05 MB"));
  EXPECT_TRUE(FaceHasGlyphs(WindowFontFace(), L"Size: 0.05 MB"));
  EXPECT_FALSE(FaceHasGlyphs(WindowFontFace(), L""));
}

}  // namespace
}  // namespace qm
