/*
 * Renders the form's controls and message boxes as UTF-8 lines on one stream. Progress feeds each
 * piece into a SpeedMeter and calls Draw when a redraw is due. FinishProgress closes the line and
 * draws the last state if it was skipped; ShowMessage, Note, BeginLine and the destructor all call
 * it. A heading set by SetHeading waits until BeginLine writes it ahead of the next line. The free
 * functions build the human progress line, and the report line that is written for, and read back
 * by, the run that started this one.
 */
#include "cli/terminal_form.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>

#include "base/busy.h"
#include "platform/codepage/codepage.h"

namespace qm {
namespace {

// A terminal is redrawn often enough to look live; a log gets a line a second.
constexpr std::int64_t kTerminalIntervalMs = 100;
constexpr std::int64_t kPlainIntervalMs = 1000;
// The speed is taken over the last few seconds, so that it follows a change.
constexpr std::int64_t kSampleSpacingMs = 200;
// Kept samples are at least 200 ms apart and reach back at most 5 s; a rate needs a span of at
// least 1 s.
constexpr std::int64_t kSpeedWindowMs = 5000;
constexpr std::int64_t kShortestWindowMs = 1000;

}  // namespace

void SpeedMeter::Add(std::int64_t ms, std::int64_t bytes) {
  // A piece closer than the spacing to the last kept sample is not stored, but it still becomes
  // last_, so the newest point is always the one measured to.
  if (samples_.empty() || ms - samples_.back().ms >= kSampleSpacingMs) samples_.push_back({ms, bytes});
  while (samples_.size() > 1 && ms - samples_.front().ms > kSpeedWindowMs) samples_.pop_front();
  last_ = {ms, bytes};
}

std::optional<double> SpeedMeter::BytesPerSecond() const {
  if (samples_.empty()) return std::nullopt;
  const Sample& oldest = samples_.front();
  // Example: oldest kept (1200 ms, 100000 bytes) and last (6000 ms, 580000 bytes) give 480000 *
  // 1000 / 4800 = 100000 B/s.
  if (last_.ms - oldest.ms >= kShortestWindowMs) {
    return static_cast<double>(last_.bytes - oldest.bytes) * 1000.0 /
           static_cast<double>(last_.ms - oldest.ms);
  }
  // Until the window spans a second, the average since the start stands in, once a second has
  // passed at all.
  if (last_.ms >= kShortestWindowMs) {
    return static_cast<double>(last_.bytes) * 1000.0 / static_cast<double>(last_.ms);
  }
  return std::nullopt;
}

TerminalForm::TerminalForm(std::ostream& out, bool terminal, TerminalStyle style)
    : out_(out), terminal_(terminal), style_(style) {}

TerminalForm::~TerminalForm() { FinishProgress(); }

void TerminalForm::SetText(Control control, const Text& text) { texts_[control] = text; }

// A control that was never set reads as an empty text.
Text TerminalForm::GetText(Control control) {
  const auto it = texts_.find(control);
  return it == texts_.end() ? Text() : it->second;
}

void TerminalForm::SetEnabled(Control, bool) {}

void TerminalForm::ShowPosition(Control, std::int32_t, std::int32_t) {}

void TerminalForm::ShowMessage(const Text& message, const Text& caption) {
  static const Text kDoneCaption = Cp936("更新完毕");
  FinishProgress();
  // Counted before the checks below, so suppressed messages are counted too.
  ++messages_;
  // After Ctrl-C the failures that follow are the stop's, not news.
  if (StopRequested()) return;
  // Quiet hides only completion messages; an error still gets its waiting heading written first.
  if (style_.quiet && caption == kDoneCaption) return;
  BeginLine();
  out_ << Cp936ToUtf8(message) << '\n';
  out_.flush();
}

void TerminalForm::SetHeading(const std::string& utf8) {
  heading_ = utf8;
  // When quiet, the heading waits in heading_ until a message or note calls BeginLine; a newer
  // heading replaces one still waiting.
  if (!style_.quiet) BeginLine();
}

void TerminalForm::Note(const std::string& utf8) {
  BeginLine();
  out_ << utf8 << '\n';
  out_.flush();
}

void TerminalForm::BeginLine() {
  FinishProgress();
  if (heading_.empty()) return;
  out_ << heading_ << '\n';
  out_.flush();
  heading_.clear();
}

void TerminalForm::Progress(std::int64_t totalLength, std::int64_t received, std::int64_t elapsedMs,
                            std::int64_t receivedSinceStart) {
  if (style_.quiet) return;
  const bool first = !active_;
  // The first piece after FinishProgress starts a new download: the waiting heading goes out (not
  // in report mode), and the meter and draw clock restart.
  if (first) {
    if (!style_.reportProgress) BeginLine();
    active_ = true;
    speed_.Reset();
    lastDrawMs_ = 0;
  }
  total_ = std::max<std::int64_t>(totalLength, 0);
  received_ = std::max<std::int64_t>(received, 0);
  sinceStart_ = std::max<std::int64_t>(receivedSinceStart, 0);
  // At least 1 ms, so the average in Draw never divides by zero.
  elapsedMs_ = std::max<std::int64_t>(elapsedMs, 1);
  drawn_ = false;
  speed_.Add(elapsedMs_, sinceStart_);

  // On a terminal or in report mode, the first piece draws at once and later ones every 100 ms. A
  // plain stream draws only after 1000 ms since the last draw, so a shorter download is drawn only
  // by FinishProgress.
  const bool due = terminal_ || style_.reportProgress
                       ? first || elapsedMs_ - lastDrawMs_ >= kTerminalIntervalMs
                       : elapsedMs_ - lastDrawMs_ >= kPlainIntervalMs;
  if (due) Draw(/*finished=*/total_ > 0 && received_ >= total_);
}

void TerminalForm::FinishProgress() {
  if (!active_) return;
  // A skipped last state is drawn as finished, so the average speed shows.
  if (!drawn_) Draw(/*finished=*/true);
  // Only a line redrawn in place still lacks its line end; plain and report lines end with one
  // each.
  if (terminal_ && !style_.reportProgress) out_ << '\n';
  out_.flush();
  active_ = false;
  drawn_ = false;
}

void TerminalForm::Draw(bool finished) {
  drawn_ = true;
  lastDrawMs_ = elapsedMs_;
  if (style_.reportProgress) {
    out_ << ReportLine(total_, received_, elapsedMs_, sinceStart_) << '\n';
    out_.flush();
    return;
  }
  // While the download runs, the speed of the last seconds; once it ended,
  // the average.
  const std::optional<double> speed =
      finished
          ? std::optional<double>(static_cast<double>(sinceStart_) * 1000.0 / static_cast<double>(elapsedMs_))
          : speed_.BytesPerSecond();
  // The labels are what SetText last stored for the size and percent controls; off a terminal the
  // width 0 leaves the bar out.
  const std::string line = ProgressLine(GetText(Control::透明标签1), GetText(Control::透明标签2), total_,
                                        received_, speed, terminal_ ? kBarWidth : 0);
  if (terminal_) {
    // Back to the start of the line, and clear what a longer line left.
    out_ << '\r' << line << "\x1b[K";
  } else {
    out_ << line << '\n';
  }
  out_.flush();
}

std::string ProgressLine(const Text& sizeLabel, const Text& percentLabel, std::int64_t totalLength,
                         std::int64_t received, std::optional<double> bytesPerSecond, int barWidth) {
  std::string line = Cp936ToUtf8(sizeLabel);
  // Without an announced length the percent label reads 0 and nothing is left to tell.
  if (totalLength > 0) {
    line += "  " + Cp936ToUtf8(percentLabel);
    if (barWidth > 0) {
      line += " " + ProgressBar(static_cast<double>(received) / static_cast<double>(totalLength), barWidth);
    }
  }
  if (!bytesPerSecond) return line;
  line += "  " + FormatSpeed(*bytesPerSecond);
  // Example: total 3000000, received 1800000 at 1200000 B/s gives 1.0 s, shown as "0:01 left"; a
  // completed body shows 0, "0:00", even at zero speed.
  if (totalLength > 0 && received <= totalLength && (*bytesPerSecond > 0 || received == totalLength)) {
    const double left =
        received == totalLength ? 0.0 : static_cast<double>(totalLength - received) / *bytesPerSecond;
    line += "  " + FormatTimeLeft(left) + " left";
  }
  return line;
}

std::string FormatSpeed(double bytesPerSecond) {
  char text[48];
  // NaN fails the >= 0 test, so it prints like a negative rate, as "0 B/s"; 1536 gives "1.5 KB/s".
  if (!(bytesPerSecond >= 0) || bytesPerSecond < 1024.0) {
    std::snprintf(text, sizeof text, "%.0f B/s", bytesPerSecond >= 0 ? bytesPerSecond : 0.0);
  } else if (bytesPerSecond < 1048576.0) {
    std::snprintf(text, sizeof text, "%.1f KB/s", bytesPerSecond / 1024.0);
  } else {
    // The cap keeps the printed figure well inside the buffer.
    std::snprintf(text, sizeof text, "%.2f MB/s", std::min(bytesPerSecond, 1e18) / 1048576.0);
  }
  return text;
}

std::string FormatTimeLeft(double seconds) {
  // Beyond a thousand hours the figure says nothing.
  if (!(seconds >= 0) || seconds > 3.6e6) return "--:--";
  // Example: 3723.2 s rounds up to 3724, which gives 1 hour, 62 % 60 = 2 minutes and 4 seconds,
  // shown as "1:02:04".
  const auto whole = static_cast<std::int64_t>(std::ceil(seconds));
  const std::int64_t hours = whole / 3600;
  const std::int64_t minutes = whole / 60 % 60;
  const std::int64_t secs = whole % 60;
  char text[48];
  if (hours > 0) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(hours),
                  static_cast<long long>(minutes), static_cast<long long>(secs));
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(minutes),
                  static_cast<long long>(secs));
  }
  return text;
}

std::string ProgressBar(double fraction, int width) {
  const auto columns = static_cast<std::size_t>(std::max(width, 1));
  // The fraction is clamped to 0..1, and NaN fails the > 0 test, so it draws empty.
  const double part = fraction > 0 ? std::min(fraction, 1.0) : 0.0;
  const auto filled = static_cast<std::size_t>(part * static_cast<double>(columns));
  std::string inside(columns, ' ');
  std::fill_n(inside.begin(), filled, '=');
  // Example: width 20 and fraction 0.5 fill 10 columns, the 10th turned into '>'; a full bar has
  // no '>'.
  if (filled > 0 && filled < columns) inside[filled - 1] = '>';
  return "[" + inside + "]";
}

namespace {
constexpr std::string_view kReportMark = "\x1eprogress ";
}  // namespace

std::string ReportLine(std::int64_t totalLength, std::int64_t received, std::int64_t elapsedMs,
                       std::int64_t receivedSinceStart) {
  return std::string(kReportMark) + std::to_string(totalLength) + " " + std::to_string(received) + " " +
         std::to_string(elapsedMs) + " " + std::to_string(receivedSinceStart);
}

std::optional<ProgressReport> ReadReportLine(std::string_view line) {
  if (!line.starts_with(kReportMark)) return std::nullopt;
  line.remove_prefix(kReportMark.size());
  std::int64_t numbers[4] = {};
  // Each field is a non-negative decimal number with no sign or leading space, followed by at most
  // one space; a missing field fails in from_chars.
  for (std::int64_t& number : numbers) {
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), number);
    if (error != std::errc() || number < 0) return std::nullopt;
    line.remove_prefix(static_cast<std::size_t>(end - line.data()));
    if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  }
  // Anything after the fourth number means the line is no report line.
  if (!line.empty()) return std::nullopt;
  return ProgressReport{numbers[0], numbers[1], numbers[2], numbers[3]};
}

}  // namespace qm
