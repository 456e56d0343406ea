// What a download writes to the size and percent labels and the bar, kept
// until the window shows it. A download writes them after every kilobyte,
// mostly with what they show already; while it runs, the window shows the
// latest at its pump instead of at every write (WindowController).
// (Its names of controls stay in the .cpp: moc reads this header through the
// Qt window's and cannot parse them.)
#pragma once

#include <cstdint>

#include "base/form.h"
#include "base/text.h"

namespace qm {

class PendingDisplay {
 public:
  // The controls whose texts are kept here: 透明标签1 and 透明标签2.
  static bool Holds(Control control);

  // Keeps the text of a label it holds; true when that changed it.
  bool SetText(Control control, const Text& text);
  // Keeps the bar's stored position; true when that changed it.
  bool SetPosition(std::int32_t stored) {
    if (stored == position_) return false;
    position_ = stored;
    pending_ = true;
    return true;
  }

  // True when something changed since the last call: the window shows it now.
  bool TakeChanges() {
    const bool changed = pending_;
    pending_ = false;
    return changed;
  }
  const Text& Size() const { return size_; }
  const Text& Percent() const { return percent_; }
  std::int32_t Position() const { return position_; }

 private:
  Text size_;
  Text percent_;
  std::int32_t position_ = 0;
  bool pending_ = false;
};

}  // namespace qm
