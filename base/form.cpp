/*
 * Gives each Control its form name and keeps the stored position of 进度条1 for the derived window,
 * which draws it through ShowPosition.
 */
#include "base/form.h"

#include <algorithm>

namespace qm {

std::string_view ControlName(Control control) {
  switch (control) {
    case Control::标签1:
      return "标签1";
    case Control::编辑框1:
      return "编辑框1";
    case Control::按钮1:
      return "按钮1";
    case Control::编辑框2:
      return "编辑框2";
    case Control::按钮2:
      return "按钮2";
    case Control::进度条1:
      return "进度条1";
    case Control::按钮3:
      return "按钮3";
    case Control::透明标签1:
      return "透明标签1";
    case Control::透明标签2:
      return "透明标签2";
    case Control::时钟1:
      return "时钟1";
    case Control::ZIP压缩1:
      return "ZIP压缩1";
  }
  // This is reached only for a value outside the enumerators, and gives an empty name.
  return {};
}

void Form::SetPosition(Control control, std::int32_t position) {
  // Only 进度条1 keeps a value, clamped before ShowPosition runs. Writing 40000 stores and passes
  // 32767 as stored, while written stays 40000; other controls get 0.
  if (control == Control::进度条1) storedPosition_ = std::clamp(position, 0, kMaxStoredPosition);
  ShowPosition(control, GetPosition(control), position);
}

std::int32_t Form::GetPosition(Control control) const {
  return control == Control::进度条1 ? storedPosition_ : 0;
}

void Form::ShowMessage(const Text& message) {
  static const Text kDefaultCaption = "\xD0\xC5\xCF\xA2\xA3\xBA";  // 信息：
  ShowMessage(message, kDefaultCaption);
}

}  // namespace qm
