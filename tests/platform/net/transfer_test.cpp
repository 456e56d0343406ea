// The one transfer layer under every network face, against real servers on
// 127.0.0.1: the rules the faces share (addresses, redirects), and the group
// wait that drives several transfers at once.
#include "platform/net/transfer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/net/http_request.h"
#include "platform/net/internet.h"
#include "platform/net/range_fetch.h"
#include "tests/support/loopback_server.h"

namespace qm {
namespace {

using test::LoopbackServer;
using test::RecordedRequest;
using test::Reply;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum class Face { kRequestObject, kRanged };
constexpr Face kFaces[] = {Face::kRequestObject, Face::kRanged};

const char* Name(Face face) { return face == Face::kRequestObject ? "request object" : "ranged face"; }

// The status of one exchange of the ranged face.
struct StatusOnly final : FetchReceiver {
  bool Head(const FetchHead& head) override {
    status = head.status;
    return true;
  }
  bool Body(const std::uint8_t*, std::size_t) override { return true; }
  int status = 0;
};

// GET `url` through one face; true when the whole answer came.
bool Fetch(Face face, const Text& url) {
  if (face == Face::kRequestObject) {
    const HttpRequestRef request = CreateHttpRequest();
    request->Open("GET", url, false);
    request->Send(Text());
    return request->LastFailure() == HttpFailure::None && request->Status() == 200;
  }
  const auto group = FetchGroup::Open("a", kAccessDirect);
  const auto exchange = group->NewExchange();
  StatusOnly answer;
  FetchRequest request;
  request.url = url;
  if (!exchange->Start(request, answer)) return false;
  while (exchange->Running()) group->Wait(Clock::now() + 1s);
  return exchange->Error() == FetchError::kNone && answer.status == 200;
}

TEST(TransferTest, EveryFaceSendsAnAddressAsABrowserDoes) {
  const struct {
    const char* name;
    Text path;
    std::string target;
  } cases[] = {
      // '/文件 a.zip?q=值' in code page 936: UTF-8, percent-encoded
      {"Chinese characters and a space", "/\xCE\xC4\xBC\xFE a.zip?q=\xD6\xB5",
       "/%E6%96%87%E4%BB%B6%20a.zip?q=%E5%80%BC"},
      {"already encoded", "/dl/%E6%96%87.zip?sig=a%2Bb&e=1", "/dl/%E6%96%87.zip?sig=a%2Bb&e=1"},
      {"a control byte", "/a\tb", "/a%09b"},
  };
  LoopbackServer server([](const RecordedRequest&) { return Reply::Text("ok"); });
  for (const Face face : kFaces) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(Name(face)) + ": " + c.name);
      server.ClearRequests();
      EXPECT_TRUE(Fetch(face, server.Origin() + c.path));
      ASSERT_EQ(server.Requests().size(), 1u);
      EXPECT_EQ(server.Requests()[0].target, c.target);
    }
    // No address is empty or holds a zero byte, which would go out as "%00".
    server.ClearRequests();
    for (const Text& refused : {Text(), server.Origin() + Text("/a\0b", 4)}) {
      EXPECT_FALSE(Fetch(face, refused)) << Name(face);
    }
    EXPECT_TRUE(server.Requests().empty()) << Name(face);
  }
}

TEST(TransferTest, EveryFaceFollowsTheSameNumberOfRedirects) {
  // "/hop/N" sends on to "/hop/N-1"; "/hop/0" answers.
  LoopbackServer server([](const RecordedRequest& r) {
    const int left = std::stoi(r.target.substr(5));
    return left > 0 ? Reply::Redirect(302, "/hop/" + std::to_string(left - 1)) : Reply::Text("end");
  });
  for (const Face face : kFaces) {
    for (const long hops : {net::kMaxRedirects, net::kMaxRedirects + 1}) {
      SCOPED_TRACE(std::string(Name(face)) + ", redirects: " + std::to_string(hops));
      server.ClearRequests();
      EXPECT_EQ(Fetch(face, server.Origin() + "/hop/" + std::to_string(hops)), hops <= net::kMaxRedirects);
      EXPECT_EQ(server.Requests().size(), static_cast<std::size_t>(std::min(hops, net::kMaxRedirects) + 1));
    }
  }
}

// The request object's group keeps the connection for its next requests;
// another object opens its own.
TEST(TransferTest, ARequestObjectReusesItsConnection) {
  LoopbackServer server([](const RecordedRequest&) {
    Reply r = Reply::Text("ok");
    r.keepAlive = true;
    return r;
  });
  const HttpRequestRef first = CreateHttpRequest();
  const HttpRequestRef second = CreateHttpRequest();
  for (const HttpRequestRef& request : {first, first, first, second}) {
    request->Open("GET", server.Origin() + "/", false);
    request->Send(Text());
    EXPECT_EQ(request->Status(), 200);
  }
  EXPECT_EQ(server.Requests().size(), 4u);
  EXPECT_EQ(server.Connections(), 2u);
}

// What one transfer of a group received.
struct Received final : net::Receiver {
  bool Header(std::string_view) override { return true; }
  bool Body(const std::uint8_t* data, std::size_t size) override {
    body.append(reinterpret_cast<const char*>(data), size);
    return true;
  }
  std::string body;
};

// Several transfers share one group: one wait drives them all and says which
// ended, and one transfer's bytes do not hide another's silence.
TEST(TransferTest, OneWaitDrivesSeveralTransfersEachWithItsOwnBounds) {
  LoopbackServer steady([](const RecordedRequest&) {
    Reply r = Reply::Text(std::string(24 * 100, 's'), "application/octet-stream");
    r.pieceSize = 100;
    r.pieceDelay = 50ms;  // bytes all the time, for over a second
    return r;
  });
  LoopbackServer silent([](const RecordedRequest&) {
    Reply r = Reply::Text("late");
    r.delayBeforeHead = 20s;
    return r;
  });
  const auto group = net::TransferGroup::Create();
  const auto flowing = net::Transfer::Create();
  const auto stalled = net::Transfer::Create();
  ASSERT_TRUE(group && flowing && stalled);
  Received flowed, stalledBody;
  net::Request request;
  request.address = steady.Origin() + "/steady";
  ASSERT_TRUE(flowing->Start(*group, request, flowed));
  request.address = silent.Origin() + "/silent";
  request.bounds.silence = 300ms;
  ASSERT_TRUE(stalled->Start(*group, request, stalledBody));

  const auto start = Clock::now();
  std::vector<std::pair<net::Transfer*, Clock::duration>> ended;
  for (int waits = 0; !group->Idle() && waits < 10000; ++waits) {
    for (net::Transfer* t : group->Wait()) ended.emplace_back(t, Clock::now() - start);
  }
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0].first, stalled.get());
  EXPECT_EQ(stalled->Result(), net::Failure::kSilence);
  EXPECT_LT(ended[0].second, 900ms);
  EXPECT_EQ(ended[1].first, flowing.get());
  EXPECT_EQ(flowing->Result(), net::Failure::kNone);
  EXPECT_EQ(flowing->ResponseCode(), 200);
  EXPECT_EQ(flowed.body.size(), 2400u);
}

// A receiver may cancel and start transfers of its own group from inside
// libcurl's callbacks (a download that learns the file changed stops its
// other connections): the change waits until libcurl has returned, the
// cancelled transfer hears nothing more and is not reported as ended, and a
// transfer started again runs its new exchange to the end.
TEST(TransferTest, CancelsAndStartsFromInsideCallbacksWaitForLibcurlToReturn) {
  LoopbackServer server([](const RecordedRequest& r) {
    Reply reply =
        Reply::Text(std::string(64 << 10, r.target == "/again" ? 'a' : 'x'), "application/octet-stream");
    reply.pieceSize = 4096;
    reply.pieceDelay = 1ms;
    reply.keepAlive = true;
    return reply;
  });
  const auto group = net::TransferGroup::Create();
  ASSERT_TRUE(group);
  std::vector<std::unique_ptr<net::Transfer>> transfers;
  for (int i = 0; i < 3; ++i) transfers.push_back(net::Transfer::Create());

  // The first to see a head cancels both others, starts one of them again
  // for another address and, when asked, cancels itself too.
  struct Meddler final : net::Receiver {
    std::function<void()> onHead;
    bool Header(std::string_view line) override {
      if (line == "\r\n" && onHead) std::exchange(onHead, nullptr)();
      return true;
    }
    bool Body(const std::uint8_t* data, std::size_t size) override {
      body.append(reinterpret_cast<const char*>(data), size);
      return true;
    }
    std::string body;
  };
  for (const bool cancelSelf : {false, true}) {
    SCOPED_TRACE(cancelSelf);
    Meddler receivers[3];
    Meddler again;
    net::Request request;
    request.address = server.Origin() + "/first";
    for (int i = 0; i < 3; ++i) {
      receivers[i].onHead = [&, i] {
        for (auto& r : receivers) r.onHead = nullptr;
        for (int j = 0; j < 3; ++j) {
          if (j != i) transfers[static_cast<std::size_t>(j)]->Cancel();
        }
        EXPECT_TRUE(group->InCallback());
        const std::size_t other = i == 0 ? 1 : 0;
        EXPECT_FALSE(transfers[other]->Running());
        net::Request next;
        next.address = server.Origin() + "/again";
        EXPECT_TRUE(transfers[other]->Start(*group, next, again));
        EXPECT_TRUE(transfers[other]->Running());
        if (cancelSelf) transfers[static_cast<std::size_t>(i)]->Cancel();
      };
      ASSERT_TRUE(transfers[static_cast<std::size_t>(i)]->Start(*group, request, receivers[i]));
    }
    std::vector<net::Transfer*> ended;
    for (int waits = 0; !group->Idle() && waits < 10000; ++waits) {
      for (net::Transfer* t : group->Wait()) ended.push_back(t);
    }
    ASSERT_TRUE(group->Idle());
    // Only the transfers not cancelled end as waits report it: the one
    // started again, and the meddler unless it cancelled itself.
    ASSERT_EQ(ended.size(), cancelSelf ? 1u : 2u);
    EXPECT_EQ(again.body, std::string(64 << 10, 'a'));
    int whole = 0, cut = 0;
    for (const Meddler& r : receivers) {
      (r.body.size() == (64u << 10) ? whole : cut) += 1;
      EXPECT_EQ(r.body.find_first_not_of('x'), std::string::npos);
    }
    EXPECT_EQ(whole, cancelSelf ? 0 : 1);
    for (net::Transfer* t : ended) EXPECT_EQ(t->Result(), net::Failure::kNone);
  }
}

}  // namespace
}  // namespace qm
