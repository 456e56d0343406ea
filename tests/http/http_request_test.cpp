// The libcurl request object on its own: how texts cross to the wire, how
// the response comes back, and that every failure is silent.
#include "platform/net/http_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/busy.h"
#include "http/web_request.h"
#include "platform/codepage/codepage.h"
#include "tests/support/child_process.h"
#include "tests/support/environment.h"
#include "tests/support/loopback_proxy.h"
#include "tests/support/loopback_server.h"
#include "tests/support/scoped_env.h"

namespace qm {
namespace {

using test::LoopbackServer;
using test::RecordedRequest;
using test::Reply;

// Copies the characters of a view into a byte vector, so expected bodies compare directly with
// ResponseBody().
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Each test starts from a fresh request object; if creation fails, EXPECT_TRUE records the failure
// but the empty reference is still returned.
HttpRequestRef NewRequest() {
  HttpRequestRef request = CreateHttpRequest();
  EXPECT_TRUE(request);
  return request;
}

TEST(HttpRequestTest, SendsExactlyTheHeadersSetInTheirOrder) {
  LoopbackServer server([](const RecordedRequest&) { return Reply::Text("ok"); });
  const HttpRequestRef request = NewRequest();
  request->SetRequestHeader("B", "2");  // set before Open: still part of the request
  request->Open("GET", server.Origin() + "/", false);
  request->SetRequestHeader("A", "1");
  request->SetRequestHeader("b", "3");                  // the same name again replaces the value in place
  request->SetRequestHeader("Empty", "");               // sent with an empty value
  request->SetRequestHeader("", "x");                   // refused: no name
  request->SetRequestHeader("Bad Name", "x");           // refused: no token
  request->SetRequestHeader("Inject", "x\r\nEvil: 1");  // refused: would add a header of its own
  request->SetRequestHeader("Content-Length", "99");    // the object's own
  request->Send(Text());
  EXPECT_EQ(request->Status(), 200);

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // Host comes first, from the object itself; the header set as "b" replaced B's value at B's
  // place, and the refused headers and Content-Length never reach the wire.
  EXPECT_EQ(requests[0].HeaderNames(), (std::vector<std::string>{"Host", "B", "A", "Empty"}));
  EXPECT_EQ(requests[0].Header("B"), "3");
  EXPECT_EQ(requests[0].head.find("Evil"), std::string::npos);
}

TEST(HttpRequestTest, AddressHeadersAndBodiesCrossAsUtf8) {
  LoopbackServer server([](const RecordedRequest&) { return Reply::Text("ok"); });
  const HttpRequestRef request = NewRequest();
  // '/文件 a?q=值' in code page 936
  request->Open("POST", server.Origin() + "/\xCE\xC4\xBC\xFE a?q=\xD6\xB5", false);
  request->SetRequestHeader("X-Name", "\xC4\xE3\xBA\xC3");  // 你好
  request->Send(Text("k=\xD6\xB5"));                        // k=值
  request->Open("PUT", server.Origin() + "/raw", false);
  // A Bytes body is sent as it is, with no code page conversion, so a zero byte and bytes that are
  // not valid text arrive unchanged.
  request->Send(Bytes{0xC4, 0x00, 0xFF});

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The address is converted to UTF-8, and then its non-ASCII bytes and the space are
  // percent-encoded.
  EXPECT_EQ(requests[0].target, "/%E6%96%87%E4%BB%B6%20a?q=%E5%80%BC");
  EXPECT_EQ(requests[0].Header("X-Name"), "\xE4\xBD\xA0\xE5\xA5\xBD");
  EXPECT_EQ(requests[0].body, "k=\xE5\x80\xBC");
  EXPECT_EQ(requests[1].method, "PUT");
  // Built with an explicit length of 3, so the embedded zero byte is not taken as the end of the
  // string.
  EXPECT_EQ(requests[1].body, std::string("\xC4\x00\xFF", 3));
}

TEST(HttpRequestTest, MethodsAndBodiesOnTheWire) {
  struct Case {
    Text method;
    Text body;
    std::string contentLength;  // "" when none is sent
  };
  // GET sends a Content-Length only when it has a body, POST and PUT always send one, even "0",
  // and DELETE, OPTIONS and HEAD send none when empty.
  const Case cases[] = {
      {"GET", "", ""},  {"GET", "q", "1"},  {"POST", "", "0"},   {"POST", "a=1", "3"},
      {"PUT", "", "0"}, {"DELETE", "", ""}, {"OPTIONS", "", ""}, {"HEAD", "", ""},
  };
  LoopbackServer server([](const RecordedRequest&) { return Reply::Text("body"); });
  for (const Case& c : cases) {
    // Cleared before each case, so that Requests() holds only the request this case made.
    server.ClearRequests();
    const HttpRequestRef request = NewRequest();
    request->Open(c.method, server.Origin() + "/m", false);
    request->Send(c.body);
    EXPECT_EQ(request->Status(), 200) << c.method;
    // A HEAD answer carries headers only, so its body stays empty even though the handler returns
    // "body".
    EXPECT_EQ(request->ResponseBody(), c.method == "HEAD" ? Bytes() : B("body")) << c.method;
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u) << c.method;
    const RecordedRequest& r = requests[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.body, c.body) << c.method;
    EXPECT_EQ(r.Header("Content-Length"), c.contentLength) << c.method;
    // curl's own extras never appear.
    for (const char* extra : {"Accept", "Expect", "Content-Type", "Proxy-Connection", "User-Agent"}) {
      EXPECT_FALSE(r.HasHeader(extra)) << c.method << " " << extra;
    }
  }
}

TEST(HttpRequestTest, ResponseHeadersComeBackLineByLine) {
  LoopbackServer server([](const RecordedRequest&) {
    Reply reply = Reply::Text("ok", "text/plain");
    reply.headers.emplace_back("X-Name", "\xE6\x96\x87\xE4\xBB\xB6");  // 文件 in UTF-8
    reply.headers.emplace_back("X-Raw", "\xC4\xE3");                   // not UTF-8: kept as it is
    return reply;
  });
  const HttpRequestRef request = NewRequest();
  request->Open("GET", server.Origin() + "/", false);
  request->Send(Text());
  // The lines come back in the order the server sent them, each ending in CRLF, with no status
  // line; UTF-8 values are converted to code page 936, and other values are kept byte for byte.
  EXPECT_EQ(request->GetAllResponseHeaders(),
            "Content-Type: text/plain\r\nX-Name: \xCE\xC4\xBC\xFE\r\nX-Raw: \xC4\xE3\r\n"
            "Content-Length: 2\r\nConnection: close\r\n");
}

TEST(HttpRequestTest, SilenceIsBoundedButASlowSteadyAnswerIsNot) {
  Reply trickle = Reply::Text("abcdef");
  trickle.pieceSize = 1;
  trickle.pieceDelay = std::chrono::milliseconds(300);  // 1.5 s in all, never 1 s silent
  LoopbackServer server([&](const RecordedRequest&) { return trickle; });
  const HttpRequestRef request = NewRequest();
  // The 1000 ms limits bound silence between pieces, not the whole transfer, so the 1.5 s trickle
  // still arrives complete.
  request->SetTimeouts(1000, 1000, 1000, 1000);
  request->Open("GET", server.Origin() + "/", false);
  request->Send(Text());
  EXPECT_EQ(request->ResponseBody(), B("abcdef"));
  EXPECT_EQ(request->LastFailure(), HttpFailure::None);
}

TEST(HttpRequestTest, SilenceOnAReusedConnectionIsBoundedToo) {
  int served = 0;
  LoopbackServer server([&](const RecordedRequest&) {
    Reply reply = Reply::Text("first");
    reply.keepAlive = true;
    // The connection is kept alive, so the second request reuses it and then meets 20 s of silence
    // before any head.
    if (++served > 1) reply.delayBeforeHead = std::chrono::seconds(20);
    return reply;
  });
  const HttpRequestRef request = NewRequest();
  request->SetTimeouts(1000, 1000, 1000, 1000);
  request->Open("GET", server.Origin() + "/1", false);
  request->Send(Text());
  ASSERT_EQ(request->ResponseBody(), B("first"));

  const auto start = std::chrono::steady_clock::now();
  request->Open("GET", server.Origin() + "/2", false);
  request->Send(Text());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(request->LastFailure(), HttpFailure::Timeout);
  // Two served requests show that the second request was really sent over the reused connection
  // before the time-out ended it.
  EXPECT_EQ(served, 2);
  // The 750 ms above the one-second limit is slack for scheduling; without a bound on reused
  // connections the wait would last the full 20 s.
  EXPECT_LT(elapsed, std::chrono::milliseconds(1000 + 750));
}

TEST(HttpRequestTest, FailuresAreSilentAndLeaveEmptyResults) {
  LoopbackServer server([](const RecordedRequest& r) {
    if (r.target == "/loop") return Reply::Redirect(302, "/loop");
    if (r.target == "/ftp") return Reply::Redirect(302, "ftp://127.0.0.1/x");
    Reply cut = Reply::Text(std::string(1000, 'x'));
    // The server promises 1000 bytes but closes after sending 100, so the body is incomplete.
    cut.dropAfter = 100;
    return cut;
  });
  struct Case {
    Text url;
    HttpFailure failure;
  };
  const Case cases[] = {
      {server.Origin() + "/loop", HttpFailure::Redirects},  // redirects are followed, but not for ever
      {server.Origin() + "/ftp", HttpFailure::BadAddress},  // only to http and https
      {server.Origin() + "/cut", HttpFailure::Transfer},    // a cut body is no body
      {"file:///etc/passwd", HttpFailure::BadAddress},
      {"ftp://127.0.0.1/x", HttpFailure::BadAddress},
      {"no address", HttpFailure::BadAddress},
  };
  for (const Case& c : cases) {
    const HttpRequestRef request = NewRequest();
    request->Open("GET", c.url, false);
    request->Send(Text());
    EXPECT_EQ(request->LastFailure(), c.failure) << c.url;
    // Every failure, including a redirect reply or a partial body, leaves status 0 and empty body
    // and headers rather than what arrived before the failure.
    EXPECT_EQ(request->Status(), 0) << c.url;
    EXPECT_TRUE(request->ResponseBody().empty()) << c.url;
    EXPECT_EQ(request->GetAllResponseHeaders(), "") << c.url;
  }

  const HttpRequestRef unopened = NewRequest();
  // Send without Open reports NotOpened and leaves the status at 0.
  unopened->Send(Text("x"));
  EXPECT_EQ(unopened->LastFailure(), HttpFailure::NotOpened);
  EXPECT_EQ(unopened->Status(), 0);
}

TEST(HttpRequestTest, AnswersBeyondTheirBoundsFailWithoutTakingTheMemory) {
  Reply bigHead = Reply::Text("small body");
  for (int i = 0; i < 20; ++i)
    bigHead.headers.emplace_back("X-Pad-" + std::to_string(i), std::string(60000, 'p'));
  LoopbackServer server([&](const RecordedRequest& r) {
    if (r.target == "/head") return bigHead;
    // "/fits" is exactly the 1000-byte limit and passes; any other target gets 1001 bytes, one
    // over.
    Reply reply = Reply::Text(std::string(r.target == "/fits" ? 1000 : 1001, 'b'));
    // Without a Content-Length the server ends the body by closing, so the limit has to be
    // enforced while reading rather than from a declared size.
    reply.contentLength = r.target != "/endless";  // read to the end of the connection
    return reply;
  });
  // SetHttpBodyLimit returns the previous limit, which is restored after the loop so that later
  // tests keep the normal bound.
  const std::size_t before = SetHttpBodyLimit(1000);
  const struct {
    const char* target;
    HttpFailure failure;
  } cases[] = {
      {"/fits", HttpFailure::None},
      {"/over", HttpFailure::TooLarge},
      {"/endless", HttpFailure::TooLarge},
      {"/head", HttpFailure::TooLarge},  // 1.2 MB of header lines
  };
  for (const auto& c : cases) {
    const HttpRequestRef request = NewRequest();
    request->Open("GET", server.Origin() + c.target, false);
    request->Send(Text());
    EXPECT_EQ(request->LastFailure(), c.failure) << c.target;
    EXPECT_EQ(request->ResponseBody().size(), c.failure == HttpFailure::None ? 1000u : 0u) << c.target;
    if (c.failure != HttpFailure::None) {
      EXPECT_EQ(request->Status(), 0) << c.target;
    }
  }
  SetHttpBodyLimit(before);
}

TEST(HttpRequestTest, AStopRequestEndsTheWaitAtOnceAndSendsNothingMore) {
  Reply silent = Reply::Text("late");
  silent.delayBeforeHead = std::chrono::seconds(20);
  LoopbackServer server([&](const RecordedRequest&) { return silent; });
  const auto start = std::chrono::steady_clock::now();
  // The user closes the window a moment into the wait.
  SetBusyPump([&] {
    // The pump runs while Send waits; once 200 ms have passed it requests a stop, standing in for
    // the window being closed.
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(200)) RequestStop();
  });
  const HttpRequestRef request = NewRequest();
  request->Open("GET", server.Origin() + "/", false);
  request->Send(Text());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The pump is cleared at once, so that later waits in this process are not stopped by it.
  SetBusyPump({});
  EXPECT_EQ(request->LastFailure(), HttpFailure::Stopped);
  EXPECT_EQ(request->Status(), 0);
  EXPECT_LT(elapsed, std::chrono::milliseconds(1500));

  request->Open("GET", server.Origin() + "/next", false);
  request->Send(Text());
  // The stop request stays in force until ClearStopRequest, so this Send fails as Stopped without
  // contacting the server.
  EXPECT_EQ(request->LastFailure(), HttpFailure::Stopped);
  // Cleared before the check below, so that a failed expectation cannot leave later tests stopped.
  ClearStopRequest();
  // Only the first request reached the server, which shows that nothing more was sent after the
  // stop.
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HttpRequestTest, HttpsGoesThroughTheProxysTunnel) {
  // Nobody listens behind the name, which only the proxy knows: it refuses
  // the tunnel, and what counts is that it was asked for one.
  test::LoopbackProxy proxy;
  // The bypass variables are unset in both spellings, so that no bypass list in the test
  // environment can send the request around the proxy.
  test::ScopedEnv https("https_proxy", "http://" + proxy.Address()), noProxy("no_proxy", std::nullopt),
      noProxyUpper("NO_PROXY", std::nullopt);
  // A free port ensures nothing is listening behind the name, so only the tunnel request can be
  // observed.
  const std::string host = "secure.quillmere.test:" + std::to_string(test::FreeLoopbackPort());
  const HttpRequestRef request = NewRequest();
  request->Open("GET", "https://" + host + "/", false);
  request->Send(Text());
  EXPECT_EQ(request->Status(), 0);
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].method, "CONNECT");
  // The CONNECT target is the host and port of the https address, not a full URL.
  EXPECT_EQ(proxy.Requests()[0].target, host);
}

TEST(HttpRequestTest, TheSystemsProxyUnlessDirectOrNamed) {
  LoopbackServer server([](const RecordedRequest&) { return Reply::Text("direct"); });
  LoopbackServer system([](const RecordedRequest&) { return Reply::Text("system"); });
  LoopbackServer named([](const RecordedRequest&) { return Reply::Text("named"); });
  // The proxy set in http_proxy answers "system", so each case's body shows which route the
  // request took.
  test::ScopedEnv http("http_proxy", system.Origin()), noProxy("no_proxy", std::nullopt),
      noProxyUpper("NO_PROXY", std::nullopt);
  const struct {
    const char* label;
    std::optional<std::int32_t> setting;
    Text server;
    std::optional<std::string> bypass;
    const char* body;
  } cases[] = {
      {"nothing set", std::nullopt, "", std::nullopt, "system"},
      {"default", kProxyDefault, "", std::nullopt, "system"},
      {"default, host in no_proxy", kProxyDefault, "", "127.0.0.1", "direct"},
      {"direct", kProxyDirect, "", std::nullopt, "direct"},
      {"named", kProxyNamed, "127.0.0.1:" + std::to_string(named.Port()), std::nullopt, "named"},
      {"named, host in no_proxy", kProxyNamed, "127.0.0.1:" + std::to_string(named.Port()), "127.0.0.1",
       "named"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A case with no bypass unsets no_proxy again; the named proxy is used even when the host is
    // listed there.
    test::ScopedEnv bypass("no_proxy", c.bypass);
    const HttpRequestRef request = NewRequest();
    // The "nothing set" case never calls SetProxy, and it behaves the same as kProxyDefault.
    if (c.setting) request->SetProxy(*c.setting, c.server);
    request->Open("GET", server.Origin() + "/", false);
    request->Send(Text());
    EXPECT_EQ(request->ResponseBody(), B(c.body));
  }
}

// The TLS server is a Linux program; under Wine, tls_test.cpp has its own.
#ifndef _WIN32
// An https server on 127.0.0.1 with a self-signed certificate, made for the
// test: openssl makes the certificate, Python's ssl module serves it.
class UntrustedTlsServer {
 public:
  // If any step fails, port_ stays 0, and the test's ASSERT_GT reports the missing tools.
  UntrustedTlsServer() {
    // The process id in the folder name keeps concurrent test runs from sharing certificate files.
    dir_ = std::filesystem::temp_directory_path() / ("quillmere-tls-" + std::to_string(test::ProcessId()));
    std::filesystem::create_directories(dir_);
    const std::string cert = (dir_ / "cert.pem").string();
    const std::string key = (dir_ / "key.pem").string();
    const std::string make =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key + "' -out '" + cert + "' >/dev/null 2>&1";
    // If certificate creation fails, the constructor returns before starting any child, and
    // process_ stays null.
    if (std::system(make.c_str()) != 0) return;
    std::ofstream(dir_ / "serve.py") << R"(import http.server, ssl, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header('Content-Length', '6')
        self.end_headers()
        self.wfile.write(b'secret')
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(('127.0.0.1', 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)";
    process_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"python3", (dir_ / "serve.py").string(), cert, key});
    // The script binds port 0 and prints the port it was given; reading waits at most 10 s for
    // that line.
    if (const auto line = process_->ReadLine(std::chrono::seconds(10))) port_ = std::atoi(line->c_str());
  }
  ~UntrustedTlsServer() {
    // The child process is ended first, so that the server stops before its certificate and script
    // are deleted.
    process_.reset();
    std::error_code ignored;
    // The error code is ignored, so the destructor cannot throw while cleaning up the folder.
    std::filesystem::remove_all(dir_, ignored);
  }
  int Port() const { return port_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<test::ChildProcess> process_;
  int port_ = 0;
};

TEST(HttpRequestTest, AnUntrustedCertificateFailsEvenWhenAskedToIgnoreIt) {
  UntrustedTlsServer server;
  ASSERT_GT(server.Port(), 0) << "needs openssl and python3: scripts/deps test";
  const Text url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/";

  const HttpRequestRef request = NewRequest();
  request->SetTimeouts(5000, 5000, 5000, 5000);
  request->Open("GET", url, false);
  // The option is set after Open; even with it set, the self-signed certificate still fails as
  // Certificate.
  request->SetOption(kOptionCertificateErrorsIgnored, 0x3300);
  request->Send(Text());
  EXPECT_EQ(request->LastFailure(), HttpFailure::Certificate);
  EXPECT_EQ(request->Status(), 0);
  EXPECT_TRUE(request->ResponseBody().empty());
  EXPECT_EQ(request->GetAllResponseHeaders(), "");

  // Preset to stale values, so the checks below prove that WebRequest overwrites them on failure.
  Text responseHeaders = "stale";
  std::int32_t status = 99;
  // The same request object is passed as the last argument, so its LastFailure can be read after
  // WebRequest returns.
  EXPECT_TRUE(WebRequest(url, kMethodGet, {}, nullptr, nullptr, nullptr, &responseHeaders, &status, false, {},
                         {}, 5, {}, {}, 1, request)
                  .empty());
  EXPECT_EQ(request->LastFailure(), HttpFailure::Certificate);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(responseHeaders, "");
}
#endif  // _WIN32

}  // namespace
}  // namespace qm
