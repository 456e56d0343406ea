// Windows' settings as WinHTTP reads them, under Wine as on Windows: what
// only the lookup itself shows (the flows through them are in
// tests/cli/cli_proxy_test.cpp).
#include <gtest/gtest.h>

#include <chrono>

#include "base/busy.h"
#include "platform/net/system_proxy.h"
#include "tests/support/internet_settings.h"
#include "tests/support/loopback_server.h"
#include "tests/support/scoped_env.h"

namespace qm::net {
namespace {

using S = test::InternetSettings;

TEST(SystemProxyWinTest, AStopRequestEndsTheLookupOfAScriptThatNeverComes) {
  test::LoopbackServer silent([](const test::RecordedRequest&) {
    test::Reply reply = test::Reply::Text("function FindProxyForURL(url, host) { return \"DIRECT\"; }");
    reply.delayBeforeHead = std::chrono::seconds(60);
    return reply;
  });
  test::ScopedEnv http("http_proxy", std::nullopt), all("all_proxy", std::nullopt);
  const test::ScopedInternetSettings settings(
      S{S::kDirect | S::kScript, "", "", silent.Origin() + "/proxy.pac"});
  ForgetSystemProxyChoices();
  EXPECT_TRUE(SystemProxyConfigured());
  RequestStop();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SystemProxyFor("http://share.quillmere.test/s/1"), ProxyChoice{});
  // Well within the script's silence, and WinHTTP's own bounds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  ClearStopRequest();
  ForgetSystemProxyChoices();
}

}  // namespace
}  // namespace qm::net
