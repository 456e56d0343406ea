// The download command's download: straight into a partial file beside the
// target, surviving a bad network. A transient failure is tried again, going
// on from the bytes already saved where the server serves ranges; a download
// that fails for good or is stopped keeps its bytes for the next one; a large
// file from a server that serves ranges comes over several connections at
// once, a free connection taking half of the largest piece left.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/text.h"

namespace qm {

inline constexpr int kMostConnections = 16;
inline constexpr int kMostRetries = 100;

// The numbers behind the policy. The program uses these defaults; tests
// shorten them.
struct DownloadTuning {
  // The pause before the second try; each further pause is twice the one
  // before, and all of them together stay within `waitBudget` (a
  // Retry-After is honoured up to that). A connection that had brought new
  // bytes is tried again at once.
  std::chrono::milliseconds firstPause{1000};
  std::chrono::milliseconds waitBudget{60000};
  // The download gives up when no new byte came for this long, across its
  // tries and pauses: a dead host ends in minutes, not in tries × stalls.
  std::chrono::milliseconds noProgressBudget{120000};
  // One connection for every this many bytes of the file, up to the number
  // asked for: below it the set-up of another connection costs more than it
  // brings. The first request of a download over several connections asks
  // for this many bytes.
  std::int64_t bytesPerConnection = std::int64_t{4} << 20;
  // The smallest piece a connection asks for; a slow connection's piece is
  // shared out again only when at least twice this is left of it, and only
  // when it would take longer than `slowPiece` to finish.
  std::int64_t smallestPiece = std::int64_t{1} << 20;
  std::chrono::milliseconds slowPiece{2000};
  // A download that would leave less than this free on the target's disk
  // is stopped before it fills it.
  std::int64_t freeSpaceMargin = std::int64_t{64} << 20;
  // Kept partial files not written to for this long go when the folder is
  // next used.
  std::chrono::seconds stalePartialAge{std::chrono::hours(24 * 7)};
  // How often the record of a download under way is brought up to date, so
  // that even a killed program leaves a partial that can be continued.
  std::chrono::milliseconds recordInterval{5000};
  // The network bounds of each exchange: the time to connect (TLS
  // included), and the longest silence once connected.
  std::chrono::milliseconds connectBound{30000};
  std::chrono::milliseconds stallBound{60000};
};

// What the user may choose (quillmere-cli get -x, --retries, --no-resume),
// and the numbers behind it.
struct DownloadSettings {
  int connections = 4;  // 1 .. kMostConnections; 1: one connection
  int retries = 4;      // tries after the first that fail without progress; 0: none
  bool resume = true;   // go on from a partial file kept by an earlier download
  DownloadTuning tuning;
};

// Where a download stands, for the size label, the bar and a front end's
// speed and time left. 64-bit counts.
struct DownloadProgress {
  std::int64_t total = 0;  // the length the bar runs to (0: not announced)
  std::int64_t done = 0;   // the bytes the bar shows against `total`
  std::int64_t saved = 0;  // the bytes of the file saved so far (the size label)
  std::int64_t elapsedMs = 0;
  std::int64_t sinceStart = 0;  // bytes brought by this run (not those found in a partial)
};

enum class FileDownloadResult {
  kSaved,       // the whole file is in place under its name
  kCannotOpen,  // no answer could be had from the address
  kFailed,      // broke off, stalled or was refused after the tries allowed
  kSaveFailed,  // the file cannot be written (no folder, no permission, no room)
  kStopped,     // a stop request
};

// Downloads `url` into `savePath`. `progress` is told where the download
// stands, after the head and then every ~50 ms while bytes arrive and at the
// end; the counts go back only when the download must start over.
FileDownloadResult DownloadToFile(const Text& url, const Text& savePath, const DownloadSettings& settings,
                                  const std::function<void(const DownloadProgress&)>& progress);

}  // namespace qm
