// The downloads' face against a real HTTP server on 127.0.0.1: what it sends,
// why an exchange fails, and that its waits keep the window pumped and end
// at once on a stop request.
#include "platform/net/range_fetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/busy.h"
#include "platform/net/internet.h"
#include "tests/support/loopback_server.h"
#include "tests/support/scoped_env.h"

namespace qm {
namespace {

using test::LoopbackServer;
using test::RecordedRequest;
using test::Reply;
using test::ScopedEnv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One exchange of a group of its own, driven to its end.
struct Fetched final : FetchReceiver {
  std::optional<FetchHead> head;
  std::string body;
  bool answered = false;
  FetchError error = FetchError::kNone;
  std::function<void()> onFirstBytes;

  bool Head(const FetchHead& h) override {
    head = h;
    return true;
  }
  bool Body(const std::uint8_t* data, std::size_t size) override {
    if (onFirstBytes) std::exchange(onFirstBytes, nullptr)();
    body.append(reinterpret_cast<const char*>(data), size);
    return true;
  }
};

void Drive(Fetched& fetched, const FetchRequest& request, int accessType = kAccessDirect,
           const Text& agent = "a", std::chrono::milliseconds pauseAfterStart = 0ms) {
  const auto group = FetchGroup::Open(agent, accessType);
  ASSERT_TRUE(group);
  const auto exchange = group->NewExchange();
  ASSERT_TRUE(exchange);
  if (exchange->Start(request, fetched)) {
    std::this_thread::sleep_for(pauseAfterStart);
    while (exchange->Running()) group->Wait(Clock::now() + 1s);
  }
  fetched.answered = exchange->Answered();
  fetched.error = exchange->Error();
}

FetchRequest To(const Text& url) {
  FetchRequest request;
  request.url = url;
  request.connectBound = 2000ms;
  request.stallBound = 300ms;
  return request;
}

TEST(RangeFetchTest, HeaderLinesReplaceTheDefaultsAndTheAgentNameFillsIn) {
  LoopbackServer server([](const RecordedRequest&) { return Reply::Text("ok"); });
  FetchRequest request = To(server.Origin() + "/h");
  request.headers = "Accept: text/plain\r\nX-Extra: 1";
  Fetched fetched;
  Drive(fetched, request, kAccessDirect, "Agent-1234");
  EXPECT_EQ(fetched.error, FetchError::kNone);
  ASSERT_TRUE(fetched.head);
  EXPECT_EQ(fetched.head->status, 200);
  EXPECT_EQ(fetched.head->contentLength, 2);
  EXPECT_EQ(fetched.body, "ok");
  const RecordedRequest sent = server.Requests().at(0);
  EXPECT_EQ(sent.HeaderNames(), (std::vector<std::string>{"Host", "User-Agent", "Accept", "X-Extra"}));
  EXPECT_EQ(sent.Header("User-Agent"), "Agent-1234");
  EXPECT_EQ(sent.Header("Accept"), "text/plain");
}

TEST(RangeFetchTest, FailuresSayWhy) {
  const auto reply = [](auto edit) {
    Reply r = Reply::Text(std::string(4096, 'b'), "application/octet-stream");
    edit(r);
    return r;
  };
  const struct {
    const char* name;
    Reply reply;
    bool answered;
    FetchError why;
  } cases[] = {
      {"silent before the head", reply([](Reply& r) { r.delayBeforeHead = 20s; }), false,
       FetchError::kTimedOut},
      {"silent in the body", reply([](Reply& r) { r.pieceSize = 1000, r.pieceDelay = 20s; }), true,
       FetchError::kTimedOut},
      {"dropped", reply([](Reply& r) { r.dropAfter = 100; }), true, FetchError::kBroken},
      {"unknown coding", reply([](Reply& r) { r.headers.emplace_back("Content-Encoding", "br"); }), true,
       FetchError::kBadContent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](const RecordedRequest&) { return c.reply; });
    const auto start = Clock::now();
    Fetched fetched;
    Drive(fetched, To(server.Origin() + "/f"));
    EXPECT_EQ(fetched.answered, c.answered);
    EXPECT_EQ(fetched.error, c.why);
    EXPECT_LT(Clock::now() - start, 5s);
  }
  for (const std::string url : {"", "ftp://127.0.0.1/", "file:///etc/hostname"}) {
    Fetched fetched;
    Drive(fetched, To(url));
    EXPECT_FALSE(fetched.answered) << url;
    EXPECT_EQ(fetched.error, FetchError::kBadAddress) << url;
  }
  EXPECT_FALSE(FetchGroup::Open("a", 3));  // a named proxy, which has no name here
}

// A server can keep a transfer alive for ever, a byte now and then; only the
// user leaving ends it then.
TEST(RangeFetchTest, AStopRequestEndsEveryWaitAtOnce) {
  const struct {
    const char* name;
    std::chrono::milliseconds delayBeforeHead;
    bool answered;
  } cases[] = {
      {"waiting for the head", 20s, false},
      {"in a body that trickles without end", 0ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](const RecordedRequest&) {
      Reply r = Reply::Text(std::string(100000, 't'), "application/octet-stream");
      r.delayBeforeHead = c.delayBeforeHead;
      r.pieceSize = 1;
      r.pieceDelay = 100ms;
      return r;
    });
    const auto start = Clock::now();
    SetBusyPump([&start] {
      if (Clock::now() - start > 300ms) RequestStop();
    });
    FetchRequest request = To(server.Origin() + "/f");
    request.stallBound = 60s;
    Fetched fetched;
    Drive(fetched, request);
    SetBusyPump({});
    ClearStopRequest();
    EXPECT_EQ(fetched.answered, c.answered);
    EXPECT_EQ(fetched.error, FetchError::kStopped);
    EXPECT_LT(Clock::now() - start, 1500ms);
  }
}

// The user may leave while the bytes keep flowing, so that every wait has
// something to deliver: the next wait still ends the exchange at once.
TEST(RangeFetchTest, AStopRequestEndsADownloadThatKeepsFlowing) {
  const std::size_t size = std::size_t{16} << 20;
  LoopbackServer server([&](const RecordedRequest&) {
    return Reply::Text(std::string(size, 'f'), "application/octet-stream");
  });
  Fetched fetched;
  fetched.onFirstBytes = [] { RequestStop(); };
  // The server fills the connection's buffers before the first wait.
  Drive(fetched, To(server.Origin() + "/f"), kAccessDirect, "a", 200ms);
  ClearStopRequest();
  EXPECT_EQ(fetched.error, FetchError::kStopped);
  // A pass of libcurl may read a hundred receive buffers while the server
  // keeps sending: the stop is heard at the next of them, not at the pass's end.
  EXPECT_LT(fetched.body.size(), size / 2);
}

TEST(RangeFetchTest, WaitsKeepTheWindowPumped) {
  std::vector<Clock::time_point> pumps;
  SetBusyPump([&pumps] { pumps.push_back(Clock::now()); });
  LoopbackServer server([](const RecordedRequest&) {
    Reply r = Reply::Text(std::string(3000, 'p'), "application/octet-stream");
    r.delayBeforeHead = 400ms;
    r.pieceSize = 1000;
    r.pieceDelay = 300ms;
    return r;
  });
  FetchRequest request = To(server.Origin() + "/slow");
  request.stallBound = 60s;
  const auto start = Clock::now();
  Fetched fetched;
  Drive(fetched, request);
  const auto end = Clock::now();
  SetBusyPump({});
  ASSERT_EQ(fetched.error, FetchError::kNone);
  EXPECT_EQ(fetched.body.size(), 3000u);
  // About one pump per 50 ms over a second of waiting, with no long gap.
  ASSERT_GE(pumps.size(), 10u);
  Clock::time_point last = start;
  for (const auto& p : pumps) {
    EXPECT_LT(p - last, 400ms);  // ~50 ms, with room for a busy machine
    last = p;
  }
  EXPECT_LT(end - last, 400ms);
}

TEST(RangeFetchTest, AccessTypeChoosesBetweenTheConfiguredProxyAndNone) {
  LoopbackServer origin([](const RecordedRequest&) { return Reply::Text("from the origin"); });
  LoopbackServer proxy([](const RecordedRequest&) { return Reply::Text("from the proxy"); });
  ScopedEnv noProxy("no_proxy", std::nullopt), noProxyUpper("NO_PROXY", std::nullopt);
#ifndef _WIN32
  // On Windows the system's settings count as well (a fresh Wine prefix
  // detects), and only tests/cli/cli_proxy_test.cpp writes them.
  {
    ScopedEnv none("http_proxy", std::nullopt), all("all_proxy", std::nullopt),
        allUpper("ALL_PROXY", std::nullopt), https("https_proxy", std::nullopt),
        httpsUpper("HTTPS_PROXY", std::nullopt);
    EXPECT_EQ(InternetConnectionFlags() & kConnectionProxy, 0u);
  }
#endif
  ScopedEnv configured("http_proxy", proxy.Origin());
  EXPECT_NE(InternetConnectionFlags() & kConnectionProxy, 0u);
  const struct {
    int accessType;
    const char* body;
  } cases[] = {{kAccessPreconfig, "from the proxy"},
               {kAccessPreconfigNoAutoProxy, "from the proxy"},
               {kAccessDirect, "from the origin"}};
  for (const auto& c : cases) {
    Fetched fetched;
    Drive(fetched, To(origin.Origin() + "/p"), c.accessType);
    ASSERT_EQ(fetched.error, FetchError::kNone);
    EXPECT_EQ(fetched.body, c.body) << c.accessType;
  }
  EXPECT_EQ(proxy.Requests().at(0).target, origin.Origin() + "/p");
}

}  // namespace
}  // namespace qm
