/*
 * Runs a list of links either one after another in this process, or as child runs side by side
 * when there is more than one job. Each link's exit status goes into a summary and an overall
 * status. ReadLinks turns a file or standard input into links, and RunLinks picks the mode.
 * SideBySide reads its children's output, separates progress reports from messages and draws one
 * combined status line.
 */
#include "cli/batch.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>

#include "base/ascii.h"
#include "base/busy.h"
#include "platform/os/child_run.h"

namespace qm {
namespace {

using Clock = std::chrono::steady_clock;

// A list of links is a few kilobytes; a file far beyond that is a mistake
// (-i /dev/zero), not a list.
constexpr std::size_t kMostInput = std::size_t{16} << 20;

// How long runs of their own get to clean up after a stop before they are ended.
constexpr auto kStopGrace = std::chrono::seconds(15);

// A terminal is redrawn often enough to look live; a log gets a line a second.
constexpr auto kTerminalInterval = std::chrono::milliseconds(100);
constexpr auto kPlainInterval = std::chrono::milliseconds(1000);

std::string Heading(std::size_t index, std::size_t count, const std::string& link) {
  return "[" + std::to_string(index + 1) + "/" + std::to_string(count) + "] " + Printable(link);
}

std::string Megabytes(std::int64_t bytes) {
  char text[48];
  // 1048576 is 2^20, so 13107200 bytes shows as "12.50 MB".
  std::snprintf(text, sizeof text, "%.2f MB", static_cast<double>(bytes) / 1048576.0);
  return text;
}

// What became of each link, for the summary and the exit status.
struct Tally {
  explicit Tally(std::size_t count) : statuses(count) {}
  std::vector<std::optional<int>> statuses;  // nullopt: not started

  int ExitStatus() const {
    int status = kExitDone;
    // The largest status wins, and links never started count as kExitDone here. A requested stop
    // raises the result to at least kExitInterrupted.
    for (const auto& s : statuses) status = std::max(status, s.value_or(kExitDone));
    return StopRequested() ? std::max(status, kExitInterrupted) : status;
  }

  // "quillmere-cli: 5 links: 3 done, 2 failed ([2/5] [4/5])", or nothing
  // when quiet and every link ended well.
  void Summarize(bool quiet) const {
    const std::size_t count = statuses.size();
    std::size_t done = 0;
    std::size_t interrupted = 0;
    std::size_t notStarted = 0;
    std::vector<std::size_t> failed;
    for (std::size_t i = 0; i < count; ++i) {
      if (!statuses[i]) {
        ++notStarted;
      } else if (*statuses[i] == kExitDone) {
        ++done;
      } else if (*statuses[i] == kExitInterrupted) {
        ++interrupted;
      } else {
        failed.push_back(i);
      }
    }
    // When quiet, the line is skipped only if every link is done; interrupted or not-started links
    // still print it.
    if (quiet && done == count) return;
    std::string line =
        std::string(kProgram) + ": " + std::to_string(count) + " links: " + std::to_string(done) + " done";
    if (!failed.empty()) {
      line += ", " + std::to_string(failed.size()) + " failed (";
      for (const std::size_t i : failed) {
        line +=
            (i == failed.front() ? "[" : " [") + std::to_string(i + 1) + "/" + std::to_string(count) + "]";
      }
      line += ")";
    }
    if (interrupted > 0) line += ", " + std::to_string(interrupted) + " interrupted";
    if (notStarted > 0) line += ", " + std::to_string(notStarted) + " not started";
    std::cerr << line << "\n";
    std::cerr.flush();
  }
};

void SayInterrupted() {
  std::cout.flush();
  std::cerr << kProgram << ": interrupted\n";
}

int OneAfterAnother(const std::vector<std::string>& links, const BatchSettings& settings,
                    const std::function<int(const std::string& link, TerminalForm& form)>& runOne) {
  Tally tally(links.size());
  // The stop check comes before each link, so links after a stop keep nullopt and are counted as
  // not started.
  for (std::size_t i = 0; i < links.size() && !StopRequested(); ++i) {
    TerminalForm form(std::cerr, settings.terminal,
                      TerminalStyle{.quiet = settings.quiet, .reportProgress = settings.reportProgress});
    if (links.size() > 1) form.SetHeading(Heading(i, links.size(), links[i]));
    int status = runOne(links[i], form);
    form.FinishProgress();
    std::cout.flush();
    // A link that returned while a stop was requested counts as interrupted, whatever it returned.
    if (StopRequested()) status = kExitInterrupted;
    tally.statuses[i] = status;
  }
  if (StopRequested()) SayInterrupted();
  if (links.size() > 1) tally.Summarize(settings.quiet);
  return tally.ExitStatus();
}

// One link in a run of its own.
struct SideRun {
  std::size_t index = 0;
  std::unique_ptr<ChildRun> run;
  std::string out;
  std::string err;          // not yet split into lines
  std::string lines;        // its messages, for its block
  ProgressReport progress;  // the last report
};

class SideBySide {
 public:
  SideBySide(const std::vector<std::string>& links, const BatchSettings& settings)
      : links_(links),
        settings_(settings),
        tally_(links.size()),
        started_(Clock::now()),
        lastDraw_(started_) {
    finished_.assign(links.size(), ProgressReport{});
  }

  int Run() {
    std::optional<Clock::time_point> stopDeadline;
    StartMore();
    // The loop keeps going while links remain to start and no stop was asked, or while any run is
    // still alive, so a stop waits for the running ones to end.
    while ((next_ < links_.size() && !StopRequested()) || !running_.empty()) {
      if (StopRequested() && !stopDeadline) {
        // The first pass that sees the stop asks every run to stop once and sets a deadline of
        // kStopGrace. After the deadline, Kill is issued on every later pass until the runs end.
        stopDeadline = Clock::now() + kStopGrace;
        for (SideRun& r : running_) r.run->Stop();
      }
      if (stopDeadline && Clock::now() > *stopDeadline) {
        for (SideRun& r : running_) r.run->Kill();
      }
      std::vector<ChildRun*> runs;
      for (SideRun& r : running_) runs.push_back(r.run.get());
      WaitForChildRuns(runs, std::chrono::duration_cast<std::chrono::milliseconds>(kTerminalInterval));
      // Output is read from every run before exit statuses are checked, and Finish reads once more
      // so that nothing written just before exit is lost.
      for (SideRun& r : running_) Collect(r);
      bool anyFinished = false;
      for (auto it = running_.begin(); it != running_.end();) {
        const std::optional<int> status = it->run->ExitStatus();
        if (!status) {
          ++it;
          continue;
        }
        Finish(*it, *status);
        it = running_.erase(it);
        anyFinished = true;
      }
      StartMore();
      DrawStatus(/*afterBlock=*/anyFinished);
    }
    ClearStatus();
    if (StopRequested()) SayInterrupted();
    tally_.Summarize(settings_.quiet);
    return tally_.ExitStatus();
  }

 private:
  void StartMore() {
    // Starts links until jobs runs are alive or the list ends; nothing new starts once a stop is
    // asked.
    while (!StopRequested() && running_.size() < static_cast<std::size_t>(settings_.jobs) &&
           next_ < links_.size()) {
      Start(next_++);
    }
  }

  void Start(std::size_t index) {
    std::vector<std::string> args = {"get"};
    args.insert(args.end(), settings_.perLinkArgs.begin(), settings_.perLinkArgs.end());
    // The "--" ends the options, so a link starting with '-' is still taken as a link.
    args.push_back("--");
    args.push_back(links_[index]);
    SideRun side;
    side.index = index;
    side.run = std::make_unique<ChildRun>(
        args, std::vector<std::pair<std::string, std::string>>{{kReportEnvironment, "1"}});
    // A link whose run cannot start is recorded as failed at once and never enters running_.
    if (!side.run->Started()) {
      ClearStatus();
      std::cerr << Heading(index, links_.size(), links_[index]) << "\n"
                << kProgram << ": cannot start a run for this link\n";
      tally_.statuses[index] = kExitFailed;
      return;
    }
    running_.push_back(std::move(side));
  }

  // Splits what arrived into report lines, kept as the progress, and the
  // rest, kept for the link's block.
  void Collect(SideRun& r) {
    r.run->Read(r.out, r.err);
    std::size_t start = 0;
    // Only complete lines are handled: start ends just after the last newline, and the erase below
    // keeps a partial line for the next read.
    for (std::size_t end; (end = r.err.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string_view line(r.err.data() + start, end - start);
      if (const std::optional<ProgressReport> report = ReadReportLine(line)) {
        r.progress = *report;
      } else {
        r.lines.append(line);
        r.lines += '\n';
      }
    }
    r.err.erase(0, start);
  }

  void Finish(SideRun& r, int status) {
    Collect(r);
    // A final line without its newline is kept as a message, even if it has the form of a report.
    if (!r.err.empty()) r.lines += r.err + "\n";  // a last line without its end
    // The last progress is kept so that the status line still counts this link's bytes after it
    // has left running_.
    finished_[r.index] = r.progress;
    tally_.statuses[r.index] = status;
    ClearStatus();
    // When quiet, a block is printed only if the link wrote messages. Its standard output is
    // passed on either way, after the block.
    if (!settings_.quiet || !r.lines.empty()) {
      std::cerr << Heading(r.index, links_.size(), links_[r.index]) << "\n" << r.lines;
      std::cerr.flush();
    }
    std::cout << r.out;
    std::cout.flush();
  }

  // "[=====>    ] 2/5 finished, 3 running  12.50 MB  3.40 MB/s": redrawn in
  // place on a terminal (at once after a block, which wiped it), a line a
  // second on a log.
  void DrawStatus(bool afterBlock) {
    if (settings_.quiet || running_.empty()) return;
    const Clock::time_point now = Clock::now();
    const auto interval = settings_.terminal ? kTerminalInterval : kPlainInterval;
    // On a terminal, a redraw right after a block is forced, because ClearStatus wiped the line;
    // otherwise there is at most one redraw per interval.
    if (now - lastDraw_ < interval && !(afterBlock && settings_.terminal)) return;
    lastDraw_ = now;
    double parts = 0;
    std::int64_t bytes = 0;
    std::int64_t sinceStart = 0;
    std::size_t finished = 0;
    // A finished link counts as one whole part. A running one counts its received fraction capped
    // at 1, or nothing while its total length is 0 or less.
    for (std::size_t i = 0; i < links_.size(); ++i) {
      if (!tally_.statuses[i]) continue;
      ++finished;
      parts += 1;
      bytes += finished_[i].received;
      sinceStart += finished_[i].receivedSinceStart;
    }
    for (const SideRun& r : running_) {
      if (r.progress.totalLength > 0) {
        parts += std::min(
            1.0, static_cast<double>(r.progress.received) / static_cast<double>(r.progress.totalLength));
      }
      bytes += r.progress.received;
      sinceStart += r.progress.receivedSinceStart;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - started_).count();
    // The meter gets the time since the batch began and the bytes received since each link's own
    // start, summed over finished and running links.
    speed_.Add(ms, sinceStart);
    std::string line = std::to_string(finished) + "/" + std::to_string(links_.size()) + " finished, " +
                       std::to_string(running_.size()) + " running  " + Megabytes(bytes);
    if (const std::optional<double> speed = speed_.BytesPerSecond()) line += "  " + FormatSpeed(*speed);
    if (settings_.terminal) {
      // parts divided by the link count gives the bar's fraction: two finished links and one run
      // halfway, out of 5, is 2.5 / 5 = 0.5. ESC[K clears what an older, longer line left.
      std::cerr << '\r' << ProgressBar(parts / static_cast<double>(links_.size()), kBarWidth) << ' ' << line
                << "\x1b[K";
      statusShown_ = true;
    } else {
      std::cerr << line << '\n';
    }
    std::cerr.flush();
  }

  void ClearStatus() {
    if (!statusShown_) return;
    std::cerr << "\r\x1b[K";
    std::cerr.flush();
    statusShown_ = false;
  }

  const std::vector<std::string>& links_;
  const BatchSettings& settings_;
  Tally tally_;
  std::vector<SideRun> running_;
  std::size_t next_ = 0;                  // the next link to start
  std::vector<ProgressReport> finished_;  // the last report of each finished link
  Clock::time_point started_;
  Clock::time_point lastDraw_;
  SpeedMeter speed_;
  bool statusShown_ = false;
};

}  // namespace

std::string Printable(const std::string& text, bool percentEncode) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x20 up are kept, except 0x7F, including bytes of 0x80 and above. With
    // percentEncode a space is encoded too ("a b" becomes "a%20b"), and control bytes become %XX
    // instead of '?'.
    if (byte >= 0x20 && byte != 0x7F && !(percentEncode && byte == ' ')) {
      out.push_back(c);
    } else if (percentEncode) {
      AppendPercentEncoded(out, byte);
    } else {
      out.push_back('?');
    }
  }
  return out;
}

bool ReadLinks(const std::string& file, std::vector<std::string>& links, std::string& why) {
  std::ifstream opened;
  std::istream* in = &std::cin;
  if (file != "-") {
    opened.open(file, std::ios::binary);
    if (!opened) {
      why = Printable(file) + ": cannot be read";
      return false;
    }
    in = &opened;
  }
  // Reads at most one byte past kMostInput, which is enough to tell that a file is over the limit
  // without reading all of it.
  std::string text(kMostInput + 1, '\0');
  in->read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in->gcount()));
  // The check is bad() and not fail(), because a short read sets failbit at end of file, which is
  // the normal case here.
  if (in->bad()) {
    why = Printable(file) + ": cannot be read";
    return false;
  }
  if (text.size() > kMostInput) {
    why = Printable(file) + ": more than 16 MiB, which is no list of links";
    return false;
  }
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);  // a byte order mark some editors write
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    if (line.empty() || line.front() == '#') continue;
    links.emplace_back(line);
  }
  return true;
}

int RunLinks(const std::vector<std::string>& links, const BatchSettings& settings,
             const std::function<int(const std::string& link, TerminalForm& form)>& runOne) {
  // With one job or a single link, the links run in this process through runOne and no child run
  // is started.
  if (settings.jobs > 1 && links.size() > 1) return SideBySide(links, settings).Run();
  return OneAfterAnother(links, settings, runOne);
}

}  // namespace qm
