// The visible controls of the stored form, in its order, with their places
// (400 x 241 at 96 dpi) and first texts: one table, so that both windows
// look the same. The size and percent labels sit in a row under the bar:
// at their stored x beyond 400 they would lie outside the window.
#pragma once

#include <array>

#include "base/form.h"
#include "ui/help_page.h"

namespace qm {

struct StoredControl {
  Control control;
  int left, top, width, height;
  const char* text;  // UTF-8
};

// The client area the controls are placed in, and where the window opens.
inline constexpr int kStoredWidth = 400;
inline constexpr int kStoredHeight = 241;
inline constexpr int kStoredLeft = 50;
inline constexpr int kStoredTop = 50;

// clang-format off
inline constexpr std::array<StoredControl, 9> kStoredControls{{
    {Control::标签1,     6,   12,  55,  24,  "网盘地址："},
    {Control::编辑框1,   64,  8,   240, 32,  ""},
    {Control::按钮1,     312, 8,   80,  32,  "解析链接"},
    {Control::编辑框2,   3,   43,  300, 133, kHelpPageName},
    {Control::按钮2,     312, 43,  80,  133, "下载"},
    {Control::进度条1,   3,   184, 296, 24,  ""},
    {Control::按钮3,     312, 184, 80,  24,  "退出"},
    {Control::透明标签1, 3,   213, 146, 24,  ""},
    {Control::透明标签2, 153, 213, 146, 24,  ""},
}};
// clang-format on

// The entry of `control`; null for one the form does not show (the timer).
constexpr const StoredControl* StoredControlOf(Control control) {
  for (const StoredControl& stored : kStoredControls) {
    if (stored.control == control) return &stored;
  }
  return nullptr;
}

}  // namespace qm
