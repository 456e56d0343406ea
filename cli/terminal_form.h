// The window as a terminal shows it. The routines write their controls and
// message boxes through Form; this view turns them into UTF-8 lines on one
// stream (standard error): a message box becomes a line, and the size and
// percent labels, with speed and time left added, become a progress line that
// is redrawn in place with a bar on a terminal, or written as a plain line
// every second otherwise.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/form.h"

namespace qm {

// How a TerminalForm writes.
struct TerminalStyle {
  // Errors only: no progress, no heading unless an error follows it, and no
  // completion messages (those with the caption "更新完毕").
  bool quiet = false;
  // Progress goes out as report lines for the run that started this one
  // (ReportLine), not for people.
  bool reportProgress = false;
};

// The speed of a transfer from samples of (milliseconds, bytes) since its
// start: over the last few seconds, so that it follows a change.
class SpeedMeter {
 public:
  void Reset() { samples_.clear(); }
  void Add(std::int64_t ms, std::int64_t bytes);
  // Once there is a second to go by (a first piece says little).
  std::optional<double> BytesPerSecond() const;

 private:
  struct Sample {
    std::int64_t ms;
    std::int64_t bytes;
  };
  std::deque<Sample> samples_;
  Sample last_{0, 0};
};

class TerminalForm : public Form {
 public:
  // `terminal`: `out` is a terminal, on which a line can be redrawn in place.
  TerminalForm(std::ostream& out, bool terminal, TerminalStyle style = {});
  ~TerminalForm() override;
  TerminalForm(const TerminalForm&) = delete;
  TerminalForm& operator=(const TerminalForm&) = delete;

  void SetText(Control control, const Text& text) override;
  Text GetText(Control control) override;
  void SetEnabled(Control control, bool enabled) override;
  using Form::ShowMessage;
  // The message as one line (the caption is left out); a progress line being
  // drawn is finished first.
  void ShowMessage(const Text& message, const Text& caption) override;

  // The progress observer of a download, after the labels were written for
  // the same moment: the length (0: not announced), the bytes received, the
  // time since the start and the bytes this run brought (the speed).
  void Progress(std::int64_t totalLength, std::int64_t received, std::int64_t elapsedMs,
                std::int64_t receivedSinceStart);
  // Ends the progress line of the download under way, showing its last state.
  void FinishProgress();

  // A line that tells which piece of work the lines after it belong to
  // ("[2/5] SHARE_URL"): written now, or, when quiet, before the first error.
  void SetHeading(const std::string& utf8);
  // A line of the front end's own (UTF-8), a progress line being drawn
  // finished first.
  void Note(const std::string& utf8);

  // Message boxes shown so far.
  int MessagesShown() const { return messages_; }

 protected:
  // The bar is drawn from the counts in Progress, not from its position.
  void ShowPosition(Control control, std::int32_t stored, std::int32_t written) override;

 private:
  // `finished`: the whole body is in, or no more is coming.
  void Draw(bool finished);
  // Ends a progress line being drawn and writes the heading if it waits.
  void BeginLine();

  std::ostream& out_;
  bool terminal_;
  TerminalStyle style_;
  std::string heading_;  // waiting to be written
  std::map<Control, Text> texts_;
  int messages_ = 0;

  // The download under way.
  bool active_ = false;  // pieces arrived since the last FinishProgress
  bool drawn_ = false;   // the last piece's state is on the screen
  std::int64_t total_ = 0;
  std::int64_t received_ = 0;
  std::int64_t sinceStart_ = 0;
  std::int64_t elapsedMs_ = 0;
  std::int64_t lastDrawMs_ = 0;
  SpeedMeter speed_;
};

// The progress line: the size label, the percent label and a bar of
// `barWidth` columns between brackets (when the length is known; no bar for
// 0), the speed (when known), and the time left (when it can be told). UTF-8.
// "Size：1.5 MB  进度：50% [=========>          ]  1.20 MB/s  0:01 left"
std::string ProgressLine(const Text& sizeLabel, const Text& percentLabel, std::int64_t totalLength,
                         std::int64_t received, std::optional<double> bytesPerSecond, int barWidth = 0);

// "[=====>    ]": `fraction` (0 to 1) of `width` columns filled.
std::string ProgressBar(double fraction, int width);

// The width of the bar on a terminal.
inline constexpr int kBarWidth = 20;

// A progress report for the run that started this one: a line that no
// message can be mistaken for (it starts with a control character that
// messages never hold), and the reading of one.
std::string ReportLine(std::int64_t totalLength, std::int64_t received, std::int64_t elapsedMs,
                       std::int64_t receivedSinceStart);
struct ProgressReport {
  std::int64_t totalLength = 0;
  std::int64_t received = 0;
  std::int64_t elapsedMs = 0;
  std::int64_t receivedSinceStart = 0;
};
// nullopt when `line` (without its line end) is no report line.
std::optional<ProgressReport> ReadReportLine(std::string_view line);

// "512 B/s", "12.5 KB/s", "3.40 MB/s" (binary units, as the size label's MB).
std::string FormatSpeed(double bytesPerSecond);
// "0:07", "12:34", "1:02:03"; seconds are rounded up, so that "0:00" means done.
std::string FormatTimeLeft(double seconds);

}  // namespace qm
