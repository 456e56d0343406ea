// The progress display: the bar 进度条1 and the percent label 透明标签2.
#pragma once

#include <cstdint>

#include "base/form.h"
#include "base/text.h"

namespace qm {

// Sets the bar to received × 10000 ÷ totalLength (hundredths of a percent;
// 0 when no length was announced), reads the position back as the bar stored
// it, and shows it in the label as "进度：" + percent + "%". The last two
// arguments are not shown.
void ShowProgress(Form& form, std::int32_t totalLength, std::int32_t received, std::int32_t elapsedMs,
                  std::int32_t receivedSinceStart);

// The counts of a download of any length as the four-integer progress
// callback takes them: as they are below 2 GiB; beyond, both divided by the
// same power of two, so that their quotient, and so the bar and the percent,
// stay right for any length a file system holds.
struct CallbackCounts {
  std::int32_t total = 0;
  std::int32_t done = 0;
};
CallbackCounts ScaleForCallback(std::int64_t total, std::int64_t done);

// The size label's text: "Size：" + megabytes (through a 32-bit float, 2
// decimals) + " MB". The number changes every ~10 KB, so the text is remade
// only when it changes.
class SizeLabel {
 public:
  const Text& For(std::int64_t bytes);

 private:
  double shown_ = 0;
  Text text_;
};

// `hundredths` ÷ 100 as "%.13g" writes it (5023 → "50.23", 50 → "0.5"),
// made without going through a double and printf, which the percent label
// would otherwise pay for after every piece.
Text FormatHundredths(std::int64_t hundredths);

}  // namespace qm
