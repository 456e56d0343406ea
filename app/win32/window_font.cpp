/*
 * Chooses, once per process, a face that has glyphs for every Chinese character the window shows,
 * and builds the window's font from it. ChooseFace tries a fixed list of faces, then the TrueType
 * faces the system lists for GB 2312, then the system's message font, and tests each candidate
 * with FaceHasGlyphs. WindowFontFace keeps the answer in a function-local static, and
 * CreateWindowFont scales that face by dpi.
 */
#include "app/win32/window_font.h"

#include <memory>
#include <type_traits>
#include <vector>

namespace qm {
namespace {

// Every character the window itself shows in Chinese.
constexpr const wchar_t* kWindowTexts = L"网盘地址：解析链接下载退出进度";

// These deleters let every early return in FaceHasGlyphs and ChineseFaces release the memory DC
// and the font.
struct DcDeleter {
  void operator()(HDC dc) const { DeleteDC(dc); }
};
struct FontDeleter {
  void operator()(HFONT font) const { DeleteObject(font); }
};
using ScreenDc = std::unique_ptr<std::remove_pointer_t<HDC>, DcDeleter>;
using OwnedFont = std::unique_ptr<std::remove_pointer_t<HFONT>, FontDeleter>;

// A negative height asks for the character height in pixels. The face name is cut to LF_FACESIZE -
// 1 characters, and the zeroed struct keeps it terminated.
LOGFONTW FontOf(const std::wstring& face, int height) {
  LOGFONTW font{};
  font.lfHeight = height;
  font.lfWeight = FW_NORMAL;
  font.lfCharSet = DEFAULT_CHARSET;
  font.lfOutPrecision = OUT_TT_PRECIS;
  font.lfQuality = CLEARTYPE_QUALITY;
  font.lfPitchAndFamily = DEFAULT_PITCH | FF_SWISS;
  face.copy(font.lfFaceName, LF_FACESIZE - 1);
  return font;
}

int CALLBACK CollectFace(const LOGFONTW* font, const TEXTMETRICW*, DWORD type, LPARAM faces) {
  // Faces named with "@" are the same fonts turned for vertical writing.
  if ((type & TRUETYPE_FONTTYPE) != 0 && font->lfFaceName[0] != L'@') {
    reinterpret_cast<std::vector<std::wstring>*>(faces)->push_back(font->lfFaceName);
  }
  return 1;
}

std::vector<std::wstring> ChineseFaces() {
  std::vector<std::wstring> faces;
  const ScreenDc dc(CreateCompatibleDC(nullptr));
  if (!dc) return faces;
  LOGFONTW wanted{};
  wanted.lfCharSet = GB2312_CHARSET;
  EnumFontFamiliesExW(dc.get(), &wanted, CollectFace, reinterpret_cast<LPARAM>(&faces), 0);
  return faces;
}

std::wstring MessageFontFace() {
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  if (!SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) return L"MS Shell Dlg 2";
  return metrics.lfMessageFont.lfFaceName;
}

std::wstring ChooseFace() {
  for (const wchar_t* face : {L"Microsoft YaHei UI", L"Microsoft YaHei", L"SimSun", L"WenQuanYi Micro Hei",
                              L"Noto Sans CJK SC", L"Source Han Sans SC", L"Droid Sans Fallback"}) {
    if (FaceHasGlyphs(face, kWindowTexts)) return face;
  }
  for (const std::wstring& face : ChineseFaces()) {
    if (FaceHasGlyphs(face, kWindowTexts)) return face;
  }
  return MessageFontFace();
}

}  // namespace

bool FaceHasGlyphs(const std::wstring& face, const std::wstring& text) {
  const ScreenDc dc(CreateCompatibleDC(nullptr));
  if (!dc || text.empty()) return false;
  const LOGFONTW logFont = FontOf(face, -12);
  const OwnedFont font(CreateFontIndirectW(&logFont));
  if (!font) return false;
  const HGDIOBJ previous = SelectObject(dc.get(), font.get());
  std::vector<WORD> glyphs(text.size());
  const DWORD found = GetGlyphIndicesW(dc.get(), text.c_str(), static_cast<int>(text.size()), glyphs.data(),
                                       GGI_MARK_NONEXISTING_GLYPHS);
  SelectObject(dc.get(), previous);
  if (found == GDI_ERROR) return false;
  for (WORD glyph : glyphs) {
    // With GGI_MARK_NONEXISTING_GLYPHS, a character the selected font lacks comes back as 0xFFFF,
    // so a single missing character rejects the face.
    if (glyph == 0xFFFF) return false;
  }
  return true;
}

const std::wstring& WindowFontFace() {
  static const std::wstring face = ChooseFace();
  return face;
}

HFONT CreateWindowFont(UINT dpi) {
  // MulDiv(9, dpi, 72) turns 9 points into pixels, rounded. At 96 dpi that is 12, the same -12
  // that FaceHasGlyphs tests with; at 144 dpi it is 18.
  const LOGFONTW font = FontOf(WindowFontFace(), -MulDiv(9, static_cast<int>(dpi), 72));
  return CreateFontIndirectW(&font);
}

}  // namespace qm
