// quillmere-cli behind the system's proxy: the resolver's four exchanges and
// the file go through the proxy the user configured (the variables; on
// Windows also the Internet settings), and the hosts it bypasses go direct.
// The share service is named by host names that only the test proxy
// resolves, so an exchange that did not go through it fails.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/busy.h"
#include "platform/net/system_proxy.h"
#include "tests/cli/cli_run.h"
#include "tests/share_service/share_service.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/internet_settings.h"
#include "tests/support/loopback_proxy.h"
#include "tests/support/loopback_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/zip_builder.h"

namespace qm {
namespace {

using test::Cli;
using test::Names;
using test::ProgramResult;
using test::ReadFile;
using test::ScopedEnv;
using test::ScratchDir;
using test::Utf8;

const std::string kSite = "share.quillmere.test";
const std::string kFiles = "files.quillmere.test";
const std::string kLoopback = "127.0.0.1";

using S = test::InternetSettings;

TEST(CliProxyTest, ResolveAndDownloadGoThroughTheSystemsProxy) {
  test::LoopbackProxy proxy;
  const std::string through = proxy.Address();
  const std::string nowhere = "127.0.0.1:" + std::to_string(test::FreeLoopbackPort());
  // A configuration script: DIRECT for loopback, the proxy for the rest.
  test::LoopbackServer scripts([&](const test::RecordedRequest& r) {
    if (r.target != "/proxy.pac") return test::Reply::Status(404);
    return test::Reply::Text(
        "function FindProxyForURL(url, host) {\n"
        "  if (host == \"127.0.0.1\") return \"DIRECT\";\n"
        "  return \"PROXY " +
            through + "; DIRECT\";\n}\n",
        "application/x-ns-proxy-autoconfig");
  });
  const std::string script = scripts.Origin() + "/proxy.pac";
  const std::string deadScript = "http://" + nowhere + "/proxy.pac";

  const struct {
    const char* label;
    std::optional<std::string> httpProxy, noProxy;
    std::optional<S> windows;  // Windows' own settings: those cases run there only
    std::string site, files;   // the hosts' names
  } cases[] = {
      {"http_proxy", "http://" + through, {}, {}, kSite, kFiles},
      {"no_proxy sends the file host direct",
       "http://" + through,
       "localhost,127.0.0.1",
       {},
       kSite,
       kLoopback},
      {"the variables before the settings",
       through,
       {},
       S{S::kDirect | S::kFixed, nowhere, "", ""},
       kSite,
       kFiles},
      {"a fixed proxy", {}, {}, S{S::kDirect | S::kFixed, through, "", ""}, kSite, kFiles},
      {"a proxy per scheme",
       {},
       {},
       S{S::kDirect | S::kFixed, "http=" + through + ";https=" + nowhere, "", ""},
       kSite,
       kFiles},
      {"loopback goes direct", {}, {}, S{S::kDirect | S::kFixed, through, "", ""}, kSite, kLoopback},
      {"a script's PROXY", {}, {}, S{S::kDirect | S::kScript, "", "", script}, kSite, kFiles},
      // Loopback reaches the script when the bypass list lets it; the fixed
      // proxy goes nowhere, so only the script can send the file host direct.
      {"a script's DIRECT",
       {},
       {},
       S{S::kDirect | S::kFixed | S::kScript, nowhere, "<-loopback>", script},
       kSite,
       kLoopback},
      {"no script to be had: the fixed proxy",
       {},
       {},
       S{S::kDirect | S::kFixed | S::kScript, through, "", deadScript},
       kSite,
       kFiles},
  };

  const std::string bytes = test::TextBytes(5000);
  const ScratchDir dir("cli-proxy");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
#ifdef _WIN32
    const test::ScopedInternetSettings settings(c.windows.value_or(S{}));
#else
    if (c.windows && !c.httpProxy) continue;
#endif
    // First, since on Windows a name in either case is the same variable.
    ScopedEnv others[] = {{"HTTP_PROXY", std::nullopt},  {"https_proxy", std::nullopt},
                          {"HTTPS_PROXY", std::nullopt}, {"all_proxy", std::nullopt},
                          {"ALL_PROXY", std::nullopt},   {"NO_PROXY", std::nullopt}};
    ScopedEnv http("http_proxy", c.httpProxy), noProxy("no_proxy", c.noProxy);
    test::ShareService service;
    service.UseHostNames(c.site, c.files);
    const std::string url = service.Share({"notes.txt", bytes});
    proxy.ClearRequests();

    const ProgramResult r = Cli({"get", url, "-C", Utf8(dir.path()) + "/"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(ReadFile(dir.path() / "notes.txt") == bytes);
    std::filesystem::remove(dir.path() / "notes.txt");

    // The share page, the frame, the form post, the probe, then the file:
    // those of hosts the proxy is for went through it, in order.
    const Names all = {url, service.FrameAddress(url), service.SiteOrigin() + "ajaxm.php",
                       service.ProbeAddress(url), service.DirectAddress(url)};
    Names expected;
    for (const std::string& address : all) {
      if (!address.starts_with("http://" + kLoopback)) expected.push_back(address);
    }
    Names seen;
    for (const auto& request : proxy.Requests()) seen.push_back(request.target);
    EXPECT_EQ(seen, expected);
  }

#ifdef _WIN32
  // The lookup of a script, here in this process: one that never comes does
  // not hold it past a stop request. (In this test, since no two tests may
  // write the settings at once.)
  test::LoopbackServer silent([](const test::RecordedRequest&) {
    test::Reply reply = test::Reply::Text("function FindProxyForURL(url, host) { return \"DIRECT\"; }");
    reply.delayBeforeHead = std::chrono::seconds(60);
    return reply;
  });
  const test::ScopedInternetSettings settings(
      S{S::kDirect | S::kScript, "", "", silent.Origin() + "/proxy.pac"});
  net::ForgetSystemProxyChoices();
  EXPECT_TRUE(net::SystemProxyConfigured());
  RequestStop();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(net::SystemProxyFor("http://" + kSite + "/s/1"), net::ProxyChoice{});
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::seconds(4));  // the script is silent for 60
  ClearStopRequest();
  net::ForgetSystemProxyChoices();
#endif
}

}  // namespace
}  // namespace qm
