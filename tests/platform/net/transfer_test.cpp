// The one transfer layer under both network faces, against real servers on
// 127.0.0.1: the rules the faces share (addresses, redirects), and the group
// wait that drives several transfers at once.
#include "platform/net/transfer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/net/http_request.h"
#include "platform/net/internet.h"
#include "tests/support/loopback_server.h"

namespace qm {
namespace {

using test::LoopbackServer;
using test::RecordedRequest;
using test::Reply;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum class Face { kRequestObject, kInternet };

const char* Name(Face face) { return face == Face::kRequestObject ? "request object" : "Internet"; }

// GET `url` through one face; true when the whole answer came.
bool Fetch(Face face, const Text& url) {
  if (face == Face::kRequestObject) {
    const HttpRequestRef request = CreateHttpRequest();
    request->Open("GET", url, false);
    request->Send(Text());
    return request->LastFailure() == HttpFailure::None && request->Status() == 200;
  }
  auto request = InternetSession::Open("a", kAccessDirect)->OpenUrl(url, "", 0);
  if (!request) return false;
  std::uint8_t buffer[1024];
  for (std::size_t n = 1; n != 0;) {
    if (!request->Read(buffer, sizeof buffer, n)) return false;
  }
  return request->Status() == 200;
}

TEST(TransferTest, BothFacesSendAnAddressAsABrowserDoes) {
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
  for (const Face face : {Face::kRequestObject, Face::kInternet}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(Name(face)) + ": " + c.name);
      server.ClearRequests();
      EXPECT_TRUE(Fetch(face, server.Origin() + c.path));
      ASSERT_EQ(server.Requests().size(), 1u);
      EXPECT_EQ(server.Requests()[0].target, c.target);
    }
  }
}

TEST(TransferTest, BothFacesFollowTheSameNumberOfRedirects) {
  // "/hop/N" sends on to "/hop/N-1"; "/hop/0" answers.
  LoopbackServer server([](const RecordedRequest& r) {
    const int left = std::stoi(r.target.substr(5));
    return left > 0 ? Reply::Redirect(302, "/hop/" + std::to_string(left - 1)) : Reply::Text("end");
  });
  for (const Face face : {Face::kRequestObject, Face::kInternet}) {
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

}  // namespace
}  // namespace qm
