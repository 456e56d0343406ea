#include "download/download_policy.h"

#include <algorithm>
#include <utility>

namespace qm {
namespace {

using std::chrono::milliseconds;

HeadDecision Step(HeadStep step, Validator version = {}, bool ranges = false) {
  return {step, std::move(version), ranges};
}

// Another version than the one whose bytes the download holds: start over,
// unless that happened too often already.
HeadDecision NewVersion(const HeadFacts& f, HeadStep step, Validator version, bool ranges) {
  if (f.startOvers >= f.mostStartOvers) return Step(HeadStep::kFail);
  return Step(step, std::move(version), ranges);
}

bool Knows(const Validator& v) { return v.length >= 0 || v.NamesVersion(); }

FileDownloadResult FailureResult(const EndFacts& f) {
  // As when the address itself could not be opened: nothing ever answered.
  const bool neverReached = f.error == FetchError::kBadAddress || f.error == FetchError::kCannotConnect ||
                            f.error == FetchError::kCertificate || f.error == FetchError::kTimedOut;
  return !f.everAnswered && f.status == 0 && neverReached ? FileDownloadResult::kCannotOpen
                                                          : FileDownloadResult::kFailed;
}

EndDecision Fail(const EndFacts& f, FileDownloadResult result) {
  EndDecision d;
  d.step = EndStep::kFail;
  d.result = result;
  d.failures = f.failures;
  d.hostLimits = f.hostLimits;
  d.goneForGood = f.status == 404 || f.status == 410;
  return d;
}

}  // namespace

bool TransientStatus(int status) { return status == 408 || status == 429 || (status >= 500 && status < 600); }

HeadDecision DecideHead(const HeadFacts& f) {
  const FetchHead& h = f.head;
  // Once ranges are given up only whole answers are asked for: a range
  // answer to those is beyond saving.
  const HeadStep distrust = f.rangesTrusted ? HeadStep::kDistrustRanges : HeadStep::kFail;
  const bool rangeAsked = f.asked.from >= 0;
  if (h.status == 416 && rangeAsked) {
    // The range is not in the file the host has now: a shorter version, or
    // (before anything is known) an empty file that only a plain request gets.
    if (Knows(f.known)) return NewVersion(f, HeadStep::kStartOver, {}, false);
    return Step(distrust);
  }
  if (h.status < 200 || h.status >= 300) return Step(HeadStep::kEndExchange);

  if (h.status != 206) {
    // The whole file from its first byte.
    const std::int64_t length = !h.coded && h.contentLength ? *h.contentLength : -1;
    Validator answer = Validator::Of(length, h.etag, h.lastModified);
    const bool newVersion = Knows(f.known) && !f.known.Accepts(answer);
    // A range asked for and the whole answered for the same version: the
    // host ignores ranges, whatever it advertises.
    const bool ranges =
        f.rangesTrusted && !(rangeAsked && !newVersion) && h.acceptsRanges && !h.coded && length > 0;
    if (newVersion) return NewVersion(f, HeadStep::kStartOverWith, std::move(answer), ranges);
    return Step(HeadStep::kTakeWhole, std::move(answer), ranges);
  }

  // A 206 is used only as the range asked for, whole file length known.
  if (!rangeAsked || h.coded || h.rangeUnreadable || !h.rangeFirst || !h.rangeLast || !h.rangeTotal ||
      *h.rangeFirst != f.asked.from || (f.asked.to >= 0 && *h.rangeLast > f.asked.to)) {
    return Step(distrust);
  }
  Validator answer = Validator::Of(*h.rangeTotal, h.etag, h.lastModified);
  if (Knows(f.known) && !f.known.Accepts(answer)) return NewVersion(f, HeadStep::kStartOver, {}, false);
  // Before anything is known, the answer names the version.
  Validator version = Knows(f.known) ? f.known : answer;
  if (version.length < 0) version.length = answer.length;
  return Step(HeadStep::kTake, std::move(version), true);
}

EndDecision DecideEnd(const EndFacts& f) {
  if (f.saveFailed) return Fail(f, FileDownloadResult::kSaveFailed);
  if (f.stopped || f.error == FetchError::kStopped) return Fail(f, FileDownloadResult::kStopped);
  if (f.complete) {
    EndDecision d;
    d.step = EndStep::kDone;
    d.hostLimits = f.hostLimits;
    return d;
  }
  const bool statusFailure = f.status != 0;
  // Once the host has refused extra connections, a 403 says the same to the
  // last one, which waits for the others to have gone.
  const bool transient = statusFailure
                             ? TransientStatus(f.status) || (f.hostLimits && f.status == 403)
                             : f.error == FetchError::kNone || f.error == FetchError::kCannotConnect ||
                                   f.error == FetchError::kTimedOut || f.error == FetchError::kBroken ||
                                   f.error == FetchError::kRefused;
  if (!transient && (!statusFailure || f.othersActive == 0)) return Fail(f, FailureResult(f));

  // A host that will not serve one more connection (a refusal, a reset, a
  // limit) is used with fewer.
  if (!f.progressed && f.othersActive > 0 && f.ranged) {
    EndDecision d;
    d.step = EndStep::kRetire;
    d.failures = f.failures;
    d.hostLimits = true;
    return d;
  }
  if (f.retries == 0 || f.sinceProgress >= f.noProgressBudget) return Fail(f, FailureResult(f));
  EndDecision d;
  d.step = EndStep::kRetry;
  d.hostLimits = f.hostLimits;
  // Tries are counted from the last one that brought new bytes, itself
  // included, which is tried again at once.
  if (f.progressed) {
    d.failures = 1;
    return d;
  }
  d.failures = f.failures + 1;
  if (!transient || d.failures > f.retries || f.pauseBudget.count() <= 0) return Fail(f, FailureResult(f));
  milliseconds pause = f.firstPause * (1LL << std::min(d.failures - 1, 20));
  if (f.retryAfter) pause = std::max<milliseconds>(pause, *f.retryAfter);
  d.pause = std::min({pause, f.pauseBudget, f.noProgressBudget - f.sinceProgress});
  return d;
}

}  // namespace qm
