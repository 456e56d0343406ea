// The font of the window's controls: one that holds the window's Chinese
// texts. The system's message font of an English Windows reaches Chinese
// only through font linking, and under Wine often not at all: the face is
// chosen by the glyphs it really has.
#pragma once

// clang-format off
#include <windows.h>
// clang-format on

#include <string>

namespace qm {

// The face: the first of the usual Chinese interface faces (Microsoft YaHei
// UI, then older and free ones) that the system has with every character of
// the window's texts; else any face of the GB 2312 character set that has
// them; else the system's message font. Chosen once per process.
const std::wstring& WindowFontFace();

// True when `face`, as the font mapper gives it, has a glyph for every
// character of `text`.
bool FaceHasGlyphs(const std::wstring& face, const std::wstring& text);

// The window's font at `dpi`, 9 points high; the caller deletes it.
HFONT CreateWindowFont(UINT dpi);

}  // namespace qm
