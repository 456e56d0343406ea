// What WebRequest asks of the request object, call by call, seen through a
// recording stand-in.
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "http/web_request.h"
#include "platform/os/automation.h"
#include "tests/http/recording_request.h"

namespace qm {
namespace {

using test::RecordingRequest;
using Calls = std::vector<std::string>;

// Passed both as the address and, since no Referer line is given, as the default Referer value, so
// the expected calls show it twice.
const Text kUrl = "http://h.test/p?q=1";
// The default User-Agent call that each sequence below expects unless the caller's header text
// already holds a User-Agent line.
const std::string kUserAgentCall =
    "SetRequestHeader(User-Agent|Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1))";

// With every optional argument left empty the routine still sets a 15000 ms timeout. It opens with
// GET synchronously and adds the four default headers after Open. It then sends empty text and
// reads body, headers and status in that order; no SetProxy and no Option call appear.
TEST(WebRequestCallsTest, OmittedArgumentsGiveTheDefaultSequence) {
  auto request = std::make_shared<RecordingRequest>();
  request->body = {'o', 'k'};
  // Arguments in order: address, method, text body, cookies, received cookies, header text,
  // response headers, status, noRedirect, byte body, proxy, timeout seconds, user, password, proxy
  // mode, and the request object, which is used in place of one from the factory.
  WebRequest(kUrl, {}, {}, nullptr, nullptr, nullptr, nullptr, nullptr, {}, {}, {}, {}, {}, {}, 1, request);
  EXPECT_EQ(request->calls, (Calls{
                                "SetTimeouts(15000|15000|15000|15000)",
                                "Open(GET|http://h.test/p?q=1|false)",
                                "SetRequestHeader(Accept|*/*)",
                                "SetRequestHeader(Referer|http://h.test/p?q=1)",
                                "SetRequestHeader(Accept-Language|zh-cn)",
                                kUserAgentCall,
                                "Send(text|)",
                                "ResponseBody()",
                                "GetAllResponseHeaders()",
                                "Status()",
                            }));
  // Whatever automation level the routine enters must be left again before it returns, also when
  // the caller supplies the request object.
  EXPECT_EQ(AutomationDepth(), 0);
  // Only the test's pointer is left, so WebRequest kept no copy of the object after returning.
  EXPECT_EQ(request.use_count(), 1);  // the routine let go of its reference
}

// Sets out the full order: timeouts, then the proxy and its credential header before Open, then
// the redirect option right after Open. Cookie, the caller's lines and the defaults follow, and
// for POST the content type comes last, before Send. Timeout 30 s becomes 30000 ms in each of the
// four slots.
TEST(WebRequestCallsTest, EveryStepInItsPlace) {
  auto request = std::make_shared<RecordingRequest>();
  Text cookies = "sid=1";
  Text headers = "X-A: 1";
  // noRedirect true is what brings the Option(6|0) call; the default sequence above, with
  // noRedirect false, has no Option call at all.
  WebRequest(kUrl, kMethodPost, "a=1&b=2", &cookies, nullptr, &headers, nullptr, nullptr,
             /*noRedirect=*/true, {}, "127.0.0.1:3128", /*timeoutSeconds=*/30, "user", "pass",
             /*proxyAuthMode=*/1, request);
  EXPECT_EQ(request->calls, (Calls{
                                "SetTimeouts(30000|30000|30000|30000)",
                                "SetProxy(2|127.0.0.1:3128)",
                                "SetRequestHeader(Proxy-Authorization|Basic dXNlcjpwYXNz)",
                                "Open(POST|http://h.test/p?q=1|false)",
                                "Option(6|0)",  // and never Option 4: certificates stay verified
                                "SetRequestHeader(Cookie|sid=1)",
                                "SetRequestHeader(X-A|1)",
                                "SetRequestHeader(Accept|*/*)",
                                "SetRequestHeader(Referer|http://h.test/p?q=1)",
                                "SetRequestHeader(Accept-Language|zh-cn)",
                                kUserAgentCall,
                                "SetRequestHeader(Content-Type|application/x-www-form-urlencoded)",
                                "Send(text|a=1&b=2)",
                                "ResponseBody()",
                                "GetAllResponseHeaders()",
                                "Status()",
                            }));
}

// One row of the header table: the caller's header text or its absence, the method index, the text
// expected back in the caller's variable, and the expected SetRequestHeader calls.
struct HeadersCase {
  std::optional<Text> headers;  // nullopt: omitted
  std::int32_t method;
  Text completed;     // the caller's variable afterwards
  Calls headerCalls;  // SetRequestHeader calls in order
};

class WebRequestHeadersTest : public ::testing::TestWithParam<HeadersCase> {};

// Given header text comes back completed with every missing default; the header calls are checked
// in both cases, since an omitted argument still gets the defaults sent.
TEST_P(WebRequestHeadersTest, CompletesAndSetsTheLines) {
  const HeadersCase& c = GetParam();
  auto request = std::make_shared<RecordingRequest>();
  // value_or("") only fills the local; whether the routine sees it depends on the pointer chosen
  // on the next line.
  Text headers = c.headers.value_or("");
  // A null pointer here is the omitted argument. Timeout 0, no proxy and noRedirect false keep
  // other calls out of the way, and only SetRequestHeader calls are compared.
  WebRequest("u", c.method, {}, nullptr, nullptr, c.headers ? &headers : nullptr, nullptr, nullptr, false, {},
             {}, 0, {}, {}, 1, request);
  if (c.headers) {
    EXPECT_EQ(headers, c.completed);
  }
  EXPECT_EQ(request->CallsOf("SetRequestHeader"), c.headerCalls);
}

// What each case expects after its Accept line: the remaining defaults, each preceded by "\r\n",
// with no line break at the end; Referer is "u" because that is the address used.
const Text kDefaultsAfterAccept =
    "\r\nReferer: u\r\nAccept-Language: zh-cn\r\nUser-Agent: "
    "Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)";
// The matching calls for those three defaults, in the same order.
const Calls kDefaultCallsAfterAccept = {"SetRequestHeader(Referer|u)",
                                        "SetRequestHeader(Accept-Language|zh-cn)", kUserAgentCall};

// a is taken by value, so the result can be built from temporaries without touching the caller's
// vectors.
Calls Concat(Calls a, const Calls& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WebRequestHeadersTest,
    ::testing::Values(
        HeadersCase{std::nullopt, kMethodGet, "",
                    Concat({"SetRequestHeader(Accept|*/*)"}, kDefaultCallsAfterAccept)},
        HeadersCase{"", kMethodGet, "Accept: */*" + kDefaultsAfterAccept,
                    Concat({"SetRequestHeader(Accept|*/*)"}, kDefaultCallsAfterAccept)},
        HeadersCase{"User-Agent: X",
                    kMethodGet,
                    "User-Agent: X\r\nAccept: */*\r\nReferer: u\r\nAccept-Language: zh-cn",
                    {"SetRequestHeader(User-Agent|X)", "SetRequestHeader(Accept|*/*)",
                     "SetRequestHeader(Referer|u)", "SetRequestHeader(Accept-Language|zh-cn)"}},
        // The presence test is case-sensitive ...
        HeadersCase{"accept: text/html", kMethodGet,
                    "accept: text/html\r\nAccept: */*" + kDefaultsAfterAccept,
                    Concat({"SetRequestHeader(accept|text/html)", "SetRequestHeader(Accept|*/*)"},
                           kDefaultCallsAfterAccept)},
        // ... and a plain search: X-Accept: counts as Accept:.
        HeadersCase{"X-Accept: 1", kMethodGet, "X-Accept: 1" + kDefaultsAfterAccept,
                    Concat({"SetRequestHeader(X-Accept|1)"}, kDefaultCallsAfterAccept)},
        // Empty pieces are skipped; 'Name:' has an empty value; a line without a
        // colon is still passed, with an empty name and value.
        HeadersCase{"Accept: a\r\n\r\nName:\r\nno colon", kMethodGet,
                    "Accept: a\r\n\r\nName:\r\nno colon" + kDefaultsAfterAccept,
                    Concat({"SetRequestHeader(Accept|a)", "SetRequestHeader(Name|)", "SetRequestHeader(|)"},
                           kDefaultCallsAfterAccept)},
        HeadersCase{
            "", kMethodPost,
            "Accept: */*" + kDefaultsAfterAccept + "\r\nContent-Type: application/x-www-form-urlencoded",
            Concat(Concat({"SetRequestHeader(Accept|*/*)"}, kDefaultCallsAfterAccept),
                   {"SetRequestHeader(Content-Type|application/x-www-form-urlencoded)"})},
        HeadersCase{"Content-Type: text/plain", kMethodPost,
                    "Content-Type: text/plain\r\nAccept: */*" + kDefaultsAfterAccept,
                    Concat({"SetRequestHeader(Content-Type|text/plain)", "SetRequestHeader(Accept|*/*)"},
                           kDefaultCallsAfterAccept)},
        HeadersCase{"", kMethodPut, "Accept: */*" + kDefaultsAfterAccept,  // only POST gets a content type
                    Concat({"SetRequestHeader(Accept|*/*)"}, kDefaultCallsAfterAccept)},
        // With every default present on one line there is no "\r\n": one call.
        HeadersCase{"Accept: a Referer: b Accept-Language: c User-Agent: d",
                    kMethodGet,
                    "Accept: a Referer: b Accept-Language: c User-Agent: d",
                    {"SetRequestHeader(Accept|a Referer: b Accept-Language: c User-Agent: d)"}}));

// Indexes 1 to 7 name the other methods; 0, negative numbers and anything past 7, down to the
// smallest int32, fall back to GET.
TEST(WebRequestCallsTest, MethodIndexPicksTheName) {
  const std::pair<std::int32_t, std::string> cases[] = {
      {-1, "GET"},
      {0, "GET"},
      {1, "POST"},
      {2, "HEAD"},
      {3, "PUT"},
      {4, "OPTIONS"},
      {5, "DELETE"},
      {6, "TRACE"},
      {7, "CONNECT"},
      {8, "GET"},
      {std::numeric_limits<std::int32_t>::min(), "GET"},
  };
  // A fresh object per case keeps CallsOf("Open") to the single Open of that call, and the
  // streamed index names the failing case.
  for (const auto& [method, name] : cases) {
    auto request = std::make_shared<RecordingRequest>();
    WebRequest("u", method, {}, nullptr, nullptr, nullptr, nullptr, nullptr, false, {}, {}, 0, {}, {}, 1,
               request);
    EXPECT_EQ(request->CallsOf("Open"), Calls{"Open(" + name + "|u|false)"}) << method;
  }
}

// -1 skips SetTimeouts altogether, while 0 and other negatives give the 15000 ms default. Positive
// seconds are multiplied by 1000 into all four slots. 2147483 s gives 2147483000 ms, under the
// int32 maximum 2147483647, while 2147484 s would give 2147484000, so it is held at 2147483647.
TEST(WebRequestCallsTest, TimeoutSecondsBecomeMilliseconds) {
  const std::pair<std::int32_t, Calls> cases[] = {
      {-1, {}},
      {0, {"SetTimeouts(15000|15000|15000|15000)"}},
      {-5, {"SetTimeouts(15000|15000|15000|15000)"}},
      {1, {"SetTimeouts(1000|1000|1000|1000)"}},
      {30, {"SetTimeouts(30000|30000|30000|30000)"}},
      {2147483, {"SetTimeouts(2147483000|2147483000|2147483000|2147483000)"}},
      // Beyond the 32-bit millisecond range: held at its end, not wrapped.
      {2147484, {"SetTimeouts(2147483647|2147483647|2147483647|2147483647)"}},
      {std::numeric_limits<std::int32_t>::max(),
       {"SetTimeouts(2147483647|2147483647|2147483647|2147483647)"}},
  };
  for (const auto& [seconds, expected] : cases) {
    auto request = std::make_shared<RecordingRequest>();
    WebRequest("u", 0, {}, nullptr, nullptr, nullptr, nullptr, nullptr, false, {}, {}, seconds, {}, {}, 1,
               request);
    EXPECT_EQ(request->CallsOf("SetTimeouts"), expected) << seconds;
  }
}

// A non-empty proxy alone brings SetProxy(2, address). The Basic Proxy-Authorization header is
// added only with mode 1 and a non-empty user, and an empty password still yields one. Without a
// proxy, user and password are ignored.
TEST(WebRequestCallsTest, ProxyAndItsCredential) {
  struct Case {
    Text proxy, user, password;
    std::int32_t mode;
    Calls before;  // the calls before Open, after SetTimeouts
  };
  const Case cases[] = {
      {"", "u", "p", 1, {}},
      {"h:1", "", "p", 1, {"SetProxy(2|h:1)"}},
      {"h:1", "u", "p", 0, {"SetProxy(2|h:1)"}},
      {"h:1", "u", "p", 2, {"SetProxy(2|h:1)"}},
      {"h:1", "u", "p", 1, {"SetProxy(2|h:1)", "SetRequestHeader(Proxy-Authorization|Basic dTpw)"}},
      {"h:1", "u", "", 1, {"SetProxy(2|h:1)", "SetRequestHeader(Proxy-Authorization|Basic dTo=)"}},
      // '用户' is encoded from its code-page-936 bytes
      {"h:1",
       "\xD3\xC3\xBB\xA7",
       "p",
       1,
       {"SetProxy(2|h:1)", "SetRequestHeader(Proxy-Authorization|Basic 08O7pzpw)"}},
  };
  for (const Case& c : cases) {
    auto request = std::make_shared<RecordingRequest>();
    WebRequest("u", 0, {}, nullptr, nullptr, nullptr, nullptr, nullptr, false, {}, c.proxy, 0, c.user,
               c.password, c.mode, request);
    // Open is found by its exact text, and the slice starts at index 1 because with timeout 0 the
    // first call is SetTimeouts.
    const auto open = std::find(request->calls.begin(), request->calls.end(), "Open(GET|u|false)");
    ASSERT_NE(open, request->calls.end());
    EXPECT_EQ(Calls(request->calls.begin() + 1, open), c.before) << c.proxy << " " << c.user << " " << c.mode;
  }
  // An omitted mode means 1.
  auto request = std::make_shared<RecordingRequest>();
  // This call leaves out proxyAuthMode and the request object, so the factory must hand over the
  // test's object; it is reset to nullptr afterwards so later tests are not served this object.
  SetHttpRequestFactory([&] { return request; });
  WebRequest("u", 0, {}, nullptr, nullptr, nullptr, nullptr, nullptr, false, {}, "h:1", 0, "u", "p");
  SetHttpRequestFactory(nullptr);
  // The credential is the first header set, ahead of every default, which shows the omitted mode
  // acted as 1.
  EXPECT_EQ(request->CallsOf("SetRequestHeader").front(), "SetRequestHeader(Proxy-Authorization|Basic dTpw)");
}

// A null cookie pointer sends no Cookie header; a given but empty string still sends one, with an
// empty value, ahead of any header line.
TEST(WebRequestCallsTest, CookieHeaderOnlyWhenGivenEvenEmpty) {
  auto omitted = std::make_shared<RecordingRequest>();
  WebRequest("u", 0, {}, nullptr, nullptr, nullptr, nullptr, nullptr, false, {}, {}, 0, {}, {}, 1, omitted);
  for (const std::string& call : omitted->calls)
    EXPECT_FALSE(call.starts_with("SetRequestHeader(Cookie")) << call;

  auto empty = std::make_shared<RecordingRequest>();
  Text cookies;
  WebRequest("u", 0, {}, &cookies, nullptr, nullptr, nullptr, nullptr, false, {}, {}, 0, {}, {}, 1, empty);
  const Calls headerCalls = empty->CallsOf("SetRequestHeader");
  ASSERT_FALSE(headerCalls.empty());
  EXPECT_EQ(headerCalls.front(), "SetRequestHeader(Cookie|)");  // before the header lines
}

// Non-empty bytes are sent in place of the text, zero byte included. The expected string is built
// with its length, 15, because the embedded "\0" would otherwise end the literal after "b". With
// no bytes the text is sent.
TEST(WebRequestCallsTest, BytesWinOverText) {
  auto both = std::make_shared<RecordingRequest>();
  WebRequest("u", kMethodPost, "text", nullptr, nullptr, nullptr, nullptr, nullptr, false, {'b', 0, 'y'}, {},
             0, {}, {}, 1, both);
  EXPECT_EQ(both->CallsOf("Send"), Calls{std::string("Send(bytes|b\0y)", 15)});

  auto textOnly = std::make_shared<RecordingRequest>();
  WebRequest("u", kMethodPost, "text", nullptr, nullptr, nullptr, nullptr, nullptr, false, {}, {}, 0, {}, {},
             1, textOnly);
  EXPECT_EQ(textOnly->CallsOf("Send"), Calls{"Send(text|text)"});
}

// Only lines starting with exactly "Set-Cookie: " count. Each contributes its part before the
// first ";", and the parts are joined with "; ", repeats kept. A last line without "\r\n" still
// counts. The stale value is replaced, even by an empty result, and the raw header text and the
// status are copied out unchanged.
TEST(WebRequestCallsTest, ReceivedCookiesFromSetCookieLines) {
  const std::pair<Text, Text> cases[] = {
      {"Set-Cookie: a=1; path=/\r\nSet-Cookie: b=2\r\n", "a=1; b=2"},
      {"Content-Type: text/html\r\n", ""},
      {"", ""},
      {"set-cookie: c=3\r\n", ""},                             // the name must match exactly
      {"Set-Cookie:x=1\r\n", ""},                              // and be followed by ": "
      {"Set-Cookie: a=1\r\nSet-Cookie: a=2\r\n", "a=1; a=2"},  // repeats stay
      {"Set-Cookie: k=v;\r\n", "k=v"},
      {"Set-Cookie: SET-COOKIE:v=1\r\n", "v=1"},  // without ";" every marker goes, in any case
      {"X: 1\r\nSet-Cookie: a=1; HttpOnly\r\nSet-Cookie: b=\xC4\xE3; path=/", "a=1; b=\xC4\xE3"},  // b=你
  };
  for (const auto& [responseHeaders, expected] : cases) {
    auto request = std::make_shared<RecordingRequest>();
    request->headers = responseHeaders;
    request->status = 200;
    Text received = "stale";
    Text seenHeaders;
    std::int32_t status = -1;
    WebRequest("u", 0, {}, nullptr, &received, nullptr, &seenHeaders, &status, false, {}, {}, 0, {}, {}, 1,
               request);
    EXPECT_EQ(received, expected) << responseHeaders;
    EXPECT_EQ(seenHeaders, responseHeaders);
    EXPECT_EQ(status, 200);
  }
}

// Worked merge: the sent text " a=1; b=2 " and the received "b=3; c=4" become "b=3; c=4;a=1". New
// cookies come first, the old b gives way to the new one, and the outer spaces are trimmed. The
// Cookie header still carried the text as given.
TEST(WebRequestCallsTest, MergesIntoBothCookieVariablesUnlessTold) {
  const Text setCookies = "Set-Cookie: b=3; path=/\r\nSet-Cookie: c=4\r\n";
  {
    auto request = std::make_shared<RecordingRequest>();
    request->headers = setCookies;
    Text cookies = " a=1; b=2 ";
    Text received;
    WebRequest("u", 0, {}, &cookies, &received, nullptr, nullptr, nullptr, false, {}, {}, 0, {}, {}, 1,
               request);
    EXPECT_EQ(cookies, "b=3; c=4;a=1");
    EXPECT_EQ(received, "b=3; c=4;a=1");
    EXPECT_EQ(request->CallsOf("SetRequestHeader").front(), "SetRequestHeader(Cookie| a=1; b=2 )");
  }
  {
    auto request = std::make_shared<RecordingRequest>();
    request->headers = setCookies;
    Text cookies = "a=1; b=2";
    Text received;
    // With updateCookies false the caller's cookie text is left alone, and the received variable
    // gets only the response's cookies.
    WebRequest("u", 0, {}, &cookies, &received, nullptr, nullptr, nullptr, false, {}, {}, 0, {}, {}, 1,
               request,
               /*updateCookies=*/false);
    EXPECT_EQ(cookies, "a=1; b=2");
    EXPECT_EQ(received, "b=3; c=4");
  }
  {
    // A failed request merges the cookie text with nothing.
    auto request = std::make_shared<RecordingRequest>();
    // With no Set-Cookie lines the merge only tidies the text: the spaces are trimmed and the
    // repeated a=1 is kept once.
    Text cookies = " a=1;a=1 ";
    Text received = "stale";
    WebRequest("u", 0, {}, &cookies, &received, nullptr, nullptr, nullptr, false, {}, {}, 0, {}, {}, 1,
               request);
    EXPECT_EQ(cookies, "a=1");
    EXPECT_EQ(received, "a=1");
  }
}

// When the factory yields an empty reference, the routine asks it once and returns an empty body.
// Every output variable is left untouched, and the automation depth still ends at zero.
TEST(WebRequestCallsTest, NoObjectMeansNothingSentAndNothingWritten) {
  int created = 0;
  SetHttpRequestFactory([&] {
    ++created;
    return HttpRequestRef();
  });
  Text cookies = "a=1", received = "r", headers = "X: 1", responseHeaders = "h";
  std::int32_t status = 7;
  const Bytes body = WebRequest("u", 0, "t", &cookies, &received, &headers, &responseHeaders, &status);
  SetHttpRequestFactory(nullptr);
  EXPECT_EQ(created, 1);
  EXPECT_TRUE(body.empty());
  EXPECT_EQ(cookies, "a=1");
  EXPECT_EQ(received, "r");
  EXPECT_EQ(headers, "X: 1");
  EXPECT_EQ(responseHeaders, "h");
  EXPECT_EQ(status, 7);
  EXPECT_EQ(AutomationDepth(), 0);
}

// A passed object is used without asking the factory; the single creation comes from the
// one-argument call, which shows every other parameter has a default. Afterwards the test holds
// the only reference to its object.
TEST(WebRequestCallsTest, AGivenObjectIsUsedAndKept) {
  int created = 0;
  SetHttpRequestFactory([&] {
    ++created;
    return std::make_shared<RecordingRequest>();
  });
  auto mine = std::make_shared<RecordingRequest>();
  mine->body = {'x'};
  EXPECT_EQ(
      WebRequest("u", 0, {}, nullptr, nullptr, nullptr, nullptr, nullptr, false, {}, {}, 0, {}, {}, 1, mine),
      Bytes{'x'});
  WebRequest("v");  // no object given: one is made
  SetHttpRequestFactory(nullptr);
  EXPECT_EQ(created, 1);
  EXPECT_EQ(mine.use_count(), 1);
  EXPECT_EQ(mine->CallsOf("Open"), Calls{"Open(GET|u|false)"});
}

}  // namespace
}  // namespace qm
