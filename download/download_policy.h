// What a download does next, decided from what an exchange answered or how
// it ended: take the bytes, go on over one connection, start over with a new
// version of the file, retire a connection, try again after a pause, or give
// up with which result. Pure functions: no network, no files, no clock, so
// that every rule can be read here and tested as a table.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "download/file_download.h"
#include "download/validator.h"
#include "platform/net/range_fetch.h"

namespace qm {

// What one exchange asked for: the whole body (from -1), or the bytes from
// `from` to `to` (the last one; -1: to the end).
struct Asked {
  std::int64_t from = -1;
  std::int64_t to = -1;
};

// ---------------------------------------------------------------------------
// The head of an answer.

struct HeadFacts {
  Asked asked;
  FetchHead head;
  Validator known;     // the version the download holds bytes of; empty before the first answer
  bool rangesTrusted;  // no range answer of this host was found wrong
  int startOvers;      // start overs for a new version so far
  int mostStartOvers;
};

enum class HeadStep {
  kTake,            // the range asked for, of the version known: its bytes go at their place
  kTakeWhole,       // the whole file from byte 0, of the version known or the first seen
  kStartOverWith,   // the whole file from byte 0 of another version: the part is emptied and this
                    // answer is the new version's first bytes; the other connections stop
  kStartOver,       // a range of another version: every connection stops, the part is emptied and
                    // the file is asked for afresh
  kDistrustRanges,  // a range answer that cannot be right: every connection stops and the file is
                    // asked whole, without ranges, over one connection
  kEndExchange,     // no success: the exchange ends, and how it ended decides (EndFacts::status)
  kFail,            // the file changed too often to be had whole
};

struct HeadDecision {
  HeadStep step = HeadStep::kEndExchange;
  // For kTake, kTakeWhole and kStartOverWith: the version the bytes are of.
  Validator version;
  // For kTakeWhole and kStartOverWith: later tries may ask for ranges (the
  // host serves them, names the length and does not code the body).
  bool ranges = false;
};

HeadDecision DecideHead(const HeadFacts& facts);

// ---------------------------------------------------------------------------
// The end of an exchange.

struct EndFacts {
  FetchError error = FetchError::kNone;  // kNone: the whole answer came
  int status = 0;                        // the status that ended it at its head (kEndExchange), else 0
  bool complete = false;                 // what the exchange was for is all in the file
  bool progressed = false;               // it brought bytes beyond the most the download ever had
  bool saveFailed = false;               // a write failed, or the disk has no room
  bool stopped = false;                  // a stop request
  bool ranged = false;                   // the file comes in ranges, possibly over several connections
  int othersActive = 0;                  // other connections running or waiting to try again
  bool hostLimits = false;               // the host refused a connection beyond some number
  bool everAnswered = false;             // some answer with a body came
  int failures = 0;  // tries in a row of this connection that brought nothing, before this one
  int retries = 4;   // tries allowed after the first that bring nothing
  std::optional<std::chrono::seconds> retryAfter;
  std::chrono::milliseconds pauseBudget{0};    // pauses still allowed in all
  std::chrono::milliseconds sinceProgress{0};  // since the download last brought a new byte
  std::chrono::milliseconds firstPause{1000};
  std::chrono::milliseconds noProgressBudget{120000};
};

enum class EndStep {
  kDone,    // nothing to try again: the piece or the file is whole
  kRetry,   // try again after `pause` (0: at once)
  kRetire,  // the host will not serve this connection: the others go on
  kFail,    // the download ends with `result`
};

struct EndDecision {
  EndStep step = EndStep::kFail;
  std::chrono::milliseconds pause{0};
  int failures = 0;  // the connection's tries in a row without progress from now on
  FileDownloadResult result = FileDownloadResult::kFailed;
  bool hostLimits = false;   // from now on: the host limits connections
  bool goneForGood = false;  // 404 or 410: nothing worth keeping for a later run
};

EndDecision DecideEnd(const EndFacts& facts);

// Tried again: the network, not the request, is at fault.
bool TransientStatus(int status);

}  // namespace qm
