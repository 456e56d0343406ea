// What a download does after each head and each end, as tables: every
// answer a host gives to what was asked, and every way an exchange ends,
// with what happens next. No sockets: the rules alone.
#include "download/download_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

using namespace std::chrono_literals;

// The version most rows already hold: length 1000, strong ETag "v1", no Last-Modified, matching
// the defaults of Whole() and Range(), so a stock head agrees with it unless a row changes a
// field.
const Validator kV1 = Validator::Of(1000, "\"v1\"", "");
const Validator kNone;  // before the first answer

// Builds the head of a full answer with the defaults of the kV1 file; error heads such as 404,
// 416, 503 and 304 are built here too by changing the status and emptying the ETag.
FetchHead Whole(int status = 200, std::string etag = "\"v1\"", std::int64_t length = 1000,
                bool ranges = true) {
  FetchHead h;
  h.status = status;
  h.contentLength = length;
  h.etag = std::move(etag);
  h.acceptsRanges = ranges;
  return h;
}

FetchHead Range(std::int64_t first, std::int64_t last, std::int64_t total = 1000,
                std::string etag = "\"v1\"") {
  // A 206 head whose contentLength is the span's byte count, so Range(500, 749) carries 749 - 500
  // + 1 = 250 bytes; total is the Content-Range total, 1000 by default to match kV1.
  FetchHead h = Whole(206, std::move(etag), last - first + 1);
  h.rangeFirst = first;
  h.rangeLast = last;
  h.rangeTotal = total;
  return h;
}

// Takes the head by value, applies the lambda to that copy and returns it, so a row can clear or
// flip one field of a stock head in place.
template <typename Change>
FetchHead With(FetchHead h, Change change) {
  change(h);
  return h;
}

// Each row gives what was asked, the head that came back, the version already known, whether
// ranges are still trusted and how many start-overs have happened, and expects exactly one
// HeadStep; rows are grouped by the kind of answer, and the first row that fails is named by its
// SCOPED_TRACE.
TEST(DownloadPolicyTest, EveryHeadHasOneNextStep) {
  // A default Asked is a request for the whole file, with no range.
  const Asked whole{};
  const Asked first{0, 99};  // the bounded first request of several connections
  // 250 bytes in the middle of kV1's 1000, so answers that start elsewhere or run past 749 can be
  // told apart from a shorter but valid piece.
  const Asked piece{500, 749};
  // rangesTrusted false means ranges were given up earlier, which is why a 206 to a whole request
  // then ends in kFail, while the same head with trust still on gives kDistrustRanges.
  const struct {
    const char* name;
    Asked asked;
    FetchHead head;
    Validator known;
    bool rangesTrusted;
    int startOvers;
    HeadStep step;
    bool ranges;  // for the whole-file steps: later tries may ask for ranges
  } cases[] = {
      // The first answer names the file.
      {"whole file, ranges served", whole, Whole(), kNone, true, 0, HeadStep::kTakeWhole, true},
      {"whole file, no Accept-Ranges", whole, Whole(200, "\"v1\"", 1000, false), kNone, true, 0,
       HeadStep::kTakeWhole, false},
      {"whole file, no length", whole, With(Whole(), [](FetchHead& h) { h.contentLength.reset(); }), kNone,
       true, 0, HeadStep::kTakeWhole, false},
      {"whole file, coded", whole, With(Whole(), [](FetchHead& h) { h.coded = true; }), kNone, true, 0,
       HeadStep::kTakeWhole, false},
      {"first range answered", first, Range(0, 99), kNone, true, 0, HeadStep::kTake, true},
      {"first range answered whole file", first, Range(0, 999), kNone, true, 0, HeadStep::kDistrustRanges,
       false},
      // Hosts that advertise ranges and answer them with the whole file.
      {"first range answered 200", first, Whole(), kNone, true, 0, HeadStep::kTakeWhole, false},
      {"range answered 200, same version", piece, Whole(), kV1, true, 0, HeadStep::kTakeWhole, false},
      {"range answered 200, new version", piece, Whole(200, "\"v2\""), kV1, true, 0, HeadStep::kStartOverWith,
       true},
      {"range answered 200, new length", piece, Whole(200, "\"v1\"", 2000), kV1, true, 0,
       HeadStep::kStartOverWith, true},
      {"whole answered, new version", whole, Whole(200, "\"v2\""), kV1, true, 0, HeadStep::kStartOverWith,
       true},
      // A range of the version known, or of another one.
      {"piece as asked", piece, Range(500, 749), kV1, true, 0, HeadStep::kTake, true},
      {"piece shorter than asked", piece, Range(500, 600), kV1, true, 0, HeadStep::kTake, true},
      {"piece of a new version", piece, Range(500, 749, 1000, "\"v2\""), kV1, true, 0, HeadStep::kStartOver,
       false},
      {"piece of a new length", piece, Range(500, 749, 1200), kV1, true, 0, HeadStep::kStartOver, false},
      {"piece, ETag gone", piece, Range(500, 749, 1000, ""), kV1, true, 0, HeadStep::kStartOver, false},
      {"piece, weak ETag known as nothing", piece, Range(500, 749, 1000, "W/\"x\""),
       Validator::Of(1000, "W/\"x\"", ""), true, 0, HeadStep::kTake, true},
      {"piece by Last-Modified", piece,
       With(Range(500, 749, 1000, ""),
            [](FetchHead& h) { h.lastModified = "Sat, 12 Dec 2026 10:00:00 GMT"; }),
       Validator::Of(1000, "", "Sat, 12 Dec 2026 10:00:00 GMT"), true, 0, HeadStep::kTake, true},
      {"piece, Last-Modified changed", piece,
       With(Range(500, 749, 1000, ""),
            [](FetchHead& h) { h.lastModified = "Sun, 13 Dec 2026 10:00:00 GMT"; }),
       Validator::Of(1000, "", "Sat, 12 Dec 2026 10:00:00 GMT"), true, 0, HeadStep::kStartOver, false},
      {"416 to a piece", piece, Whole(416, "\"v1\"", 0), kV1, true, 0, HeadStep::kStartOver, false},
      {"416 before anything is known", first, Whole(416, "", 0), kNone, true, 0, HeadStep::kDistrustRanges,
       false},
      // Range answers that cannot be right.
      {"another start", piece, Range(0, 249), kV1, true, 0, HeadStep::kDistrustRanges, false},
      {"beyond what was asked", piece, Range(500, 999), kV1, true, 0, HeadStep::kDistrustRanges, false},
      {"no Content-Range", piece, With(Range(500, 749), [](FetchHead& h) { h.rangeFirst.reset(); }), kV1,
       true, 0, HeadStep::kDistrustRanges, false},
      {"unknown total", piece, With(Range(500, 749), [](FetchHead& h) { h.rangeTotal.reset(); }), kV1, true,
       0, HeadStep::kDistrustRanges, false},
      {"unreadable", piece, With(Range(500, 749), [](FetchHead& h) { h.rangeUnreadable = true; }), kV1, true,
       0, HeadStep::kDistrustRanges, false},
      {"coded range", piece, With(Range(500, 749), [](FetchHead& h) { h.coded = true; }), kV1, true, 0,
       HeadStep::kDistrustRanges, false},
      {"206 to a whole request", whole, Range(0, 999), kNone, true, 0, HeadStep::kDistrustRanges, false},
      {"206 after ranges were given up", whole, Range(0, 999), kV1, false, 0, HeadStep::kFail, false},
      {"200 after ranges were given up", whole, Whole(), kV1, false, 0, HeadStep::kTakeWhole, false},
      // A file that keeps changing is given up.
      {"third new version", piece, Range(500, 749, 1000, "\"v4\""), kV1, true, 2, HeadStep::kStartOver,
       false},
      {"fourth new version", piece, Range(500, 749, 1000, "\"v5\""), kV1, true, 3, HeadStep::kFail, false},
      {"fourth new version whole", piece, Whole(200, "\"v5\""), kV1, true, 3, HeadStep::kFail, false},
      // No success: the end decides.
      {"404", piece, Whole(404, ""), kV1, true, 0, HeadStep::kEndExchange, false},
      {"503", first, Whole(503, ""), kNone, true, 0, HeadStep::kEndExchange, false},
      {"304", whole, Whole(304, ""), kNone, true, 0, HeadStep::kEndExchange, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last field, 3, is the start-over bound the "new version" rows reach: with startOvers at
    // 2 a changed version still gives kStartOver, at 3 it gives kFail.
    const HeadDecision d = DecideHead({c.asked, c.head, c.known, c.rangesTrusted, c.startOvers, 3});
    EXPECT_EQ(d.step, c.step);
    // ranges is asserted only for the steps that take or restart a whole file; for other steps the
    // rows' ranges value is never compared.
    if (d.step == HeadStep::kTakeWhole || d.step == HeadStep::kStartOverWith) {
      EXPECT_EQ(d.ranges, c.ranges);
    }
  }
}

// Checks which version a decision records, since later pieces are held to it.
TEST(DownloadPolicyTest, TheVersionTakenIsTheOneTheBytesAreOf) {
  // The first range names the whole file's length and version.
  HeadDecision d = DecideHead({{0, 99}, Range(0, 99, 5000, "\"a\""), kNone, true, 0, 3});
  // The version's length comes from the range total, 5000, not from the 100-byte contentLength of
  // this first piece.
  EXPECT_EQ(d.version, Validator::Of(5000, "\"a\"", ""));
  // A new version from a whole answer is that answer's; a weak ETag names none.
  d = DecideHead({{500, 749}, Whole(200, "W/\"b\"", 3000), kV1, true, 0, 3});
  EXPECT_EQ(d.step, HeadStep::kStartOverWith);
  // The weak ETag is dropped, leaving a version of length 3000 alone; a weak ETag that equals the
  // known one is still taken as a match in the table above.
  EXPECT_EQ(d.version, Validator::Of(3000, "", ""));
  EXPECT_FALSE(d.version.NamesVersion());
  // A coded whole answer has no length to hold the file to.
  d = DecideHead({{}, With(Whole(), [](FetchHead& h) { h.coded = true; }), kNone, true, 0, 3});
  // A length of -1 stands for no length to hold the file to, because a coded body's size on the
  // wire says nothing of the file's size.
  EXPECT_EQ(d.version.length, -1);
}

// Stock end facts: 4 retries, a 60 s pause budget, a 1 s first pause and a 120 s no-progress
// budget; everAnswered is true, so failures report kFailed rather than kCannotOpen.
EndFacts Ended(FetchError error, int status = 0) {
  EndFacts f;
  f.error = error;
  f.status = status;
  f.everAnswered = true;
  f.retries = 4;
  f.pauseBudget = 60s;
  f.firstPause = 1s;
  f.noProgressBudget = 120s;
  return f;
}

// Same copy-and-change helper as for heads, overloaded for EndFacts.
template <typename Change>
EndFacts With(EndFacts f, Change change) {
  change(f);
  return f;
}

// Each row gives how an exchange ended and expects one EndStep; the pause doubles from firstPause
// with each earlier failure, so failures 2 gives 1 s x 2 x 2 = 4 s, and the counter reaching 5
// with retries 4 ends the download.
TEST(DownloadPolicyTest, EveryEndHasOneNextStep) {
  using R = FileDownloadResult;
  const struct {
    const char* name;
    EndFacts facts;
    EndStep step;
    // Checked only for kRetry rows; result is checked only for kFail rows, so the kFailed in other
    // rows is filler.
    std::chrono::milliseconds pause;
    int failures;
    R result;
  } cases[] = {
      {"piece whole", With(Ended(FetchError::kNone), [](EndFacts& f) { f.complete = true; }), EndStep::kDone,
       0ms, 0, R::kFailed},
      // Retries: at once after new bytes, else 1, 2, 4, 8 s, five tries in a row.
      {"cut after new bytes", With(Ended(FetchError::kBroken), [](EndFacts& f) { f.progressed = true; }),
       EndStep::kRetry, 0ms, 1, R::kFailed},
      {"cut, nothing new", Ended(FetchError::kBroken), EndStep::kRetry, 1s, 1, R::kFailed},
      {"reset, third try", With(Ended(FetchError::kBroken), [](EndFacts& f) { f.failures = 2; }),
       EndStep::kRetry, 4s, 3, R::kFailed},
      {"stall, fourth try", With(Ended(FetchError::kTimedOut), [](EndFacts& f) { f.failures = 3; }),
       EndStep::kRetry, 8s, 4, R::kFailed},
      {"fifth try in a row", With(Ended(FetchError::kBroken), [](EndFacts& f) { f.failures = 4; }),
       EndStep::kFail, 0ms, 5, R::kFailed},
      {"refused connection", Ended(FetchError::kCannotConnect), EndStep::kRetry, 1s, 1, R::kFailed},
      {"ended early without error", Ended(FetchError::kNone), EndStep::kRetry, 1s, 1, R::kFailed},
      {"408", Ended(FetchError::kRefused, 408), EndStep::kRetry, 1s, 1, R::kFailed},
      {"429", Ended(FetchError::kRefused, 429), EndStep::kRetry, 1s, 1, R::kFailed},
      {"503", Ended(FetchError::kRefused, 503), EndStep::kRetry, 1s, 1, R::kFailed},
      {"Retry-After within the budget",
       With(Ended(FetchError::kRefused, 503), [](EndFacts& f) { f.retryAfter = 5s; }), EndStep::kRetry, 5s, 1,
       R::kFailed},
      {"Retry-After beyond the budget",
       With(Ended(FetchError::kRefused, 503),
            [](EndFacts& f) {
              // The 3600 s Retry-After exceeds the 45 s pause budget, so the pause is cut to 45 s
              // rather than refused.
              f.retryAfter = 3600s;
              f.pauseBudget = 45s;
            }),
       EndStep::kRetry, 45s, 1, R::kFailed},
      {"waiting budget spent", With(Ended(FetchError::kBroken), [](EndFacts& f) { f.pauseBudget = 0s; }),
       EndStep::kFail, 0ms, 1, R::kFailed},
      {"--retries 0", With(Ended(FetchError::kBroken), [](EndFacts& f) { f.retries = 0; }), EndStep::kFail,
       0ms, 0, R::kFailed},
      // Two minutes without a new byte end the download, pauses included.
      {"no progress for the budget",
       With(Ended(FetchError::kTimedOut), [](EndFacts& f) { f.sinceProgress = 120s; }), EndStep::kFail, 0ms,
       0, R::kFailed},
      {"pause cut to the budget",
       With(Ended(FetchError::kTimedOut),
            [](EndFacts& f) {
              // With a 120 s budget, 118500 ms since the last new byte leaves 1500 ms; the third
              // try's 4 s backoff is cut to that.
              f.sinceProgress = 118500ms;
              f.failures = 2;
            }),
       EndStep::kRetry, 1500ms, 3, R::kFailed},
      // Refusals that trying again does not mend.
      {"404", Ended(FetchError::kRefused, 404), EndStep::kFail, 0ms, 0, R::kFailed},
      {"403", Ended(FetchError::kRefused, 403), EndStep::kFail, 0ms, 0, R::kFailed},
      {"certificate", Ended(FetchError::kCertificate), EndStep::kFail, 0ms, 0, R::kFailed},
      {"too large when decoded", Ended(FetchError::kTooLarge), EndStep::kFail, 0ms, 0, R::kFailed},
      {"bad coding", Ended(FetchError::kBadContent), EndStep::kFail, 0ms, 0, R::kFailed},
      {"never reached",
       With(Ended(FetchError::kCannotConnect),
            [](EndFacts& f) {
              // Never answered and no retries left gives kCannotOpen; a row that did get an
              // answer, even a 404 with everAnswered false, reports kFailed instead.
              f.everAnswered = false;
              f.retries = 0;
            }),
       EndStep::kFail, 0ms, 0, R::kCannotOpen},
      {"untrusted, never answered",
       With(Ended(FetchError::kCertificate), [](EndFacts& f) { f.everAnswered = false; }), EndStep::kFail,
       0ms, 0, R::kCannotOpen},
      {"404, never answered",
       With(Ended(FetchError::kRefused, 404), [](EndFacts& f) { f.everAnswered = false; }), EndStep::kFail,
       0ms, 0, R::kFailed},
      {"no room", With(Ended(FetchError::kRefused), [](EndFacts& f) { f.saveFailed = true; }), EndStep::kFail,
       0ms, 0, R::kSaveFailed},
      {"stop request", Ended(FetchError::kStopped), EndStep::kFail, 0ms, 0, R::kStopped},
      // Several connections: a host that will not serve one more.
      {"extra connection refused",
       With(Ended(FetchError::kCannotConnect),
            [](EndFacts& f) {
              // With other connections still running, a refused ranged connection is retired
              // instead of retried, and its range is not counted as a failure.
              f.ranged = true;
              f.othersActive = 2;
            }),
       EndStep::kRetire, 0ms, 0, R::kFailed},
      {"extra connection 403",
       With(Ended(FetchError::kRefused, 403),
            [](EndFacts& f) {
              f.ranged = true;
              f.othersActive = 1;
            }),
       EndStep::kRetire, 0ms, 0, R::kFailed},
      {"last connection 403 once the host limits",
       With(Ended(FetchError::kRefused, 403),
            [](EndFacts& f) {
              // Once the host is known to limit connections, a 403 on the last ranged connection
              // is treated as a passing refusal and retried after the first pause.
              f.ranged = true;
              f.hostLimits = true;
            }),
       EndStep::kRetry, 1s, 1, R::kFailed},
      {"cut with others running, after new bytes",
       With(Ended(FetchError::kBroken),
            [](EndFacts& f) {
              // Progress outweighs the others running: a cut connection that brought new bytes is
              // retried at once rather than retired.
              f.ranged = true;
              f.othersActive = 3;
              f.progressed = true;
            }),
       EndStep::kRetry, 0ms, 1, R::kFailed},
  };
  // Each row's step is checked first; pause, failures and result are compared only where that step
  // gives them meaning.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EndDecision d = DecideEnd(c.facts);
    EXPECT_EQ(d.step, c.step);
    if (d.step == EndStep::kRetry) {
      EXPECT_EQ(d.pause, c.pause);
      EXPECT_EQ(d.failures, c.failures);
    }
    if (d.step == EndStep::kFail) {
      EXPECT_EQ(d.result, c.result);
    }
  }
  // 404 and 410 leave nothing worth keeping for a later run.
  EXPECT_TRUE(DecideEnd(Ended(FetchError::kRefused, 410)).goneForGood);
  EXPECT_FALSE(DecideEnd(Ended(FetchError::kBroken)).goneForGood);
  // Retiring an extra connection sets hostLimits in the decision, the flag a later EndFacts
  // carries in the "last connection 403" row.
  EXPECT_TRUE(DecideEnd(With(Ended(FetchError::kCannotConnect), [](EndFacts& f) {
                f.ranged = true;
                f.othersActive = 1;
              })).hostLimits);
}

}  // namespace
}  // namespace qm
