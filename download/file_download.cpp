#include "download/file_download.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/busy.h"
#include "download/downloader.h"
#include "download/range_plan.h"
#include "download/resume_record.h"
#include "platform/files/partial_file.h"
#include "platform/net/range_fetch.h"
#include "platform/os/runtime.h"

namespace qm {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Bytes gather per connection and reach the disk in writes of this size,
// which kept the page cache fastest here (as for PendingFile).
constexpr std::size_t kWriteBuffer = std::size_t{256} << 10;
// Blocks of zeros are not written into a file that already reads as zeros
// there: a file of zeros then costs no disk and no writing.
constexpr std::size_t kZeroBlock = 64 << 10;
constexpr milliseconds kProgressInterval{50};
// The longest the loop sleeps without looking at its timers.
constexpr milliseconds kLongestWait{200};
// How often the free space is looked at while a file grows.
constexpr std::int64_t kSpaceCheckInterval = std::int64_t{64} << 20;

std::mutex g_tuningMutex;
DownloadTuning g_tuning;

DownloadTuning CurrentTuning() {
  std::lock_guard lock(g_tuningMutex);
  return g_tuning;
}

bool StrongEtag(const std::string& etag) { return !etag.empty() && !etag.starts_with("W/"); }

bool AllZero(const std::uint8_t* data, std::size_t size) {
  static const std::array<std::uint8_t, kZeroBlock> kZeros{};
  return std::memcmp(data, kZeros.data(), size) == 0;
}

// Tried again: the network, not the request, is at fault.
bool TransientStatus(int status) { return status == 408 || status == 429 || (status >= 500 && status < 600); }

class FileDownload;

// One connection: its exchanges, the piece it fetches and the bytes on their
// way to the disk.
struct Connection final : FetchReceiver {
  enum class Why { kNone, kPieceDone, kStatus, kMismatch, kNoRoom, kWriteFailed };

  FileDownload* download = nullptr;
  int id = 0;
  std::unique_ptr<FetchExchange> exchange;
  bool running = false;
  bool retired = false;  // the host would not serve it: the download goes on with fewer
  Clock::time_point notBefore{};
  int failures = 0;  // tries in a row that brought nothing new

  // The exchange under way.
  std::int64_t from = -1;  // asked from this byte (-1: the whole body)
  std::int64_t to = -1;    // to this byte (-1: to the end)
  std::optional<RangePlan::PieceRef> piece;
  bool headOk = false;
  int status = 0;
  std::optional<std::chrono::seconds> retryAfter;
  std::int64_t saved = 0;  // bytes of this exchange that were kept
  std::int64_t highWaterAtStart = 0;
  Why why = Why::kNone;

  std::vector<std::uint8_t> buffer;
  std::int64_t bufferAt = 0;

  bool Head(const FetchHead& head) override;
  bool Body(const std::uint8_t* data, std::size_t size) override;
};

class FileDownload {
 public:
  FileDownload(const Text& url, const Text& savePath, const DownloadSettings& settings,
               const std::function<void(const DownloadProgress&)>& progress)
      : url_(url), savePath_(savePath), settings_(settings), tuning_(CurrentTuning()), progress_(progress) {
    settings_.connections = std::clamp(settings_.connections, 1, kMostConnections);
    settings_.retries = std::clamp(settings_.retries, 0, kMostRetries);
    budget_ = tuning_.waitBudget;
  }

  FileDownloadResult Run();

  bool OnHead(Connection& c, const FetchHead& head);
  bool OnBody(Connection& c, const std::uint8_t* data, std::size_t size);

 private:
  enum class Mode {
    kFirst,   // the first answer decides how the file comes
    kRanged,  // a known length, served in ranges: pieces over any number of connections
    kStream,  // one connection from the first byte to the last; a retry starts over
  };

  std::int64_t Done() const { return mode_ == Mode::kRanged ? plan_.Done() : streamAt_; }
  bool Active(const Connection& c) const { return c.running || (!c.retired && c.notBefore > Clock::now()); }
  int OthersActive(const Connection& c) const {
    int n = 0;
    for (const auto& other : connections_) n += other.get() != &c && Active(*other) ? 1 : 0;
    return n;
  }

  void Schedule();
  bool StartExchange(Connection& c, std::int64_t from, std::int64_t to,
                     std::optional<RangePlan::PieceRef> piece);
  void OnEnded(Connection& c);
  void Retry(Connection& c, bool transient, bool progressed);
  void StartOver(Connection& c, const FetchHead& head);
  bool EnterRanged(Connection& c);
  bool RoomFor(std::int64_t bytes);
  bool Validates(const FetchHead& head) const;
  bool Keep(Connection& c, std::int64_t at, const std::uint8_t* data, std::size_t size);
  bool Flush(Connection& c);
  bool FlushAll();
  void SaveRecord();
  void Report(bool now);
  void End(FileDownloadResult result) {
    if (!result_) result_ = result;
  }
  FileDownloadResult FailureResult(const Connection& c, FetchError error) const;

  Text url_;
  Text savePath_;
  DownloadSettings settings_;
  DownloadTuning tuning_;
  std::function<void(const DownloadProgress&)> progress_;

  PartialFile file_{Text(), false};
  std::unique_ptr<FetchGroup> group_;
  std::vector<std::unique_ptr<Connection>> connections_;
  Text headers_;

  Mode mode_ = Mode::kFirst;
  ResumeRecord found_;     // a kept partial to go on from
  bool resuming_ = false;  // `found_` holds one
  RangePlan plan_;
  std::int64_t total_ = -1;  // -1: not announced
  std::string etag_;
  std::string lastModified_;
  bool rangesServed_ = false;
  bool rangesTrusted_ = true;  // no range answer was found wrong
  bool hostLimits_ = false;    // the host refused a connection beyond some number
  int lead_ = 0;               // the connection that goes alone until ranges are known
  bool presized_ = false;      // the file has its length, reading zeros where nothing was written
  bool coded_ = false;
  std::optional<std::int64_t> codedLength_;
  std::int64_t streamAt_ = 0;
  bool streamDone_ = false;
  std::int64_t highWater_ = 0;  // the most bytes this download ever had
  std::int64_t sinceStart_ = 0;
  std::int64_t sinceSpaceCheck_ = 0;
  bool everOpened_ = false;   // some answer with a body came
  bool goneForGood_ = false;  // 404 or 410: nothing to go on from later
  int wanted_ = 1;            // connections worth having for this file
  milliseconds budget_{0};
  std::optional<FileDownloadResult> result_;
  Clock::time_point started_ = Clock::now();
  Clock::time_point lastReport_{};
  Clock::time_point lastRecord_ = Clock::now();
  bool reported_ = false;
};

bool Connection::Head(const FetchHead& head) { return download->OnHead(*this, head); }
bool Connection::Body(const std::uint8_t* data, std::size_t size) {
  return download->OnBody(*this, data, size);
}

bool FileDownload::Validates(const FetchHead& head) const {
  if (head.coded || !head.rangeFirst || !head.rangeTotal || *head.rangeTotal != total_) return false;
  if (!etag_.empty() && head.etag != etag_) return false;
  if (etag_.empty() && !lastModified_.empty() && head.lastModified != lastModified_) return false;
  return true;
}

bool FileDownload::RoomFor(std::int64_t bytes) {
  const std::optional<std::uint64_t> free = file_.FreeSpace();
  if (!free) return true;  // unknown: the writes will tell
  return static_cast<std::int64_t>(std::min<std::uint64_t>(*free, INT64_MAX / 2)) -
             std::max<std::int64_t>(bytes, 0) >=
         tuning_.freeSpaceMargin;
}

bool FileDownload::OnHead(Connection& c, const FetchHead& head) {
  c.status = head.status;
  c.retryAfter = head.retryAfter;
  if (head.status == 416 && c.from >= 0) {
    // The range is not in the file the server has now.
    c.why = Connection::Why::kMismatch;
    return false;
  }
  if (head.status < 200 || head.status >= 300) {
    c.why = Connection::Why::kStatus;
    return false;
  }
  everOpened_ = true;
  if (head.status == 206) {
    if (c.from < 0 || !Validates(head) || *head.rangeFirst != c.from) {
      // Bytes of another file, or of somewhere else in it: never spliced in.
      c.why = Connection::Why::kMismatch;
      return false;
    }
    rangesServed_ = true;
    c.headOk = true;
    if (mode_ == Mode::kFirst) {
      // The kept partial is still the file the server offers.
      if (!EnterRanged(c)) return false;
      Report(/*now=*/true);
    }
    return true;
  }
  // The whole body, from its first byte.
  StartOver(c, head);
  if (c.why != Connection::Why::kNone) return false;
  c.headOk = true;
  Report(/*now=*/true);
  return true;
}

// The answer is the whole file: everything gathered so far goes, and this
// connection goes on alone until the file's length and ranges are known.
void FileDownload::StartOver(Connection& c, const FetchHead& head) {
  for (auto& other : connections_) {
    if (other.get() == &c) continue;
    if (other->running) other->exchange->Cancel();
    other->running = false;
    other->buffer.clear();
    other->piece.reset();
  }
  c.buffer.clear();
  c.piece.reset();
  resuming_ = false;
  const bool sameFile = (!etag_.empty() && head.etag == etag_) ||
                        (etag_.empty() && !lastModified_.empty() && head.lastModified == lastModified_);
  // A range asked for and the whole answered for the same file: the server
  // ignores ranges.
  const bool ignoresRanges = c.from > 0 && sameFile;
  coded_ = head.coded;
  codedLength_ = head.coded ? head.contentLength : std::nullopt;
  total_ = !head.coded && head.contentLength ? *head.contentLength : -1;
  etag_ = StrongEtag(head.etag) ? head.etag : std::string();
  lastModified_ = head.lastModified;
  rangesServed_ = rangesTrusted_ && !ignoresRanges && head.acceptsRanges && total_ > 0;
  lead_ = c.id;
  c.from = -1;
  c.to = -1;
  streamAt_ = 0;
  streamDone_ = false;
  presized_ = false;
  plan_ = RangePlan();
  if (!file_.Resize(0)) {
    c.why = Connection::Why::kWriteFailed;
    return;
  }
  if (total_ >= 0 && !RoomFor(total_)) {
    c.why = Connection::Why::kNoRoom;
    return;
  }
  if (total_ > 0) presized_ = file_.Resize(static_cast<std::uint64_t>(total_));
  if (rangesServed_) {
    plan_ = RangePlan(total_);
    mode_ = Mode::kRanged;
    c.piece = plan_.Take(c.id, 0);
    wanted_ = static_cast<int>(std::clamp<std::int64_t>(
        total_ / std::max<std::int64_t>(tuning_.bytesPerConnection, 1), 1, settings_.connections));
  } else {
    mode_ = Mode::kStream;
    wanted_ = 1;
  }
}

// A kept partial was found good: its pieces are fetched from now on.
bool FileDownload::EnterRanged(Connection& c) {
  plan_ = RangePlan(total_, found_.left);
  if (!RoomFor(plan_.Total() - plan_.Done())) {
    c.why = Connection::Why::kNoRoom;
    return false;
  }
  mode_ = Mode::kRanged;
  presized_ = true;
  highWater_ = plan_.Done();
  c.piece = plan_.TakeAt(c.id, c.from);
  if (!c.piece) {
    c.why = Connection::Why::kMismatch;
    return false;
  }
  const std::int64_t left = plan_.Total() - plan_.Done();
  wanted_ = static_cast<int>(std::clamp<std::int64_t>(
      left / std::max<std::int64_t>(tuning_.bytesPerConnection, 1), 1, settings_.connections));
  return true;
}

bool FileDownload::OnBody(Connection& c, const std::uint8_t* data, std::size_t size) {
  if (!c.headOk) return false;
  if (mode_ == Mode::kRanged) {
    if (!c.piece) return false;
    RangePlan::PieceRef piece = *c.piece;
    const std::int64_t pieceEnd = piece->end;
    const auto take =
        static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(size), piece->Left()));
    if (!Keep(c, piece->next, data, take)) return false;
    if (plan_.Advance(piece, static_cast<std::int64_t>(take))) {
      c.piece.reset();
      c.why = Connection::Why::kPieceDone;
      if (!Flush(c)) return false;
      // The rest of the answer belongs to a piece another connection took:
      // the exchange ends here. Asked for exactly this piece, it ends by itself.
      return take == size && (c.to >= 0 ? c.to + 1 == pieceEnd : pieceEnd == total_);
    }
    return true;
  }
  if (!Keep(c, streamAt_, data, size)) return false;
  streamAt_ += static_cast<std::int64_t>(size);
  return true;
}

// Takes bytes for the file at `at`, through the connection's buffer.
bool FileDownload::Keep(Connection& c, std::int64_t at, const std::uint8_t* data, std::size_t size) {
  if (size == 0) return true;
  if (!c.buffer.empty() && (c.bufferAt + static_cast<std::int64_t>(c.buffer.size()) != at ||
                            c.buffer.size() + size > kWriteBuffer)) {
    if (!Flush(c)) return false;
  }
  if (c.buffer.empty()) {
    c.buffer.reserve(kWriteBuffer);
    c.bufferAt = at;
  }
  c.buffer.insert(c.buffer.end(), data, data + size);
  c.saved += static_cast<std::int64_t>(size);
  sinceStart_ += static_cast<std::int64_t>(size);
  sinceSpaceCheck_ += static_cast<std::int64_t>(size);
  if (sinceSpaceCheck_ >= kSpaceCheckInterval) {
    sinceSpaceCheck_ = 0;
    // A length known ahead was checked then; a file of unknown length is
    // watched as it grows.
    if (!presized_ && !RoomFor(0)) {
      c.why = Connection::Why::kNoRoom;
      return false;
    }
  }
  return true;
}

bool FileDownload::Flush(Connection& c) {
  if (c.buffer.empty()) return true;
  const std::uint8_t* data = c.buffer.data();
  const std::size_t size = c.buffer.size();
  auto at = static_cast<std::uint64_t>(c.bufferAt);
  bool ok = true;
  if (!presized_) {
    ok = file_.WriteAt(at, data, size);
  } else {
    // Runs of blocks that hold something are written; zeros are there already.
    std::size_t i = 0;
    while (ok && i < size) {
      std::size_t block = std::min(kZeroBlock, size - i);
      if (AllZero(data + i, block)) {
        i += block;
        continue;
      }
      std::size_t end = i + block;
      while (end < size) {
        block = std::min(kZeroBlock, size - end);
        if (AllZero(data + end, block)) break;
        end += block;
      }
      ok = file_.WriteAt(at + i, data + i, end - i);
      i = end;
    }
  }
  c.buffer.clear();
  if (!ok) c.why = Connection::Why::kWriteFailed;
  return ok;
}

bool FileDownload::FlushAll() {
  bool ok = true;
  for (auto& c : connections_) ok = Flush(*c) && ok;
  return ok;
}

void FileDownload::SaveRecord() {
  lastRecord_ = Clock::now();
  if (!file_.Keepable() || mode_ != Mode::kRanged || (etag_.empty() && lastModified_.empty())) return;
  if (!FlushAll()) return;
  ResumeRecord record;
  record.total = total_;
  record.etag = etag_;
  record.lastModified = lastModified_;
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
    p.total = std::max<std::int64_t>(total_, 0);
    p.done = p.saved;
  }
  p.elapsedMs = std::chrono::duration_cast<milliseconds>(at - started_).count();
  p.sinceStart = sinceStart_;
  progress_(p);
}

bool FileDownload::StartExchange(Connection& c, std::int64_t from, std::int64_t to,
                                 std::optional<RangePlan::PieceRef> piece) {
  c.from = from;
  c.to = to;
  c.piece = piece;
  c.headOk = false;
  c.status = 0;
  c.retryAfter.reset();
  c.saved = 0;
  c.highWaterAtStart = highWater_;
  c.why = Connection::Why::kNone;
  FetchRequest request;
  request.url = url_;
  request.headers = headers_;
  request.from = from;
  request.to = to;
  if (from >= 0) request.ifRange = !etag_.empty() ? etag_ : lastModified_;
  c.running = c.exchange->Start(request, c);
  if (!c.running) {
    if (piece) plan_.Release(c.id);
    c.piece.reset();
    End(FailureResult(c, c.exchange->Error()));
  }
  return c.running;
}

void FileDownload::Schedule() {
  const auto now = Clock::now();
  int running = 0;
  for (const auto& c : connections_) running += c->running ? 1 : 0;
  for (auto& owned : connections_) {
    Connection& c = *owned;
    if (result_) return;
    if (c.running || c.retired || c.notBefore > now) continue;
    switch (mode_) {
      case Mode::kFirst:
        if (c.id != lead_) continue;
        if (resuming_ && !found_.left.empty()) {
          const ByteSpan first = found_.left.front();
          StartExchange(c, first.first, first.end - 1, std::nullopt);
        } else {
          StartExchange(c, -1, -1, std::nullopt);
        }
        break;
      case Mode::kStream:
        if (c.id != lead_ || streamDone_) continue;
        StartExchange(c, -1, -1, std::nullopt);
        break;
      case Mode::kRanged: {
        if (running >= wanted_) continue;
        const std::optional<RangePlan::PieceRef> piece = plan_.Take(c.id, tuning_.smallestSteal);
        if (!piece) continue;
        StartExchange(c, (*piece)->next, (*piece)->end - 1, piece);
        break;
      }
    }
    running += c.running ? 1 : 0;
  }
}

FileDownloadResult FileDownload::FailureResult(const Connection& c, FetchError error) const {
  if (error == FetchError::kStopped || StopRequested()) return FileDownloadResult::kStopped;
  if (c.why == Connection::Why::kNoRoom || c.why == Connection::Why::kWriteFailed) {
    return FileDownloadResult::kSaveFailed;
  }
  // As when the address itself could not be opened: nothing ever answered.
  if (!everOpened_ && c.status == 0 &&
      (error == FetchError::kBadAddress || error == FetchError::kCannotConnect ||
       error == FetchError::kCertificate || error == FetchError::kTimedOut)) {
    return FileDownloadResult::kCannotOpen;
  }
  return FileDownloadResult::kFailed;
}

void FileDownload::OnEnded(Connection& c) {
  c.running = false;
  const bool flushed = Flush(c);
  const FetchError error = c.exchange->Error();
  highWater_ = std::max(highWater_, Done());
  if (c.why == Connection::Why::kPieceDone && flushed) {
    c.failures = 0;
    return;
  }
  if (c.piece) {
    plan_.Release(c.id);
    c.piece.reset();
  }
  if (!flushed || c.why == Connection::Why::kNoRoom || c.why == Connection::Why::kWriteFailed) {
    End(FileDownloadResult::kSaveFailed);
    return;
  }
  if (error == FetchError::kStopped || StopRequested()) {
    End(FileDownloadResult::kStopped);
    return;
  }
  if (c.why == Connection::Why::kMismatch) {
    // The server's ranges cannot be trusted: the file comes whole, from its
    // first byte, over this connection.
    for (auto& other : connections_) {
      if (other->running) other->exchange->Cancel();
      other->running = false;
      other->buffer.clear();
      other->piece.reset();
    }
    resuming_ = false;
    etag_.clear();
    lastModified_.clear();
    plan_ = RangePlan();
    streamAt_ = 0;
    mode_ = Mode::kFirst;
    rangesTrusted_ = false;
    lead_ = c.id;
    c.retired = false;
    if (++c.failures > settings_.retries + 1) {
      End(FileDownloadResult::kFailed);
      return;
    }
    c.notBefore = Clock::now();
    return;
  }
  if (error == FetchError::kNone && c.why == Connection::Why::kNone) {
    if (mode_ == Mode::kStream && (total_ < 0 || streamAt_ == total_)) {
      streamDone_ = true;
      c.failures = 0;
      return;
    }
    if (mode_ == Mode::kRanged && plan_.Complete()) return;
  }
  const bool statusFailure = c.why == Connection::Why::kStatus;
  if (statusFailure && (c.status == 404 || c.status == 410)) goneForGood_ = true;
  // Once the host has refused extra connections, a 403 says the same to the
  // last one, which waits for the others to have gone.
  const bool transient = statusFailure
                             ? TransientStatus(c.status) || (hostLimits_ && c.status == 403)
                             : error == FetchError::kNone || error == FetchError::kCannotConnect ||
                                   error == FetchError::kTimedOut || error == FetchError::kBroken ||
                                   (error == FetchError::kRefused && c.why == Connection::Why::kNone);
  const bool progressed = c.saved > 0 && Done() > c.highWaterAtStart;
  if (!transient && (!statusFailure || OthersActive(c) == 0)) {
    End(FailureResult(c, error));
    return;
  }
  Retry(c, transient, progressed);
}

void FileDownload::Retry(Connection& c, bool transient, bool progressed) {
  const auto now = Clock::now();
  // A host that will not serve one more connection (a refusal, a reset, a
  // limit) is used with fewer.
  if (!progressed && OthersActive(c) > 0 && mode_ == Mode::kRanged) {
    c.retired = true;
    hostLimits_ = true;
    wanted_ = std::max(1, wanted_ - 1);
    return;
  }
  if (settings_.retries == 0) {
    End(FailureResult(c, c.exchange->Error()));
    return;
  }
  // Tries are counted from the last one that brought new bytes, itself
  // included, which is tried again at once.
  if (progressed) {
    c.failures = 1;
    c.notBefore = now;
    return;
  }
  ++c.failures;
  if (!transient || c.failures > settings_.retries || budget_.count() <= 0) {
    End(FailureResult(c, c.exchange->Error()));
    return;
  }
  milliseconds pause = tuning_.firstPause * (1LL << std::min(c.failures - 1, 20));
  if (c.retryAfter) {
    pause = std::max(pause, std::min<milliseconds>(*c.retryAfter, tuning_.waitBudget));
  }
  pause = std::min(pause, budget_);
  budget_ -= pause;
  c.notBefore = now + pause;
}

FileDownloadResult FileDownload::Run() {
  if (savePath_.empty()) return FileDownloadResult::kSaveFailed;
  RemoveStalePartialsBeside(savePath_, tuning_.stalePartialAge);
  file_ = PartialFile(savePath_, settings_.resume);
  if (!file_.Ok()) return FileDownloadResult::kSaveFailed;
  if (file_.Resumed()) {
    const std::optional<ResumeRecord> record = ResumeRecord::Read(file_.FoundRecord());
    const std::optional<std::uint64_t> size = file_.Size();
    resuming_ = record && !record->left.empty() && size &&
                *size == static_cast<std::uint64_t>(record->total) &&
                (!record->etag.empty() || !record->lastModified.empty());
    if (resuming_) {
      found_ = *record;
      total_ = found_.total;
      etag_ = found_.etag;
      lastModified_ = found_.lastModified;
    } else if (!file_.Resize(0)) {
      return FileDownloadResult::kSaveFailed;
    }
  }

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
    if (StopRequested()) {
      End(FileDownloadResult::kStopped);
      break;
    }
    Schedule();
    if (result_) break;
    if ((mode_ == Mode::kStream && streamDone_) || (mode_ == Mode::kRanged && plan_.Complete())) break;
    auto until = Clock::now() + kLongestWait;
    bool any = false;
    for (const auto& c : connections_) {
      if (c->running) any = true;
      if (!c->running && !c->retired && c->notBefore > Clock::now()) {
        any = true;
        until = std::min(until, c->notBefore);
      }
    }
    if (!any) {
      End(FileDownloadResult::kFailed);  // nothing left that could bring the rest
      break;
    }
    group_->Wait(until);
    for (auto& c : connections_) {
      if (c->running && !c->exchange->Running()) OnEnded(*c);
    }
    if (reported_) Report(/*now=*/false);
    if (!result_ && mode_ == Mode::kRanged && Clock::now() - lastRecord_ >= tuning_.recordInterval)
      SaveRecord();
  }

  for (auto& c : connections_) {
    if (c->running) c->exchange->Cancel();
    c->running = false;
  }
  if (!result_) {
    if (!FlushAll()) return FileDownloadResult::kSaveFailed;
    if (!presized_ && !file_.Resize(static_cast<std::uint64_t>(streamAt_)))
      return FileDownloadResult::kSaveFailed;
    Report(/*now=*/true);
    return file_.Commit() ? FileDownloadResult::kSaved : FileDownloadResult::kSaveFailed;
  }
  // Kept for the next download when it can be continued from: a length,
  // ranges, a validator and something in it. A part found and not yet
  // checked against the server (which could not be reached) stays as found.
  FlushAll();
  const bool untouched = mode_ == Mode::kFirst && resuming_;
  const bool keep = !goneForGood_ && *result_ != FileDownloadResult::kSaveFailed && file_.Keepable() &&
                    (untouched || (mode_ == Mode::kRanged && plan_.Done() > 0 &&
                                   (!etag_.empty() || !lastModified_.empty())));
  if (!keep) {
    file_.Discard();
  } else if (!untouched) {
    SaveRecord();
  }
  if (reported_) Report(/*now=*/true);
  return *result_;
}

}  // namespace

DownloadTuning SetDownloadTuning(const DownloadTuning& tuning) {
  std::lock_guard lock(g_tuningMutex);
  const DownloadTuning before = g_tuning;
  g_tuning = tuning;
  return before;
}

FileDownloadResult DownloadToFile(const Text& url, const Text& savePath, const DownloadSettings& settings,
                                  const std::function<void(const DownloadProgress&)>& progress) {
  FileDownload download(url, savePath, settings, progress);
  return download.Run();
}

}  // namespace qm
