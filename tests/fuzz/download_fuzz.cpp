// The download engine against a simulated host on 127.0.0.1. Each input is
// decoded into a script for the host (a small generated file, its versions
// and validators, and per request the status, headers, body, a drop, delays
// and what a range gets) and into the download's settings (connections,
// retries, resume, an earlier file of the same name, a part left by an
// earlier run); the real DownloadToFile then runs against it with short
// pauses and bounds, and what it leaves is checked against what the host
// served. A violation is printed with the run's requests and aborts.
//
// The answer to a request depends only on its place among the run's
// requests and on its Range and If-Range (and, for a host of one connection
// at a time, on the connections open), never on the time: with one
// connection a run is repeated exactly; with several, the order in which
// their requests arrive decides which rule meets which range.
//
// The input, byte by byte (missing bytes read as 0):
//   0  connections - 1 (bits 0-1), retries (2-3), no resume (4), an earlier
//      file of the name (5), size class (6-7: 200 B, 1 KiB, 16 KiB, 96 KiB up)
//   1-2  the size within its class (little endian)
//   3  the seed of the file's bytes
//   4  the request from which a new version is served (bits 0-3, 0: none),
//      the new version has another length (4), validators (5-7: strong ETag,
//      ETag and Last-Modified, weak ETag and Last-Modified, Last-Modified,
//      weak ETag, none, ...)
//   5  ranges not advertised (0), If-Range ignored (1), one connection at a
//      time (2), what is in the folder from before (3-5: nothing, nothing,
//      the part of a stopped download of the file, of another file, of the
//      new version; a part with a record made here, with a record that does
//      not fit, with a record of garbage), how the host answers once the
//      rules are used up (6-7: as it should, 200 to every range, 503, another range)
//   6  how many requests the rules answer (bits 0-4), the number of rules - 1 (5-7)
//   7  where the earlier download stops, or the spans of a made record
//   8… three bytes a rule: the kind (bits 0-3: see Kind), no validators (4),
//      no Accept-Ranges (5), Retry-After (6); a drop after (n - 1) / 254 of
//      the file (0: none); a delay before the head (bits 0-2, ms) and pieces
//      of 8, 16 or 24 KiB with 1 ms between them (3-4), which the answers
//      after the rules keep from the first rule.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/busy.h"
#include "download/file_download.h"
#include "download/resume_record.h"
#include "platform/codepage/codepage.h"
#include "tests/support/loopback_server.h"

#ifndef _WIN32
#include <unistd.h>
#else
#include <process.h>
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::test::HostedFile;
using qm::test::LoopbackServer;
using qm::test::RangeAnswer;
using qm::test::RecordedRequest;
using qm::test::Reply;

namespace {

constexpr std::size_t kNever = static_cast<std::size_t>(-1);
constexpr char kName[] = "file.bin";
constexpr std::int64_t kSmallestPiece = 4 << 10;
// The longest a run may take: its pauses and the host's delays are a few
// milliseconds, and the no-progress budget is short.
constexpr auto kLongestRun = 8s;

// Short pauses and bounds, and small files worth several connections.
qm::DownloadTuning Tuning() {
  qm::DownloadTuning t;
  t.firstPause = 1ms;
  t.waitBudget = 100ms;
  t.noProgressBudget = 1500ms;
  t.bytesPerConnection = 16 << 10;
  t.smallestPiece = kSmallestPiece;
  t.slowPiece = 30ms;
  t.freeSpaceMargin = 0;
  t.recordInterval = 10ms;
  t.connectBound = 300ms;
  t.stallBound = 300ms;
  return t;
}

// The input, read a byte at a time; zeros once it is used up.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

enum class Kind : std::uint8_t {
  kHonest,        // 200, or 206 with the range asked for
  kWhole,         // 200 and the whole file to a range, ranges advertised all the same
  kOtherRange,    // 206 with another range, named truly
  kNoRange,       // 206 without Content-Range
  kStarRange,     // 206 with "Content-Range: bytes */SIZE"
  kGarbledRange,  // 206 with a Content-Range nobody can read
  kCutHalfway,    // a 206 drops after half of its bytes
  kChunked,       // honest, chunked
  kNoLength,      // honest, no Content-Length: the end of the body is the end of the connection
  k503,
  k500,
  k429,
  k408,
  k404,
  k403,
  k416,
};

const char* const kKindNames[] = {
    "honest",    "whole", "other-range", "no-range", "star-range", "garbled-range", "cut-halfway", "chunked",
    "no-length", "503",   "500",         "429",      "408",        "404",           "403",         "416"};

struct Rule {
  Kind kind = Kind::kHonest;
  bool noValidators = false;
  bool noAcceptRanges = false;
  bool retryAfter = false;
  std::size_t dropAfter = kNever;
  int delayMs = 0;
  std::size_t pieceSize = 0;
};

enum class Before { kNothing, kStoppedRun, kMadeRecord, kUnfitRecord, kGarbageRecord };

// A file's bytes and the validators its host sends.
struct Version {
  std::string bytes;
  std::string etag;
  std::string lastModified;
};

struct Script {
  qm::DownloadSettings settings;
  bool earlierFile = false;
  std::size_t size = 0;
  std::uint8_t seed = 0;
  std::size_t changeAt = kNever;  // the request from which versions[1] is served
  bool advertise = true;
  bool ignoreIfRange = false;
  bool oneConnection = false;
  Before before = Before::kNothing;
  int beforeContent = 0;  // the file of the earlier part: 0 this one, 1 the new version, 2 another
  std::uint8_t beforeAt = 0;
  std::size_t troubled = 0;  // requests answered by `rules`
  std::vector<Rule> rules;
  Rule last;                       // every request after those
  std::vector<Version> versions;   // as served: [0] first, [1] from `changeAt` on
  Version other;                   // another file, for an earlier part that is not of this one
  std::int64_t mostKnownSize = 0;  // the largest length a record or a version names
};

std::uint64_t Mix(std::uint64_t x) {  // splitmix64
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Bytes that differ from file to file and from place to place, so that a
// piece put in the wrong place or taken from another file shows; some files
// hold a long run of zeros, which the engine does not write.
Version MakeVersion(std::uint8_t seed, int index, std::size_t size, int style) {
  Version v;
  v.bytes.resize(size);
  const std::uint64_t key = (std::uint64_t{seed} << 40) ^ (std::uint64_t(index) << 32) ^ size;
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t x = Mix(key * 0x100000001B3ULL + i / 8);
    for (std::size_t j = 0; j < 8 && i + j < size; ++j) v.bytes[i + j] = static_cast<char>(x >> (8 * j));
  }
  if ((seed & 3) == 3 && size >= 4096) {
    std::fill(v.bytes.begin() + static_cast<std::ptrdiff_t>(size / 4),
              v.bytes.begin() + static_cast<std::ptrdiff_t>(size / 4 + size / 3), '\0');
  }
  // Validators made from what makes the bytes: another file has others.
  char etag[64];
  std::snprintf(etag, sizeof etag, "\"q%02x.%d.%zu\"", seed, index, size);
  char modified[64];
  const unsigned stamp = seed * 4u + static_cast<unsigned>(index);
  std::snprintf(modified, sizeof modified, "Mon, %02u Nov 2026 %02u:%02u:%02u GMT", 1 + stamp / 86400 % 28,
                stamp / 3600 % 24, stamp / 60 % 60, stamp % 60);
  const bool strong = style == 0 || style == 1 || style == 6 || style == 7;
  const bool weak = style == 2 || style == 4;
  const bool withDate = style == 1 || style == 2 || style == 3 || style == 7;
  if (strong) v.etag = etag;
  if (weak) v.etag = std::string("W/") + etag;
  if (withDate) v.lastModified = modified;
  return v;
}

Script Decode(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  Script s;
  const std::uint8_t a = in.Byte();
  s.settings.connections = 1 + (a & 3);
  s.settings.retries = (a >> 2) & 3;
  s.settings.tuning = Tuning();
  s.settings.resume = (a & 0x10) == 0;
  s.earlierFile = (a & 0x20) != 0;
  static const std::size_t kSizeFrom[] = {200, 1 << 10, 16 << 10, 96 << 10};
  static const std::size_t kSizeSpan[] = {1000, 15 << 10, 80 << 10, 160 << 10};
  const std::size_t fine = in.Byte() | std::size_t{in.Byte()} << 8;
  s.size = kSizeFrom[a >> 6] + fine % kSizeSpan[a >> 6];
  s.seed = in.Byte();
  const std::uint8_t v = in.Byte();
  if ((v & 15) != 0) s.changeAt = v & 15;
  int style = v >> 5;
  // Two versions must be told apart by what the host says of them.
  if (s.changeAt != kNever && (style == 4 || style == 5)) style = 0;
  s.versions.push_back(MakeVersion(s.seed, 0, s.size, style));
  s.versions.push_back(MakeVersion(s.seed, 1, (v & 16) ? s.size * 3 / 4 + 1 : s.size, style));
  s.other = MakeVersion(static_cast<std::uint8_t>(s.seed ^ 0x55), 0, s.size, style);
  const std::uint8_t h = in.Byte();
  s.advertise = (h & 1) == 0;
  s.ignoreIfRange = (h & 2) != 0;
  s.oneConnection = (h & 4) != 0;
  switch ((h >> 3) & 7) {
    case 2:
    case 3:
    case 4:
      s.before = Before::kStoppedRun;
      s.beforeContent = ((h >> 3) & 7) == 2 ? 0 : ((h >> 3) & 7) == 3 ? 2 : 1;
      break;
    case 5:
      s.before = Before::kMadeRecord;
      break;
    case 6:
      s.before = Before::kUnfitRecord;
      break;
    case 7:
      s.before = Before::kGarbageRecord;
      break;
    default:
      break;
  }
  static const Kind kLast[] = {Kind::kHonest, Kind::kWhole, Kind::k503, Kind::kOtherRange};
  s.last.kind = kLast[h >> 6];
  const std::uint8_t t = in.Byte();
  s.troubled = t & 31;
  s.beforeAt = in.Byte();
  const int rules = 1 + (t >> 5);
  for (int i = 0; i < rules; ++i) {
    Rule r;
    const std::uint8_t k = in.Byte();
    r.kind = static_cast<Kind>(k & 15);
    r.noValidators = (k & 16) != 0 && s.changeAt == kNever;
    r.noAcceptRanges = (k & 32) != 0;
    r.retryAfter = (k & 64) != 0;
    const std::uint8_t d = in.Byte();
    if (d != 0) r.dropAfter = (d - 1u) * s.size / 254;
    // A body without a length that breaks off looks whole: no host can be
    // told from an honest one then.
    if (r.kind == Kind::kNoLength) r.dropAfter = kNever;
    const std::uint8_t w = in.Byte();
    r.delayMs = w & 7;
    r.pieceSize = std::size_t{(w >> 3) & 3u} * (8 << 10);
    s.rules.push_back(r);
  }
  // The host's pace stays what the first rule made it.
  s.last.delayMs = s.rules[0].delayMs;
  s.last.pieceSize = s.rules[0].pieceSize;
  s.mostKnownSize =
      static_cast<std::int64_t>(std::max(s.versions[0].bytes.size(), s.versions[1].bytes.size()));
  return s;
}

// Whether the host keeps the rules: the download must then end with the file.
bool Honest(const Rule& r) {
  return (r.kind == Kind::kHonest || r.kind == Kind::kWhole || r.kind == Kind::kChunked ||
          r.kind == Kind::kNoLength) &&
         r.dropAfter == kNever && !r.noValidators && !r.noAcceptRanges;
}

bool HonestHost(const Script& s) {
  if (s.oneConnection || !Honest(s.last) || s.settings.retries < 1) return false;
  for (std::size_t i = 0; i < s.rules.size() && i < s.troubled; ++i) {
    if (!Honest(s.rules[i])) return false;
  }
  return true;
}

// The host of one run, as the server's handler; copies share it.
struct Host {
  std::shared_ptr<const Script> script;
  std::mutex mutex;
  std::vector<std::string> log;
  bool served[2] = {false, false};

  Reply Answer(const RecordedRequest& request) {
    const Script& s = *script;
    const std::size_t i = request.index;
    const Rule& rule = i < s.troubled ? s.rules[i % s.rules.size()] : s.last;
    const int v = s.changeAt != kNever && i >= s.changeAt ? 1 : 0;
    const Version& version = s.versions[static_cast<std::size_t>(v)];
    Reply reply;
    const auto status = [&](int code) {
      reply = Reply::Status(code, "<html>not now</html>");
      if (rule.retryAfter) reply.headers.emplace_back("Retry-After", "1");
      if (code == 416)
        reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(version.bytes.size()));
    };
    switch (rule.kind) {
      case Kind::k503:
        status(503);
        break;
      case Kind::k500:
        status(500);
        break;
      case Kind::k429:
        status(429);
        break;
      case Kind::k408:
        status(408);
        break;
      case Kind::k404:
        status(404);
        break;
      case Kind::k403:
        status(403);
        break;
      case Kind::k416:
        status(416);
        break;
      default: {
        HostedFile file;
        file.body = version.bytes;
        file.etag = rule.noValidators ? "" : version.etag;
        file.lastModified = rule.noValidators ? "" : version.lastModified;
        file.advertiseRanges = s.advertise && !rule.noAcceptRanges;
        file.ranges = rule.kind != Kind::kWhole;
        file.ignoreIfRange = s.ignoreIfRange;
        file.connectionLimit = s.oneConnection ? 1 : 0;
        file.rangeAnswer = rule.kind == Kind::kOtherRange     ? RangeAnswer::kOther
                           : rule.kind == Kind::kNoRange      ? RangeAnswer::kNoContentRange
                           : rule.kind == Kind::kStarRange    ? RangeAnswer::kStarRange
                           : rule.kind == Kind::kGarbledRange ? RangeAnswer::kGarbledRange
                                                              : RangeAnswer::kAsked;
        file.partialBreaksHalfway = rule.kind == Kind::kCutHalfway;
        file.dropAfter = rule.dropAfter;
        reply = qm::test::ServeFile(request, file);
        reply.chunked = rule.kind == Kind::kChunked;
        reply.contentLength = rule.kind != Kind::kNoLength;
      }
    }
    reply.delayBeforeHead = std::chrono::milliseconds(rule.delayMs);
    reply.pieceSize = rule.pieceSize;
    reply.pieceDelay = rule.pieceSize ? 1ms : 0ms;
    std::lock_guard lock(mutex);
    if (reply.status >= 200 && reply.status < 300) served[v] = true;
    std::string line = "#" + std::to_string(i) + " Range=" + request.Header("Range") +
                       " If-Range=" + request.Header("If-Range") + " -> " + std::to_string(reply.status) +
                       " v" + std::to_string(v + 1) + " " + kKindNames[static_cast<int>(rule.kind)];
    if (reply.dropAfter != kNever) line += " drop@" + std::to_string(reply.dropAfter);
    for (const auto& [name, value] : reply.headers) {
      if (name == "Content-Range") line += " CR=" + value;
    }
    log.push_back(std::move(line));
    return reply;
  }
};

const fs::path& Scratch() {
  // Never destroyed: the clean-up runs at exit, after the destructors of
  // statics made before it was registered.
  static const fs::path& dir = *[] {
#ifdef _WIN32
    const fs::path memory = fs::temp_directory_path();
    const int pid = _getpid();
#else
    const fs::path memory = "/dev/shm";
    const int pid = static_cast<int>(::getpid());
#endif
    auto* d = new fs::path(memory / ("quillmere-download-fuzz-" + std::to_string(pid)));
    fs::create_directories(*d);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(Scratch(), ec);
    });
    return d;
  }();
  return dir;
}

LoopbackServer& Server() {
  // One for the whole process, given a new handler for each input; never
  // destroyed, so that no exit waits for its threads.
  static LoopbackServer& server =
      *new LoopbackServer([](const RecordedRequest&) { return Reply::Status(404); });
  return server;
}

// Until no connection is open and none arrives for a while, so that a
// request the engine sent before it gave up counts with its run.
void Settle() {
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  std::size_t seen = Server().Connections();
  for (int quiet = 0; quiet < 4 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
    const std::size_t now = Server().Connections();
    quiet = now == seen && Server().OpenConnections() == 0 ? quiet + 1 : 0;
    seen = now;
  }
}

std::optional<std::string> Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class Check {
 public:
  Check(const Script& s, const char* stage) : s_(s), stage_(stage) {}
  void Expect(bool ok, const std::string& what) {
    if (!ok) failures_.push_back(what);
  }
  // Prints what went wrong with the run's requests, and aborts.
  // QUILLMERE_FUZZ_VERBOSE=1 prints every run.
  void Done(const std::vector<std::string>& log, qm::FileDownloadResult result) const {
    static const bool verbose = std::getenv("QUILLMERE_FUZZ_VERBOSE") != nullptr;
    if (failures_.empty() && !verbose) return;
    std::fprintf(
        stderr, "download_fuzz: %s run: size %zu seed %u, %d connections, %d retries, resume %d, result %d\n",
        stage_, s_.size, s_.seed, s_.settings.connections, s_.settings.retries, s_.settings.resume,
        static_cast<int>(result));
    for (const std::string& f : failures_) std::fprintf(stderr, "  VIOLATION: %s\n", f.c_str());
    for (const std::string& line : log) std::fprintf(stderr, "  %s\n", line.c_str());
    if (!failures_.empty()) std::abort();
  }

 private:
  const Script& s_;
  const char* stage_;
  std::vector<std::string> failures_;
};

fs::path Target() { return Scratch() / kName; }
fs::path Part() { return Scratch() / (std::string(".") + kName + ".quillmere-part"); }
fs::path Record() { return Scratch() / (std::string(".") + kName + ".quillmere-part.info"); }

// What is beside the file: the part and its record agree, or neither is
// there; nothing else was left.
void CheckFolder(Check& check) {
  for (const auto& entry : fs::directory_iterator(Scratch())) {
    const fs::path name = entry.path().filename();
    check.Expect(name == kName || entry.path() == Part() || entry.path() == Record(),
                 "left in the folder: " + name.string());
  }
  const bool part = fs::exists(Part());
  const bool record = fs::exists(Record());
  check.Expect(part == record, std::string("the part ") + (part ? "is" : "is not") + " there, its record " +
                                   (record ? "is" : "is not"));
  if (!part || !record) return;
  const std::optional<qm::ResumeRecord> r = qm::ResumeRecord::Read(Read(Record()).value_or(""));
  check.Expect(r.has_value(), "the part's record cannot be read");
  if (!r) return;
  const auto partSize = static_cast<std::int64_t>(fs::file_size(Part()));
  check.Expect(r->total == partSize, "the record says " + std::to_string(r->total) + " bytes, the part has " +
                                         std::to_string(partSize));
  for (const qm::ByteSpan& span : r->left) {
    check.Expect(span.first >= 0 && span.first < span.end && span.end <= partSize,
                 "a span of the record outside the part: " + std::to_string(span.first) + "-" +
                     std::to_string(span.end));
  }
}

// "bytes=A-B" or "bytes=A-" from a byte of the largest file there is to know
// of (the end may lie beyond: the length is not known before the first
// answer); the bytes it asks for of that file, or nullopt.
std::optional<std::uint64_t> RangeAsked(const std::string& range, std::uint64_t most) {
  if (range.rfind("bytes=", 0) != 0) return std::nullopt;
  const std::size_t dash = range.find('-', 6);
  if (dash == std::string::npos) return std::nullopt;
  const std::string first = range.substr(6, dash - 6);
  const std::string last = range.substr(dash + 1);
  const auto digits = [](const std::string& t) {
    return !t.empty() && t.size() < 19 && t.find_first_not_of("0123456789") == std::string::npos;
  };
  if (!digits(first) || (!last.empty() && !digits(last))) return std::nullopt;
  const std::uint64_t a = std::stoull(first);
  const std::uint64_t b = last.empty() ? most - 1 : std::stoull(last);
  if (a >= most || b < a) return std::nullopt;
  return std::min(b, most - 1) - a + 1;
}

qm::FileDownloadResult Download(const qm::DownloadSettings& settings,
                                const std::function<void(const qm::DownloadProgress&)>& progress) {
  const qm::Text target = qm::Utf8ToCp936(Target().string());
  return qm::DownloadToFile(qm::Utf8ToCp936(Server().Origin() + "/" + kName), target, settings, progress);
}

// A download of `content` stopped part-way, as a closed window or Ctrl-C
// leaves it: the stop comes once the host has sent that many bytes.
void StoppedRun(const Script& s, const Version& content) {
  struct Earlier {
    Version content;
    std::atomic<std::uint64_t> sent{0};
    std::uint64_t stopAt = 0;
    std::atomic<bool> armed{true};
  };
  auto host = std::make_shared<Earlier>();
  host->content = content;
  host->stopAt = content.bytes.size() * s.beforeAt / 256;
  Server().ClearRequests();
  Server().SetHandler([host](const RecordedRequest& request) {
    HostedFile file;
    file.size = host->content.bytes.size();
    file.generator = [host](std::uint64_t offset, char* out, std::size_t size) {
      std::memcpy(out, host->content.bytes.data() + offset, size);
      if ((host->sent += size) >= host->stopAt && host->armed) qm::RequestStop();
    };
    file.etag = host->content.etag;
    file.lastModified = host->content.lastModified;
    Reply reply = qm::test::ServeFile(request, file);
    reply.pieceSize = 4096;
    reply.pieceDelay = 1ms;
    return reply;
  });
  const qm::FileDownloadResult result = Download(s.settings, {});
  // A connection still sending must not stop the next download.
  host->armed = false;
  Settle();
  qm::ClearStopRequest();
  Check check(s, "earlier");
  CheckFolder(check);
  check.Done({}, result);
}

// A part and a record written here: the bytes of this file outside the spans
// the record names as missing, zeros or the file's bytes inside them.
void MadeRecord(const Script& s, bool fits) {
  const Version& v = s.versions[0];
  qm::ResumeRecord record;
  record.total = static_cast<std::int64_t>(v.bytes.size());
  record.etag = v.etag.empty() || v.etag.starts_with("W/") ? "\"q-made\"" : v.etag;
  record.lastModified = v.lastModified;
  std::string part = v.bytes;
  std::uint64_t x = Mix(s.beforeAt + 1u);
  std::int64_t at = 0;
  for (int i = 0; i < 4 && at < record.total; ++i) {
    x = Mix(x);
    const std::int64_t first =
        at + static_cast<std::int64_t>(x % static_cast<std::uint64_t>(record.total - at));
    const std::int64_t end =
        first + 1 + static_cast<std::int64_t>((x >> 32) % static_cast<std::uint64_t>(record.total - first));
    record.left.push_back({first, end});
    if (x & 1) {
      std::fill(part.begin() + static_cast<std::ptrdiff_t>(first),
                part.begin() + static_cast<std::ptrdiff_t>(end), '\0');
    }
    at = end + 1;
  }
  if (!fits) {
    // Another length than the part's, or a span beyond it.
    if (x & 2) {
      record.total += 1 + static_cast<std::int64_t>(x % 1000);
    } else {
      part.resize(part.size() / 2);
    }
  }
  Write(Part(), part);
  Write(Record(), record.Write());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto script = std::make_shared<Script>(Decode(data, size));
  Script& s = *script;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(Scratch())) fs::remove_all(entry.path(), ec);

  // What the folder holds before.
  if (s.earlierFile) Write(Target(), "an earlier file of the user's\n");
  switch (s.before) {
    case Before::kStoppedRun:
      StoppedRun(s, s.beforeContent == 0 ? s.versions[0] : s.beforeContent == 1 ? s.versions[1] : s.other);
      break;
    case Before::kMadeRecord:
      MadeRecord(s, /*fits=*/true);
      break;
    case Before::kUnfitRecord:
      MadeRecord(s, /*fits=*/false);
      break;
    case Before::kGarbageRecord:
      Write(Part(), s.versions[0].bytes);
      Write(Record(), "quillmere-part 1\ntotal " + std::to_string(s.size) + "\nleft 0 " +
                          std::to_string(s.beforeAt) + "\ncheck 0\n");
      break;
    case Before::kNothing:
      break;
  }
  const std::optional<std::string> earlier = Read(Target());
  if (const std::optional<std::string> record = Read(Record())) {
    if (const auto r = qm::ResumeRecord::Read(*record)) s.mostKnownSize = std::max(s.mostKnownSize, r->total);
  }

  auto host = std::make_shared<Host>();
  host->script = script;
  Server().ClearRequests();
  Server().SetHandler([host](const RecordedRequest& request) { return host->Answer(request); });
  const auto start = std::chrono::steady_clock::now();
  const qm::FileDownloadResult result = Download(s.settings, {});
  const auto took = std::chrono::steady_clock::now() - start;
  Settle();
  const std::vector<RecordedRequest> requests = Server().Requests();
  std::vector<std::string> log;
  {
    std::lock_guard lock(host->mutex);
    log = host->log;
  }

  Check check(s, "main");
  check.Expect(took < kLongestRun,
               "the run took " +
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                   " ms");
  // The file under its name is one whole version the host served, or what was
  // there before.
  const std::optional<std::string> now = Read(Target());
  if (result == qm::FileDownloadResult::kSaved) {
    bool whole = false;
    for (int v = 0; v < 2; ++v)
      whole = whole || (host->served[v] && now == s.versions[static_cast<std::size_t>(v)].bytes);
    check.Expect(whole,
                 now ? "saved " + std::to_string(now->size()) + " bytes that are no version the host served"
                     : std::string("saved, and no file under its name"));
    check.Expect(!fs::exists(Part()) && !fs::exists(Record()),
                 "saved, and the part or its record is still there");
  } else {
    check.Expect(now == earlier, "failed, and what is under the file's name changed");
  }
  CheckFolder(check);
  if (HonestHost(s))
    check.Expect(result == qm::FileDownloadResult::kSaved, "the host kept the rules, and no file came");

  // Requests: bounded by what the host made go wrong (each of the `troubled`
  // requests), and then for each start-over (3 for new validators, 1 for
  // ranges that cannot be trusted, the part from before; doubled) each
  // connection's tries that bring nothing, and a request for each piece the
  // file can be cut into.
  const auto c = static_cast<std::size_t>(s.settings.connections);
  const auto r = static_cast<std::size_t>(s.settings.retries);
  const auto most = static_cast<std::size_t>(s.mostKnownSize);
  const std::size_t pieces = c + 2 * (most / static_cast<std::size_t>(kSmallestPiece) + 1) + 2;
  const std::size_t bound = s.troubled + 9 * (c * (r + 2) + pieces);
  check.Expect(requests.size() <= bound,
               std::to_string(requests.size()) + " requests, more than " + std::to_string(bound));
  std::uint64_t asked = 0;
  for (const RecordedRequest& request : requests) {
    const std::string range = request.Header("Range");
    const std::optional<std::uint64_t> bytes = range.empty() ? most : RangeAsked(range, most);
    check.Expect(bytes.has_value(), "asked for \"" + range + "\"");
    asked += bytes.value_or(0);
    const std::string ifRange = request.Header("If-Range");
    check.Expect(!ifRange.starts_with("W/"), "a weak ETag in If-Range: " + ifRange);
  }
  check.Expect(asked <= bound * most, "asked for " + std::to_string(asked) + " bytes");
  check.Done(log, result);
  return 0;
}
