// The download into a partial file against real hosts on 127.0.0.1 that drop,
// refuse, change the file, lie about ranges and crawl.
#include "download/file_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/busy.h"
#include "platform/net/internet.h"
#include "tests/support/compression.h"
#include "tests/support/files.h"
#include "tests/support/loopback_server.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::HostedFile;
using test::LoopbackServer;
using test::ReadFile;
using test::RecordedRequest;
using test::Reply;
using test::ScratchDir;
using test::ServeFile;
using test::WriteFile;
using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// seed*7 shifts every byte, so seeds 1 and 2 give two versions of the same length that differ at
// every position.
std::string Pattern(std::size_t size, unsigned seed = 1) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 977 + seed * 7) & 0xFF);
  return s;
}

// ranges says whether range requests are honoured; advertiseRanges is set apart from it so a host
// can advertise ranges and still answer with the whole file. The default ETag "v1" is what the
// If-Range checks below expect.
HostedFile Host(std::string body, std::string etag = "\"v1\"", bool ranges = true,
                bool advertiseRanges = true) {
  HostedFile file;
  file.body = std::move(body);
  file.etag = std::move(etag);
  file.ranges = ranges;
  file.advertiseRanges = advertiseRanges;
  return file;
}

// Short pauses and bounds, and small files worth several connections.
DownloadTuning Tuning() {
  DownloadTuning t;
  t.firstPause = 20ms;
  t.waitBudget = 3000ms;
  // 64 KiB per connection and 16 KiB as the smallest piece let a 1 MiB file be split among all
  // four connections.
  t.bytesPerConnection = 64 << 10;
  t.smallestPiece = 16 << 10;
  t.slowPiece = 300ms;
  // Margin 0 means free space only has to hold the file itself;
  // NoRoomForTheFileStopsBeforeItIsWritten raises it to 2^60.
  t.freeSpaceMargin = 0;
  t.recordInterval = 100ms;
  t.connectBound = 2000ms;
  t.stallBound = 1000ms;
  return t;
}

// Defaults are four retries with resume on; every call gets the short tuning above.
DownloadSettings Settings(int connections, int retries = 4, bool resume = true) {
  DownloadSettings settings;
  settings.connections = connections;
  settings.retries = retries;
  settings.resume = resume;
  settings.tuning = Tuning();
  return settings;
}

class FileDownloadTest : public ::testing::Test {
 protected:
  // Clears the stop flag on teardown so that a stop requested in one test cannot carry into the
  // next test's download.
  ~FileDownloadTest() override { ClearStopRequest(); }

  struct Run {
    FileDownloadResult result;
    std::vector<DownloadProgress> reports;
  };
  // Each Run collects every progress report in order; also, when given, sees each report right
  // after it is stored and may call RequestStop mid-download.
  Run Download(const LoopbackServer& server, DownloadSettings settings = Settings(4),
               const std::function<void(const DownloadProgress&)>& also = {}) {
    return Download(server.Origin(), settings, also);
  }
  // Takes a bare origin so a test can aim at a port where nobody listens any more.
  Run Download(const std::string& origin, DownloadSettings settings = Settings(4),
               const std::function<void(const DownloadProgress&)>& also = {}) {
    Run run{};
    // The path is always /file.bin on the given origin, saved to Target().
    run.result = DownloadToFile(origin + "/file.bin", Target(), settings, [&](const DownloadProgress& p) {
      run.reports.push_back(p);
      if (also) also(p);
    });
    return run;
  }
  // The target is given as Text with a backslash separator, while Saved() and Partial() are the
  // same files as filesystem paths.
  Text Target() const { return dir_.AsText() + "\\file.bin"; }
  fs::path Saved() const { return dir_.path() / "file.bin"; }
  // The partial sits beside the target under a dot-prefixed name; its ".info" record sits next to
  // it.
  fs::path Partial() const { return dir_.path() / ".file.bin.quillmere-part"; }

  ScratchDir dir_;
};

// The ranges asked for, "FROM-TO" or "" for the whole body.
Names RangesAsked(const LoopbackServer& server) {
  Names ranges;
  for (const RecordedRequest& r : server.Requests()) {
    const std::string range = r.Header("Range");
    // substr(6) strips the 6 characters "bytes=", so "bytes=100000-299999" becomes
    // "100000-299999"; a request without a Range header yields "".
    ranges.push_back(range.empty() ? "" : range.substr(6));
  }
  return ranges;
}

TEST_F(FileDownloadTest, ConnectionsDroppedEveryFewBytesGoOnWhereTheyStopped) {
  const std::string body = Pattern(1 << 20);
  // Each answer breaks off after 48 KiB, so a 1 MiB file needs at least 22 answers, whether one
  // connection fetches it or four.
  for (const int connections : {1, 4}) {
    SCOPED_TRACE(connections);
    dir_.Clear();
    LoopbackServer server([&](const RecordedRequest& r) {
      Reply reply = ServeFile(r, Host(body));
      reply.dropAfter = 48 << 10;
      return reply;
    });
    const Run run = Download(server, Settings(connections));
    ASSERT_EQ(run.result, FileDownloadResult::kSaved);
    EXPECT_TRUE(ReadFile(Saved()) == body);
    EXPECT_EQ(dir_.List(), Names{"file.bin"});
    // Each try goes on from the bytes saved, and no two connections ask
    // for the same bytes: the host sends each byte about once.
    EXPECT_LE(server.BodyBytesSent(), body.size() * 105 / 100);
    // Every range after the first answer names the version it belongs to.
    const auto requests = server.Requests();
    // The first request starts at 1 because it is sent before any ETag is known.
    for (std::size_t i = 1; i < requests.size(); ++i) {
      if (requests[i].HasHeader("Range")) {
        EXPECT_EQ(requests[i].Header("If-Range"), "\"v1\"");
      }
    }
    // The bar never goes back.
    for (std::size_t i = 1; i < run.reports.size(); ++i)
      EXPECT_GE(run.reports[i].done, run.reports[i - 1].done);
    EXPECT_EQ(run.reports.back().done, static_cast<std::int64_t>(body.size()));
  }
}

TEST_F(FileDownloadTest, HostsThatIgnoreRangesOrChangeTheFileGiveAWholeFileNeverASplicedOne) {
  const std::string first = Pattern(200000, 1);
  const std::string second = Pattern(200000, 2);
  const struct {
    const char* name;
    HostedFile later;  // what the host serves after the first answer broke off
    bool lies;         // answers a range of the new file as if it were the old one
    const std::string* expected;
  } cases[] = {
      {"ranges advertised, then ignored", Host(first, "\"v1\"", /*ranges=*/false), false, &first},
      {"no ranges at all", Host(first, "\"v1\"", false, /*advertiseRanges=*/false), false, &first},
      {"the file changed (If-Range honoured)", Host(second, "\"v2\""), false, &second},
      {"the file changed, If-Range ignored", Host(second, "\"v2\""), true, &second},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Clear();
    std::atomic<int> served{0};
    LoopbackServer server([&](const RecordedRequest& r) {
      // The first answer is always v1, broken off after 100000 bytes. Whether it advertises ranges
      // follows the later file, so the "no ranges at all" case never advertises them.
      if (served++ == 0) {
        Reply reply = ServeFile(r, Host(first, "\"v1\"", true, c.later.advertiseRanges));
        reply.dropAfter = first.size() / 2;
        return reply;
      }
      // Removing If-Range makes ServeFile answer the range from the new file, with partial
      // content, as if it were still the old one.
      if (c.lies && r.HasHeader("Range")) {
        RecordedRequest ignoring = r;
        ignoring.headers.erase(std::remove_if(ignoring.headers.begin(), ignoring.headers.end(),
                                              [](const auto& h) { return h.first == "If-Range"; }),
                               ignoring.headers.end());
        return ServeFile(ignoring, c.later);
      }
      return ServeFile(r, c.later);
    });
    const Run run = Download(server, Settings(1));
    ASSERT_EQ(run.result, FileDownloadResult::kSaved);
    EXPECT_TRUE(ReadFile(Saved()) == *c.expected);
    EXPECT_EQ(dir_.List(), Names{"file.bin"});
    // A start over is the one time the bar goes back, to 0.
    for (std::size_t i = 1; i < run.reports.size(); ++i) {
      if (run.reports[i].done < run.reports[i - 1].done) {
        EXPECT_EQ(run.reports[i].done, 0);
      }
    }
  }
}

// Several connections against hosts as real ones are: ranges advertised and
// answered with the whole file (some CDNs and proxies), and a file replaced
// by a new version while it is fetched (If-Range honoured or not).
TEST_F(FileDownloadTest, SeveralConnectionsMeetHostsThatIgnoreRangesOrChangeTheFile) {
  const std::string v1 = Pattern(1 << 20, 1);
  const std::string v2 = Pattern(1 << 20, 2);
  const struct {
    const char* name;
    bool ranges;   // ranges honoured
    int changeAt;  // the request from which the host has v2 (0: never)
    bool ignoreIfRange;
    bool dropFirst;  // the first answer breaks off half-way
    const std::string* expected;
  } cases[] = {
      {"ranges advertised, answered with the whole file", false, 0, false, false, &v1},
      {"the same, the first answer cut", false, 0, false, true, &v1},
      {"a new version from the second request", true, 2, false, false, &v2},
      {"a new version from the third request, If-Range ignored", true, 3, true, false, &v2},
      {"ranges answered whole, cut, then a new version", false, 2, false, true, &v2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Clear();
    std::atomic<int> served{0};
    LoopbackServer server([&](const RecordedRequest& r) {
      // n counts requests from 1, so changeAt 2 means every request after the first sees v2.
      const int n = ++served;
      const bool later = c.changeAt > 0 && n >= c.changeAt;
      const HostedFile file = later ? Host(v2, "\"v2\"", c.ranges) : Host(v1, "\"v1\"", c.ranges);
      RecordedRequest asked = r;
      if (c.ignoreIfRange) std::erase_if(asked.headers, [](const auto& h) { return h.first == "If-Range"; });
      Reply reply = ServeFile(asked, file);
      // The first answer breaks off halfway, at 512 KiB.
      if (n == 1 && c.dropFirst) reply.dropAfter = v1.size() / 2;
      return reply;
    });
    const Run run = Download(server, Settings(4));
    ASSERT_EQ(run.result, FileDownloadResult::kSaved);
    EXPECT_TRUE(ReadFile(Saved()) == *c.expected) << "not the expected version";
    EXPECT_EQ(dir_.List(), Names{"file.bin"});
  }
}

// A host whose every answer is another version (a farm of servers, each
// with its own ETag and bytes): a whole answer is one version and is saved;
// ranges of other versions are never put together, and a download that
// only ever gets those gives up after a few start overs, leaving the
// earlier file as it was.
TEST_F(FileDownloadTest, AFileThatKeepsChangingIsSavedAsOneVersionOrNotAtAll) {
  // Each request gets a new version: request n is served Pattern seed n under ETag "vn".
  for (const bool ignoreIfRange : {false, true}) {
    SCOPED_TRACE(ignoreIfRange ? "If-Range ignored" : "If-Range honoured");
    dir_.Clear();
    WriteFile(Saved(), "the earlier file");
    std::atomic<unsigned> served{0};
    LoopbackServer server([&](const RecordedRequest& r) {
      const unsigned n = ++served;
      RecordedRequest asked = r;
      if (ignoreIfRange) std::erase_if(asked.headers, [](const auto& h) { return h.first == "If-Range"; });
      return ServeFile(asked, Host(Pattern(1 << 20, n), "\"v" + std::to_string(n) + "\""));
    });
    const Run run = Download(server, Settings(4));
    const std::string saved = ReadFile(Saved());
    // With If-Range ignored, every range comes from another version and there is never one whole
    // answer, so the download must give up and the earlier file stays as it was. With If-Range
    // honoured, a mismatched ETag brings a whole answer of one version, which is saved.
    if (ignoreIfRange) {
      EXPECT_EQ(run.result, FileDownloadResult::kFailed);
      EXPECT_EQ(saved, "the earlier file");
    } else {
      ASSERT_EQ(run.result, FileDownloadResult::kSaved);
      bool oneVersion = false;
      // Passes only if the saved bytes equal one of the versions 1..served exactly.
      for (unsigned n = 1; n <= served; ++n) oneVersion = oneVersion || saved == Pattern(1 << 20, n);
      EXPECT_TRUE(oneVersion) << "bytes of several versions";
    }
    // A bound of 20 requests shows the start overs stop after a few.
    EXPECT_LE(server.Requests().size(), 20u);
  }
}

// A host that sends part of the file and then nothing more is given up once
// no new byte came for the budget, however many tries are allowed; what came
// stays for the next run.
TEST_F(FileDownloadTest, AHostThatStallsIsGivenUpWhenNothingNewComesForTheBudget) {
  const std::string body = Pattern(256 << 10);
  std::atomic<int> served{0};
  LoopbackServer server([&](const RecordedRequest& r) {
    Reply reply = ServeFile(r, Host(body));
    // The first answer sends 32 KiB and then falls silent for 20 s; every later answer waits 20 s
    // before its head, so no new byte ever comes.
    if (served++ == 0) {
      reply.pieceSize = 32 << 10;  // 32 KiB, then silence
      reply.pieceDelay = 20s;
    } else {
      reply.delayBeforeHead = 20s;
    }
    return reply;
  });
  DownloadSettings settings = Settings(1, /*retries=*/100);
  // A 100 ms stall bound ends each try quickly, and the 600 ms budget without progress ends the
  // download long before 100 retries are used.
  settings.tuning.stallBound = 100ms;
  settings.tuning.noProgressBudget = 600ms;
  const Run run = Download(server, settings);
  EXPECT_EQ(run.result, FileDownloadResult::kFailed);
  // Tries of 100 ms each and their pauses within 600 ms: a handful.
  EXPECT_LE(server.Requests().size(), 8u);
  // The 32 KiB that came stay in the partial for the next run.
  EXPECT_TRUE(fs::exists(Partial()));
}

// On a plain download over several connections every range asked for is
// bounded, none overlaps another, and the host sends each byte once.
TEST_F(FileDownloadTest, SeveralConnectionsAskForDisjointRangesAndGetEachByteOnce) {
  const std::string body = Pattern(2 << 20);
  LoopbackServer server([&](const RecordedRequest& r) { return ServeFile(r, Host(body)); });
  ASSERT_EQ(Download(server, Settings(4)).result, FileDownloadResult::kSaved);
  EXPECT_TRUE(ReadFile(Saved()) == body);
  // At most the body size means no byte was sent twice across the four connections.
  EXPECT_LE(server.BodyBytesSent(), body.size());
  std::vector<std::pair<long long, long long>> spans;
  for (const std::string& range : RangesAsked(server)) {
    const std::size_t dash = range.find('-');
    ASSERT_NE(dash, std::string::npos) << range;
    // A range with nothing after the dash is open-ended; every range here must name its end.
    ASSERT_LT(dash + 1, range.size()) << "open-ended: " << range;
    spans.emplace_back(std::stoll(range.substr(0, dash)), std::stoll(range.substr(dash + 1)));
  }
  // Once sorted, the spans must cover 0..size-1 with each starting one past the previous end, so
  // there are no gaps and no overlaps. More than 4 spans are expected because 2 MiB is far more
  // than the 64 KiB per connection.
  std::sort(spans.begin(), spans.end());
  EXPECT_GT(spans.size(), 4u);
  EXPECT_EQ(spans.front().first, 0);
  EXPECT_EQ(spans.back().second, static_cast<long long>(body.size()) - 1);
  for (std::size_t i = 1; i < spans.size(); ++i) EXPECT_EQ(spans[i].first, spans[i - 1].second + 1);
}

TEST_F(FileDownloadTest, ContentRangeThatLiesIsNotBelieved) {
  const std::string body = Pattern(300000);
  const struct {
    const char* name;
    const char* contentRange;  // the answer to "bytes=100000-299999"
  } cases[] = {
      {"another start", "bytes 0-199999/300000"},
      {"another length", "bytes 100000-299999/400000"},
      {"unreadable", "bytes 100000-299999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Clear();
    std::atomic<int> served{0};
    LoopbackServer server([&](const RecordedRequest& r) {
      Reply reply = ServeFile(r, Host(body));
      // Only the first answer breaks off, at 100000, so the second request asks for
      // bytes=100000-299999.
      if (served++ == 0) reply.dropAfter = 100000;
      // Only 206 answers are altered: the lying Content-Range, and a body holding the file's first
      // 200000 bytes instead of the bytes asked for. The whole 200 answer to the third request
      // stays true.
      if (reply.status == 206) {
        for (auto& h : reply.headers) {
          if (h.first == "Content-Range") h.second = c.contentRange;
        }
        reply.body = body.substr(0, 200000);
      }
      return reply;
    });
    const Run run = Download(server, Settings(1));
    ASSERT_EQ(run.result, FileDownloadResult::kSaved);
    EXPECT_TRUE(ReadFile(Saved()) == body);
    // Started over with the whole body, and no range asked for again.
    EXPECT_EQ(RangesAsked(server), (Names{"", "100000-299999", ""}));
  }
}

TEST_F(FileDownloadTest, TransientAnswersAreTriedAgainAndOthersAreNot) {
  const std::string body = Pattern(5000);
  const struct {
    int status;
    int requests;  // until the file came, or gave up
    FileDownloadResult result;
  } cases[] = {
      {503, 3, FileDownloadResult::kSaved},  {429, 3, FileDownloadResult::kSaved},
      {408, 3, FileDownloadResult::kSaved},  {500, 3, FileDownloadResult::kSaved},
      {404, 1, FileDownloadResult::kFailed}, {403, 1, FileDownloadResult::kFailed},
      {410, 1, FileDownloadResult::kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    dir_.Clear();
    std::atomic<int> served{0};
    LoopbackServer server([&](const RecordedRequest& r) {
      // The first two answers carry the status under test; the third serves the file. Transient
      // statuses therefore need 3 requests, while the others fail on the first and leave nothing
      // in the folder.
      if (served++ < 2) return Reply::Status(c.status, "<html>busy</html>");
      return ServeFile(r, Host(body));
    });
    const Run run = Download(server);
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(static_cast<int>(server.Requests().size()), c.requests);
    EXPECT_EQ(dir_.List(), c.result == FileDownloadResult::kSaved ? Names{"file.bin"} : Names{});
  }
}

TEST_F(FileDownloadTest, RetryAfterIsHonouredWithinTheBound) {
  const std::string body = Pattern(5000);
  std::atomic<int> served{0};
  LoopbackServer server([&](const RecordedRequest& r) {
    if (served++ == 0) {
      Reply reply = Reply::Status(503, "later");
      // One second, much longer than the 20 ms first pause, so the wait of 900 ms or more can only
      // come from the header.
      reply.headers.emplace_back("Retry-After", "1");
      return reply;
    }
    return ServeFile(r, Host(body));
  });
  const auto start = std::chrono::steady_clock::now();
  const Run run = Download(server);
  EXPECT_EQ(run.result, FileDownloadResult::kSaved);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_EQ(ReadFile(Saved()), body);
}

TEST_F(FileDownloadTest, TriesEndAfterTheRetriesAsked) {
  const struct {
    int retries;
    std::size_t requests;
  } cases[] = {{0, 1}, {2, 3}, {4, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retries);
    LoopbackServer server([](const RecordedRequest&) { return Reply::Status(503, "down"); });
    const Run run = Download(server, Settings(4, c.retries));
    EXPECT_EQ(run.result, FileDownloadResult::kFailed);
    EXPECT_EQ(server.Requests().size(), c.requests);
    EXPECT_TRUE(dir_.List().empty());
  }
}

TEST_F(FileDownloadTest, ACrawlingConnectionDoesNotDecideTheEnd) {
  const std::string body = Pattern(2 << 20);
  std::atomic<int> served{0};
  LoopbackServer server([&](const RecordedRequest& r) {
    Reply reply = ServeFile(r, Host(body));
    reply.pieceSize = 32 << 10;
    reply.pieceDelay = 5ms;
    // The second answer alone is slowed to 1024 bytes every 50 ms; the rest send 32 KiB every 5
    // ms.
    if (served++ == 1) {
      // 20 KB/s: its share alone would take half a minute.
      reply.pieceSize = 1024;
      reply.pieceDelay = 50ms;
    }
    return reply;
  });
  const auto start = std::chrono::steady_clock::now();
  const Run run = Download(server, Settings(4));
  ASSERT_EQ(run.result, FileDownloadResult::kSaved);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_TRUE(ReadFile(Saved()) == body);
  // The others took the crawler's piece from it, half by half.
  EXPECT_GT(server.Requests().size(), 4u);
}

TEST_F(FileDownloadTest, HostThatRefusesExtraConnectionsIsUsedWithFewer) {
  const std::string body = Pattern(1 << 20);
  for (const int refusal : {403, 429, 503, 0}) {  // 0: the connection is reset
    SCOPED_TRACE(refusal);
    dir_.Clear();
    // The pointer is set right after construction; the handler reads it only when a request comes,
    // which happens after Download starts.
    const LoopbackServer* self = nullptr;
    LoopbackServer server([&](const RecordedRequest& r) {
      Reply reply = ServeFile(r, Host(body));
      reply.pieceSize = 64 << 10;
      reply.pieceDelay = 2ms;
      // One connection at a time.
      if (self->OpenConnections() > 1) {
        if (refusal != 0) return Reply::Status(refusal, "one at a time");
        // With refusal 0 the extra connection is cut before any body byte, which looks like a
        // reset to the client.
        reply.dropAfter = 0;
      }
      return reply;
    });
    self = &server;
    const Run run = Download(server, Settings(4));
    ASSERT_EQ(run.result, FileDownloadResult::kSaved);
    EXPECT_TRUE(ReadFile(Saved()) == body);
  }
}

TEST_F(FileDownloadTest, StoppedDownloadKeepsItsBytesAndTheNextAsksOnlyForTheRest) {
  const std::string body = Pattern(400000);
  LoopbackServer server([&](const RecordedRequest& r) {
    HostedFile file = Host(body);
    // A Last-Modified is offered too, yet the If-Range check below expects the ETag.
    file.lastModified = "Sat, 12 Dec 2026 10:00:00 GMT";
    Reply reply = ServeFile(r, file);
    reply.pieceSize = 16384;
    reply.pieceDelay = 5ms;
    return reply;
  });
  std::int64_t doneAtStop = 0;
  const Run first = Download(server, Settings(1), [&](const DownloadProgress& p) {
    // doneAtStop is set only once, at the first report of at least 100000 bytes, so RequestStop is
    // called a single time.
    if (p.done >= 100000 && doneAtStop == 0) {
      doneAtStop = p.done;
      RequestStop();
    }
  });
  // Cleared before the second run, which would otherwise stop at once.
  ClearStopRequest();
  ASSERT_EQ(first.result, FileDownloadResult::kStopped);
  // Nothing under the real name; the partial and its record beside it.
  EXPECT_EQ(dir_.List(), (Names{".file.bin.quillmere-part", ".file.bin.quillmere-part.info"}));
  // The partial already has the full length although only about 100000 bytes had come in, so its
  // size does not tell how much is done.
  EXPECT_EQ(fs::file_size(Partial()), body.size());

  server.ClearRequests();
  const Run second = Download(server, Settings(1));
  ASSERT_EQ(second.result, FileDownloadResult::kSaved);
  EXPECT_TRUE(ReadFile(Saved()) == body);
  EXPECT_EQ(dir_.List(), Names{"file.bin"});
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // substr(6) skips "bytes="; stoll stops at the dash and reads the start.
  const std::int64_t from = std::stoll(requests[0].Header("Range").substr(6));
  // The start may lie past doneAtStop, since bytes written after that report are kept too.
  EXPECT_GE(from, doneAtStop);
  EXPECT_EQ(requests[0].Header("Range"),
            "bytes=" + std::to_string(from) + "-" + std::to_string(body.size() - 1));
  EXPECT_EQ(requests[0].Header("If-Range"), "\"v1\"");
  // The display starts where the partial stood.
  EXPECT_EQ(second.reports.front().done, from);
  EXPECT_EQ(second.reports.front().sinceStart, 0);
}

TEST_F(FileDownloadTest, KeptPartialOutlivesAHostThatCannotBeReached) {
  const std::string body = Pattern(300000);
  int port = 0;
  {
    std::atomic<int> served{0};
    LoopbackServer first([&](const RecordedRequest& r) {
      // The first answer breaks off at 100000 bytes and every later one is 403, so the run fails
      // and leaves a partial of 100000 bytes.
      if (served++ > 0) return Reply::Status(403, "expired");
      Reply reply = ServeFile(r, Host(body));
      reply.dropAfter = 100000;
      return reply;
    });
    // The port is kept; the server is destroyed when the block ends, so nobody listens there
    // afterwards.
    port = first.Port();
    ASSERT_EQ(Download(first, Settings(1)).result, FileDownloadResult::kFailed);
  }
  const std::string record = ReadFile(dir_.path() / ".file.bin.quillmere-part.info");
  // Nobody listens there now.
  EXPECT_EQ(Download("http://127.0.0.1:" + std::to_string(port), Settings(1, 1)).result,
            FileDownloadResult::kCannotOpen);
  EXPECT_EQ(ReadFile(dir_.path() / ".file.bin.quillmere-part.info"), record);
  // A new host on the same port; the kept partial lets it ask only for the rest.
  LoopbackServer again([&](const RecordedRequest& r) { return ServeFile(r, Host(body)); }, port);
  ASSERT_EQ(Download(again, Settings(1)).result, FileDownloadResult::kSaved);
  EXPECT_TRUE(ReadFile(Saved()) == body);
  EXPECT_EQ(RangesAsked(again), Names{"100000-299999"});
}

TEST_F(FileDownloadTest, PartialOfAnotherFileIsNotSplicedIn) {
  const std::string old = Pattern(300000, 1);
  const struct {
    const char* name;
    HostedFile now;
    bool resume;
  } cases[] = {
      {"same length, another ETag", Host(Pattern(300000, 2), "\"v2\""), true},
      {"another length", Host(Pattern(250000, 3), "\"v3\""), true},
      {"the same file, --no-resume", Host(old), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Clear();
    std::atomic<int> served{0};
    LoopbackServer first([&](const RecordedRequest& r) {
      if (served++ > 0) return Reply::Status(403, "expired");
      Reply reply = ServeFile(r, Host(old));
      reply.dropAfter = 120000;
      return reply;
    });
    // Each case first leaves a 120000-byte partial of the old file, under ETag "v1".
    ASSERT_EQ(Download(first, Settings(1)).result, FileDownloadResult::kFailed);
    ASSERT_TRUE(fs::exists(Partial()));

    LoopbackServer second([&](const RecordedRequest& r) { return ServeFile(r, c.now); });
    ASSERT_EQ(Download(second, Settings(1, 4, c.resume)).result, FileDownloadResult::kSaved);
    EXPECT_TRUE(ReadFile(Saved()) == c.now.body);
    EXPECT_EQ(dir_.List(), Names{"file.bin"});
    // With resume on, the first request still asks for the rest of the old partial; the mismatched
    // If-Range then brings the whole new file. With resume off, no range is asked at all.
    EXPECT_EQ(RangesAsked(second).front(), c.resume ? "120000-299999" : "");
  }
}

TEST_F(FileDownloadTest, WhatIsFoundUnderThePartialNameMustBeOurs) {
  const std::string body = Pattern(3000);
  LoopbackServer server([&](const RecordedRequest& r) { return ServeFile(r, Host(body)); });
  const fs::path elsewhere = dir_.path().parent_path() / "someone-elses";
  const struct {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      // Where the system makes no links (Wine), nothing is planted.
      {"a link", [&] { test::MakeLink(elsewhere, Partial()); }},
      {"a second name of another file", [&] { fs::create_hard_link(elsewhere, Partial()); }},
      {"a record that is not whole",
       [&] {
         WriteFile(Partial(), std::string(3000, 'x'));
         WriteFile(dir_.path() / ".file.bin.quillmere-part.info",
                   "quillmere-part 1\ntotal 3000\nleft 0 10\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Clear();
    WriteFile(elsewhere, "not yours");
    c.plant();
    ASSERT_EQ(Download(server).result, FileDownloadResult::kSaved);
    EXPECT_EQ(ReadFile(Saved()), body);
    // The file outside the folder must be untouched after the download.
    EXPECT_EQ(ReadFile(elsewhere), "not yours");
  }
}

TEST_F(FileDownloadTest, OldPartialsGoWhenTheFolderIsNextUsed) {
  // Sets the modification time back by the given hours.
  const auto age = [](const fs::path& path, std::chrono::hours hours) {
    const auto when = fs::file_time_type::clock::now() - hours;
    fs::last_write_time(path, when);
  };
  WriteFile(dir_.path() / ".old.zip.quillmere-part", "old");
  WriteFile(dir_.path() / ".old.zip.quillmere-part.info", "old");
  WriteFile(dir_.path() / ".new.zip.quillmere-part", "new");
  WriteFile(dir_.path() / "kept.txt", "a file of the user's");
  // The old partial and its record are aged eight days and the user's file thirty; the new partial
  // keeps its current time. Only the aged partial and its record are expected to go.
  age(dir_.path() / ".old.zip.quillmere-part", std::chrono::hours(24 * 8));
  age(dir_.path() / ".old.zip.quillmere-part.info", std::chrono::hours(24 * 8));
  age(dir_.path() / "kept.txt", std::chrono::hours(24 * 30));
  LoopbackServer server([](const RecordedRequest& r) { return ServeFile(r, Host("x")); });
  ASSERT_EQ(Download(server).result, FileDownloadResult::kSaved);
  EXPECT_EQ(dir_.List(), (Names{".new.zip.quillmere-part", "file.bin", "kept.txt"}));
}

TEST_F(FileDownloadTest, DecodedBodyThatGrowsBeyondTheBoundIsRefused) {
  // The previous bound is returned and restored after the run, so later tests keep their usual
  // limit.
  const DecodedSizeBound before = SetDecodedSizeBound({.floor = 1 << 20, .ratio = 200});
  // 16 MiB of zeros gzip to a small fraction of their size, so the decoded body far exceeds the
  // bound set above.
  const std::string bomb = test::Compress(std::string(16 << 20, '\0'), test::Compression::kGzip);
  LoopbackServer server([&](const RecordedRequest&) {
    Reply r = Reply::Text(bomb, "application/octet-stream");
    r.headers.emplace_back("Content-Encoding", "gzip");
    return r;
  });
  const Run run = Download(server);
  SetDecodedSizeBound(before);
  EXPECT_EQ(run.result, FileDownloadResult::kFailed);
  // Refusing the oversized body gives up at once: no second request, no partial left.
  EXPECT_EQ(server.Requests().size(), 1u);  // not tried again
  EXPECT_TRUE(dir_.List().empty());
}

TEST_F(FileDownloadTest, CodedBodyIsSavedDecoded) {
  const std::string original = Pattern(100000);
  const std::string coded = test::Compress(original, test::Compression::kGzip);
  LoopbackServer server([&](const RecordedRequest&) {
    Reply r = Reply::Text(coded, "application/octet-stream");
    r.headers.emplace_back("Content-Encoding", "gzip");
    return r;
  });
  const Run run = Download(server);
  ASSERT_EQ(run.result, FileDownloadResult::kSaved);
  EXPECT_TRUE(ReadFile(Saved()) == original);
  // The bar counts the bytes on the wire against the announced length.
  EXPECT_EQ(run.reports.back().total, static_cast<std::int64_t>(coded.size()));
  EXPECT_EQ(run.reports.back().done, static_cast<std::int64_t>(coded.size()));
  EXPECT_EQ(run.reports.back().saved, static_cast<std::int64_t>(original.size()));
}

TEST_F(FileDownloadTest, NoRoomForTheFileStopsBeforeItIsWritten) {
  DownloadSettings settings = Settings(4);
  // A margin of 2^60 bytes is more than any disk holds, so the free-space check fails before
  // anything is written, and the earlier file stays without any partial beside it.
  settings.tuning.freeSpaceMargin = std::int64_t{1} << 60;
  WriteFile(Saved(), "the earlier file");
  LoopbackServer server([](const RecordedRequest& r) { return ServeFile(r, Host(Pattern(5000))); });
  EXPECT_EQ(Download(server, settings).result, FileDownloadResult::kSaveFailed);
  EXPECT_EQ(ReadFile(Saved()), "the earlier file");
  EXPECT_EQ(dir_.List(), Names{"file.bin"});
}

}  // namespace
}  // namespace qm
