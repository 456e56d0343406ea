// The mechanics of a download: connections, their exchanges, the pieces
// they fetch and the partial file. What to do after each head and each end
// is decided by download_policy.h; this file carries it out. Exchanges are
// only started, and every change that would touch another connection's
// exchange is only asked for, where the engine allows it (a cancel from a
// callback waits until the engine has returned from it, see transfer.h).
#include "download/file_download.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "base/busy.h"
#include "download/download_policy.h"
#include "download/downloader.h"
#include "download/piece_writer.h"
#include "download/range_plan.h"
#include "download/resume_record.h"
#include "platform/files/partial_file.h"
#include "platform/net/range_fetch.h"

namespace qm {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kProgressInterval{50};
// The longest the loop sleeps without looking at its timers.
constexpr milliseconds kLongestWait{200};
// New versions of the file met before the download gives up on it.
constexpr int kMostStartOvers = 3;

class FileDownload;

// One connection: its exchanges, the piece it fetches, what its last one said.
struct Connection final : FetchReceiver {
  // A head that asks for the whole download to change course, carried out
  // when the exchange has ended.
  enum class Restart { kNone, kNewVersion, kWithoutRanges };

  FileDownload* download = nullptr;
  int id = 0;
  std::unique_ptr<FetchExchange> exchange;
  bool running = false;
  bool retired = false;  // the host would not serve it: the download goes on with fewer
  Clock::time_point notBefore{};
  int failures = 0;  // tries in a row that brought nothing new

  // The exchange under way.
  Asked asked;
  std::optional<RangePlan::PieceRef> piece;
  bool taking = false;    // its head was accepted: its bytes go into the file
  bool complete = false;  // what it was asked for is in the file
  int status = 0;         // of a head that ended it
  Restart restart = Restart::kNone;
  std::optional<std::chrono::seconds> retryAfter;
  std::int64_t saved = 0;  // bytes of this exchange that were kept
  std::int64_t highWaterAtStart = 0;
  Clock::time_point startedAt{};

  bool Head(const FetchHead& head) override;
  bool Body(const std::uint8_t* data, std::size_t size) override;
};

class FileDownload {
 public:
  FileDownload(const Text& url, const Text& savePath, const DownloadSettings& settings,
               const std::function<void(const DownloadProgress&)>& progress)
      : url_(url), savePath_(savePath), settings_(settings), tuning_(settings.tuning), progress_(progress) {
    settings_.connections = std::clamp(settings_.connections, 1, kMostConnections);
    settings_.retries = std::clamp(settings_.retries, 0, kMostRetries);
    pauseBudget_ = tuning_.waitBudget;
  }

  FileDownloadResult Run();

  bool OnHead(Connection& c, const FetchHead& head);
  bool OnBody(Connection& c, const std::uint8_t* data, std::size_t size);

 private:
  enum class Mode {
    kFirst,   // one connection asks; its answer decides how the file comes
    kRanged,  // a known length, served in ranges: pieces over any number of connections
    kStream,  // one connection from the first byte to the last; a retry starts over
  };

  bool OpenPartial();
  std::int64_t Done() const { return mode_ == Mode::kRanged ? plan_.Done() : streamAt_; }
  bool Complete() const {
    return mode_ == Mode::kRanged ? plan_.Complete() : mode_ == Mode::kStream && streamDone_;
  }
  bool Waiting(const Connection& c, Clock::time_point now) const {
    return !c.running && !c.retired && c.notBefore > now;
  }
  int OthersActive(const Connection& c) const;
  std::int64_t Share() const { return std::max<std::int64_t>(tuning_.smallestPiece, 1); }
  int Wanted(std::int64_t bytes) const {
    return static_cast<int>(std::clamp<std::int64_t>(
        bytes / std::max<std::int64_t>(tuning_.bytesPerConnection, 1), 1, settings_.connections));
  }

  // Mechanics.
  void Schedule();
  Asked FirstAsk() const;
  bool StartExchange(Connection& c, Asked asked, std::optional<RangePlan::PieceRef> piece);
  std::optional<RangePlan::PieceRef> ShareOutSlowPiece(Connection& thief);
  void StopOthers(const Connection& c);
  bool Begin(Connection& c, const Validator& version, std::int64_t total);
  bool BeginWhole(Connection& c, const HeadDecision& d, const FetchHead& head);
  bool BeginRanged(Connection& c, const Validator& version);
  void RestartAfter(Connection& c);
  void OnEnded(Connection& c);
  bool Keep(Connection& c, std::int64_t at, const std::uint8_t* data, std::size_t size);
  void SaveRecord();
  void Report(bool now);
  void End(FileDownloadResult result) {
    if (!result_) result_ = result;
  }
  bool SaveFault() {
    saveFailed_ = true;
    return false;
  }
  FileDownloadResult Finish();

  Text url_;
  Text savePath_;
  DownloadSettings settings_;
  DownloadTuning tuning_;
  std::function<void(const DownloadProgress&)> progress_;

  PartialFile file_{Text(), false};
  std::unique_ptr<PieceWriter> writer_;
  std::unique_ptr<FetchGroup> group_;
  std::vector<std::unique_ptr<Connection>> connections_;
  Text headers_;

  Mode mode_ = Mode::kFirst;
  Validator version_;      // the version the part holds bytes of
  ResumeRecord found_;     // a kept partial to go on from
  bool resuming_ = false;  // `found_` holds one, not yet checked against the host
  RangePlan plan_;
  std::int64_t streamAt_ = 0;
  bool streamDone_ = false;
  bool rangesTrusted_ = true;  // no range answer was found wrong
  bool hostLimits_ = false;    // the host refused a connection beyond some number
  int lead_ = 0;               // the connection that goes alone until ranges are known
  int wanted_ = 1;             // connections worth having for this file
  int startOvers_ = 0;         // new versions met
  bool coded_ = false;
  std::optional<std::int64_t> codedLength_;
  std::int64_t highWater_ = 0;  // the most bytes this download ever had
  std::int64_t sinceStart_ = 0;
  bool everOpened_ = false;   // some answer with a body came
  bool goneForGood_ = false;  // 404 or 410: nothing to go on from later
  bool saveFailed_ = false;
  milliseconds pauseBudget_{0};
  std::optional<FileDownloadResult> result_;
  Clock::time_point started_ = Clock::now();
  Clock::time_point lastProgress_ = Clock::now();
  Clock::time_point lastReport_{};
  Clock::time_point lastRecord_ = Clock::now();
  bool reported_ = false;
};

bool Connection::Head(const FetchHead& head) { return download->OnHead(*this, head); }
bool Connection::Body(const std::uint8_t* data, std::size_t size) {
  return download->OnBody(*this, data, size);
}

int FileDownload::OthersActive(const Connection& c) const {
  const auto now = Clock::now();
  int n = 0;
  for (const auto& other : connections_)
    n += other.get() != &c && (other->running || Waiting(*other, now)) ? 1 : 0;
  return n;
}

// ---------------------------------------------------------------------------
// Heads and bodies, from inside the group's wait.

bool FileDownload::OnHead(Connection& c, const FetchHead& head) {
  c.status = head.status;
  c.retryAfter = head.retryAfter;
  const HeadDecision d = DecideHead({c.asked, head, version_, rangesTrusted_, startOvers_, kMostStartOvers});
  switch (d.step) {
    case HeadStep::kEndExchange:
      return false;
    case HeadStep::kFail:
      c.status = 0;
      End(FileDownloadResult::kFailed);
      return false;
    case HeadStep::kStartOver:
      c.restart = Connection::Restart::kNewVersion;
      return false;
    case HeadStep::kDistrustRanges:
      c.restart = Connection::Restart::kWithoutRanges;
      return false;
    case HeadStep::kStartOverWith:
      ++startOvers_;
      [[fallthrough]];
    case HeadStep::kTakeWhole:
      c.status = 0;
      everOpened_ = true;
      return BeginWhole(c, d, head);
    case HeadStep::kTake:
      c.status = 0;
      everOpened_ = true;
      if (mode_ == Mode::kFirst && !BeginRanged(c, d.version)) return false;
      c.taking = c.piece.has_value();
      if (!c.taking) c.restart = Connection::Restart::kWithoutRanges;
      Report(/*now=*/true);
      return c.taking;
  }
  return false;
}

bool FileDownload::OnBody(Connection& c, const std::uint8_t* data, std::size_t size) {
  if (!c.taking) return false;
  if (mode_ == Mode::kStream) {
    if (!Keep(c, streamAt_, data, size)) return false;
    streamAt_ += static_cast<std::int64_t>(size);
  } else {
    if (!c.piece) return false;
    const RangePlan::PieceRef piece = *c.piece;
    const auto take =
        static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(size), piece->Left()));
    if (!Keep(c, piece->next, data, take)) return false;
    if (plan_.Advance(piece, static_cast<std::int64_t>(take))) {
      c.piece.reset();
      c.complete = true;
      if (!writer_->Flush(c.id)) return SaveFault();
      // More than asked for is no part of this piece.
      if (take != size) return false;
    }
  }
  if (Done() > highWater_) {
    highWater_ = Done();
    lastProgress_ = Clock::now();
  }
  return true;
}

bool FileDownload::Keep(Connection& c, std::int64_t at, const std::uint8_t* data, std::size_t size) {
  if (!writer_->Keep(c.id, at, data, size)) return SaveFault();
  c.saved += static_cast<std::int64_t>(size);
  sinceStart_ += static_cast<std::int64_t>(size);
  return true;
}

// Every other connection stops and forgets its bytes on their way: they
// belong to a course the download leaves.
void FileDownload::StopOthers(const Connection& c) {
  for (auto& other : connections_) {
    if (other.get() == &c) continue;
    if (other->running) other->exchange->Cancel();
    other->running = false;
    other->piece.reset();
    writer_->Drop(other->id);
  }
}

// The part is emptied and given the length `total` (when known and there
// is room), for `version`'s bytes.
bool FileDownload::Begin(Connection& c, const Validator& version, std::int64_t total) {
  StopOthers(c);
  writer_->Drop(c.id);
  version_ = version;
  resuming_ = false;
  plan_ = RangePlan();
  streamAt_ = 0;
  streamDone_ = false;
  writer_->SetPresized(false);
  if (!file_.Resize(0)) return SaveFault();
  if (total >= 0 && !writer_->RoomFor(total)) return SaveFault();
  if (total > 0) writer_->SetPresized(file_.Resize(static_cast<std::uint64_t>(total)));
  return true;
}

// The answer is the whole file from its first byte: this connection takes
// it, alone; with ranges, later tries may ask for pieces of it.
bool FileDownload::BeginWhole(Connection& c, const HeadDecision& d, const FetchHead& head) {
  coded_ = head.coded;
  codedLength_ = head.coded ? head.contentLength : std::nullopt;
  if (!Begin(c, d.version, d.version.length)) return false;
  lead_ = c.id;
  if (d.ranges) {
    mode_ = Mode::kRanged;
    plan_ = RangePlan(d.version.length);
    c.piece = plan_.TakeAt(c.id, 0, d.version.length);
    wanted_ = Wanted(d.version.length);
  } else {
    mode_ = Mode::kStream;
    // A range asked for and the whole answered: this host's ranges are not used again.
    if (c.asked.from >= 0) rangesTrusted_ = false;
    wanted_ = 1;
  }
  c.asked = {};
  c.taking = true;
  Report(/*now=*/true);
  return true;
}

// The first range answered: the kept part is still the file the host
// offers, or a new download is laid out in pieces.
bool FileDownload::BeginRanged(Connection& c, const Validator& version) {
  if (resuming_) {
    plan_ = RangePlan(version.length, found_.left);
    if (!writer_->RoomFor(plan_.Total() - plan_.Done())) return SaveFault();
    resuming_ = false;
    version_ = version;
    writer_->SetPresized(true);
  } else {
    if (!Begin(c, version, version.length)) return false;
    plan_ = RangePlan(version.length);
  }
  mode_ = Mode::kRanged;
  highWater_ = std::max(highWater_, plan_.Done());
  c.piece = plan_.TakeAt(c.id, c.asked.from, c.asked.to + 1);
  wanted_ = Wanted(plan_.Total() - plan_.Done());
  return true;
}

// ---------------------------------------------------------------------------
// Between waits.

Asked FileDownload::FirstAsk() const {
  // Over several connections the first request is bounded too, so that no
  // connection ever asks for bytes another one will fetch.
  const std::int64_t span =
      settings_.connections > 1 ? std::max<std::int64_t>(tuning_.bytesPerConnection, 1) : 0;
  if (resuming_ && !found_.left.empty()) {
    const ByteSpan first = found_.left.front();
    const std::int64_t end = span > 0 ? std::min(first.end, first.first + span) : first.end;
    return {first.first, end - 1};
  }
  if (span > 0 && rangesTrusted_) return {0, span - 1};
  return {};
}

bool FileDownload::StartExchange(Connection& c, Asked asked, std::optional<RangePlan::PieceRef> piece) {
  c.asked = asked;
  c.piece = piece;
  c.taking = false;
  c.complete = false;
  c.status = 0;
  c.restart = Connection::Restart::kNone;
  c.retryAfter.reset();
  c.saved = 0;
  c.highWaterAtStart = highWater_;
  c.startedAt = Clock::now();
  if (mode_ == Mode::kStream) streamAt_ = 0;  // the one time the bar goes back
  FetchRequest request;
  request.url = url_;
  request.headers = headers_;
  request.from = asked.from;
  request.to = asked.to;
  if (asked.from >= 0) request.ifRange = version_.IfRange();
  request.connectBound = tuning_.connectBound;
  request.stallBound = tuning_.stallBound;
  c.running = c.exchange->Start(request, c);
  if (!c.running) {
    if (piece) plan_.Release(c.id);
    c.piece.reset();
    End(c.exchange->Error() == FetchError::kStopped ? FileDownloadResult::kStopped
                                                    : FileDownloadResult::kCannotOpen);
  }
  return c.running;
}

// With nothing left that nobody owns, a free connection may take over half
// of a piece that its slow owner would take long to finish: the owner is
// cancelled, keeps what it brought, and the rest is shared out again.
std::optional<RangePlan::PieceRef> FileDownload::ShareOutSlowPiece(Connection& thief) {
  const auto now = Clock::now();
  Connection* slowest = nullptr;
  double slowestLeft = 0;  // seconds
  for (auto& owned : connections_) {
    Connection& c = *owned;
    if (!c.running || !c.taking || !c.piece || (*c.piece)->Left() < 2 * Share()) continue;
    const double elapsed = std::chrono::duration<double>(now - c.startedAt).count();
    const double rate = elapsed > 0 ? static_cast<double>(c.saved) / elapsed : 0;
    const double left = rate > 0 ? static_cast<double>((*c.piece)->Left()) / rate : elapsed;
    if (left * 1000 > static_cast<double>(tuning_.slowPiece.count()) && left > slowestLeft) {
      slowest = &c;
      slowestLeft = left;
    }
  }
  if (slowest == nullptr) return std::nullopt;
  slowest->exchange->Cancel();
  slowest->running = false;
  if (!writer_->Flush(slowest->id)) {
    saveFailed_ = true;
    return std::nullopt;
  }
  slowest->piece.reset();
  plan_.Release(slowest->id);
  slowest->notBefore = now;
  // Half of it to the free connection; the owner asks for the rest anew.
  return plan_.Take(thief.id, 2, Share());
}

void FileDownload::Schedule() {
  const auto now = Clock::now();
  const auto running = [&] {
    return std::count_if(connections_.begin(), connections_.end(), [](const auto& c) { return c->running; });
  };
  for (auto& owned : connections_) {
    Connection& c = *owned;
    if (result_ || saveFailed_) return;
    if (c.running || c.retired || c.notBefore > now) continue;
    switch (mode_) {
      case Mode::kFirst:
        if (c.id == lead_) StartExchange(c, FirstAsk(), std::nullopt);
        break;
      case Mode::kStream:
        if (c.id == lead_ && !streamDone_) StartExchange(c, {}, std::nullopt);
        break;
      case Mode::kRanged: {
        if (running() >= wanted_) continue;
        std::optional<RangePlan::PieceRef> piece = plan_.Take(c.id, wanted_, Share());
        if (!piece) piece = ShareOutSlowPiece(c);
        if (!piece) continue;
        StartExchange(c, {(*piece)->next, (*piece)->end - 1}, piece);
        break;
      }
    }
  }
}

// A head asked for a new course; the exchange that brought it has ended.
void FileDownload::RestartAfter(Connection& c) {
  StopOthers(c);
  writer_->Drop(c.id);
  if (c.restart == Connection::Restart::kNewVersion) {
    ++startOvers_;
    version_ = {};
    resuming_ = false;
    if (!file_.Resize(0)) saveFailed_ = true;
  } else {
    rangesTrusted_ = false;
    // A kept part can still be continued by a host whose ranges are right
    // another day; this download takes the file whole.
    resuming_ = false;
  }
  plan_ = RangePlan();
  streamAt_ = 0;
  mode_ = Mode::kFirst;
  lead_ = c.id;
  c.retired = false;
  c.notBefore = Clock::now();
}

void FileDownload::OnEnded(Connection& c) {
  c.running = false;
  if (!writer_->Flush(c.id)) saveFailed_ = true;
  if (c.piece) {
    plan_.Release(c.id);
    c.piece.reset();
  }
  if (c.restart != Connection::Restart::kNone && !saveFailed_ && !result_ && !StopRequested()) {
    RestartAfter(c);
    return;
  }
  const auto now = Clock::now();
  EndFacts f;
  f.error = c.exchange->Error();
  f.status = c.status;
  const bool streamWhole = mode_ == Mode::kStream && f.error == FetchError::kNone && c.taking &&
                           (version_.length < 0 || coded_ || streamAt_ == version_.length);
  f.complete = (mode_ == Mode::kRanged && c.complete) || streamWhole;
  f.progressed = c.saved > 0 && Done() > c.highWaterAtStart;
  f.saveFailed = saveFailed_;
  f.stopped = StopRequested();
  f.ranged = mode_ == Mode::kRanged;
  f.othersActive = OthersActive(c);
  f.hostLimits = hostLimits_;
  f.everAnswered = everOpened_;
  f.failures = c.failures;
  f.retries = settings_.retries;
  f.retryAfter = c.retryAfter;
  f.pauseBudget = pauseBudget_;
  f.sinceProgress = std::chrono::duration_cast<milliseconds>(now - lastProgress_);
  f.firstPause = tuning_.firstPause;
  f.noProgressBudget = tuning_.noProgressBudget;
  const EndDecision d = DecideEnd(f);
  c.failures = d.failures;
  hostLimits_ = d.hostLimits;
  goneForGood_ = goneForGood_ || d.goneForGood;
  switch (d.step) {
    case EndStep::kDone:
      c.failures = 0;
      if (mode_ == Mode::kStream) streamDone_ = true;
      break;
    case EndStep::kRetry:
      pauseBudget_ -= d.pause;
      c.notBefore = now + d.pause;
      break;
    case EndStep::kRetire:
      c.retired = true;
      wanted_ = std::max(1, wanted_ - 1);
      break;
    case EndStep::kFail:
      End(d.result);
      break;
  }
}

void FileDownload::SaveRecord() {
  lastRecord_ = Clock::now();
  if (!file_.Keepable() || mode_ != Mode::kRanged || !version_.NamesVersion()) return;
  if (!writer_->FlushAll()) return;
  ResumeRecord record;
  record.total = plan_.Total();
  record.etag = version_.etag;
  record.lastModified = version_.lastModified;
  record.left = plan_.Left();
  file_.SaveRecord(record.Write());
}

void FileDownload::Report(bool now) {
  const auto at = Clock::now();
  if (!progress_ || (!now && at - lastReport_ < kProgressInterval)) return;
  lastReport_ = at;
  reported_ = true;
  DownloadProgress p;
  p.saved = Done();
  if (coded_) {
    p.total = codedLength_.value_or(0);
    for (const auto& c : connections_) p.done += c->exchange->WireBytes();
  } else {
    p.total = std::max<std::int64_t>(version_.length, 0);
    p.done = p.saved;
  }
  p.elapsedMs = std::chrono::duration_cast<milliseconds>(at - started_).count();
  p.sinceStart = sinceStart_;
  progress_(p);
}

// ---------------------------------------------------------------------------

bool FileDownload::OpenPartial() {
  RemoveStalePartialsBeside(savePath_, tuning_.stalePartialAge);
  file_ = PartialFile(savePath_, settings_.resume);
  if (!file_.Ok()) return false;
  writer_ = std::make_unique<PieceWriter>(file_, settings_.connections, tuning_.freeSpaceMargin);
  if (!file_.Resumed()) return true;
  const std::optional<ResumeRecord> record = ResumeRecord::Read(file_.FoundRecord());
  const std::optional<std::uint64_t> size = file_.Size();
  resuming_ = record && !record->left.empty() && size && *size == static_cast<std::uint64_t>(record->total) &&
              (!record->etag.empty() || !record->lastModified.empty());
  if (resuming_) {
    found_ = *record;
    version_ = {found_.total, found_.etag, found_.lastModified};
    return true;
  }
  return file_.Resize(0);
}

FileDownloadResult FileDownload::Run() {
  if (savePath_.empty() || !OpenPartial()) return FileDownloadResult::kSaveFailed;
  group_ = FetchGroup::Open(DownloadAgentName(), DownloadAccessType());
  if (!group_) return FileDownloadResult::kCannotOpen;
  headers_ = DownloadRequestHeaders();
  for (int i = 0; i < settings_.connections; ++i) {
    auto c = std::make_unique<Connection>();
    c->download = this;
    c->id = i;
    c->exchange = group_->NewExchange();
    if (!c->exchange) break;
    connections_.push_back(std::move(c));
  }
  if (connections_.empty()) return FileDownloadResult::kCannotOpen;

  while (!result_) {
    if (StopRequested()) End(FileDownloadResult::kStopped);
    if (saveFailed_) End(FileDownloadResult::kSaveFailed);
    if (result_) break;
    Schedule();
    if (saveFailed_) End(FileDownloadResult::kSaveFailed);
    if (result_ || Complete()) break;
    auto now = Clock::now();
    auto until = now + kLongestWait;
    bool any = false;
    for (const auto& c : connections_) {
      any = any || c->running || Waiting(*c, now);
      if (Waiting(*c, now)) until = std::min(until, c->notBefore);
    }
    if (!any) {
      End(FileDownloadResult::kFailed);  // nothing left that could bring the rest
      break;
    }
    // A host that brings nothing new for so long, however it fails, is given up.
    const auto giveUp = lastProgress_ + tuning_.noProgressBudget;
    if (now >= giveUp) {
      End(everOpened_ ? FileDownloadResult::kFailed : FileDownloadResult::kCannotOpen);
      break;
    }
    group_->Wait(std::min(until, giveUp));
    for (auto& c : connections_) {
      if (c->running && !c->exchange->Running()) OnEnded(*c);
    }
    if (reported_) Report(/*now=*/false);
    now = Clock::now();
    if (!result_ && mode_ == Mode::kRanged && now - lastRecord_ >= tuning_.recordInterval) SaveRecord();
  }
  return Finish();
}

FileDownloadResult FileDownload::Finish() {
  for (auto& c : connections_) {
    if (c->running) c->exchange->Cancel();
    c->running = false;
  }
  if (!result_) {
    if (!writer_->FlushAll()) return FileDownloadResult::kSaveFailed;
    // A file that was not given its length ahead gets it now.
    const std::int64_t length = mode_ == Mode::kRanged ? plan_.Total() : streamAt_;
    if (!writer_->Presized() && !file_.Resize(static_cast<std::uint64_t>(length))) {
      return FileDownloadResult::kSaveFailed;
    }
    Report(/*now=*/true);
    return file_.Commit() ? FileDownloadResult::kSaved : FileDownloadResult::kSaveFailed;
  }
  // Kept for the next download when it can be continued from: a length,
  // ranges, a validator and something in it. A part found and not yet
  // checked against the host (which could not be reached) stays as found.
  const bool written = writer_->FlushAll();
  const bool untouched = mode_ == Mode::kFirst && resuming_;
  const bool keep = written && !goneForGood_ && *result_ != FileDownloadResult::kSaveFailed &&
                    file_.Keepable() &&
                    (untouched || (mode_ == Mode::kRanged && plan_.Done() > 0 && version_.NamesVersion()));
  if (!keep) {
    file_.Discard();
  } else if (!untouched) {
    SaveRecord();
  }
  if (reported_) Report(/*now=*/true);
  return *result_;
}

}  // namespace

FileDownloadResult DownloadToFile(const Text& url, const Text& savePath, const DownloadSettings& settings,
                                  const std::function<void(const DownloadProgress&)>& progress) {
  FileDownload download(url, savePath, settings, progress);
  return download.Run();
}

}  // namespace qm
