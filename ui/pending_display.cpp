/*
 * Keeps the latest label texts, setting pending_ only on a real change; 透明标签1 goes to size_, any
 * other control to percent_.
 */
#include "ui/pending_display.h"

namespace qm {

bool PendingDisplay::Holds(Control control) {
  return control == Control::透明标签1 || control == Control::透明标签2;
}

bool PendingDisplay::SetText(Control control, const Text& text) {
  Text& kept = control == Control::透明标签1 ? size_ : percent_;
  if (text == kept) return false;
  kept = text;
  pending_ = true;
  return true;
}

}  // namespace qm
