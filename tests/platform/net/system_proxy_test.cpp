// How the system's proxy is read: the variables as libcurl reads them, and
// the forms of Windows' settings (proxy lists, bypass lists, a script's
// answer), on every system.
#include "platform/net/system_proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace qm::net {
namespace {

// Each case pairs an address with the scheme, host and port SplitAddress must yield. The cases
// show scheme and host lower-cased, port 80 or 443 filled in when none is written, user info,
// path, query and fragment dropped (the "@" in "/p@q" stays in the path), and brackets stripped
// from IPv6 hosts.
TEST(SystemProxyTest, SplitAddress) {
  const struct {
    const char* address;
    // nullopt marks a refused address: no scheme, an empty host, a port that is not all digits, or
    // an unclosed bracket.
    std::optional<AddressParts> parts;
  } cases[] = {
      {"http://Share.Example.COM/s/1", AddressParts{"http", "share.example.com", 80}},
      {"HTTPS://files.example.com:8443?x=1", AddressParts{"https", "files.example.com", 8443}},
      {"http://user:pw@host.example:81/p@q", AddressParts{"http", "host.example", 81}},
      {"http://[::1]:8080/", AddressParts{"http", "::1", 8080}},
      {"https://[2001:db8::1]/", AddressParts{"https", "2001:db8::1", 443}},
      {"http://host#frag", AddressParts{"http", "host", 80}},
      {"host.example/no-scheme", std::nullopt},
      {"http:///path", std::nullopt},
      {"http://host:80x/", std::nullopt},
      {"http://[::1/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // Equality on the optional checks presence first, so a refused address matches only a nullopt
    // case.
    EXPECT_EQ(SplitAddress(c.address), c.parts);
  }
}

// The cases fix which variables count for each scheme. Lower-case http_proxy counts only for http,
// https_proxy or HTTPS_PROXY for https, all_proxy or ALL_PROXY for what is left, and no_proxy or
// NO_PROXY gives the bypass list.
TEST(SystemProxyTest, VariablesAsLibcurlReadsThem) {
  using Vars = std::map<std::string, std::string>;
  const struct {
    const char* label;
    Vars vars;
    const char* address;
    std::optional<ProxyChoice> choice;
  } cases[] = {
      {"nothing set: the settings decide", {}, "http://a.example/", std::nullopt},
      {"empty variables name nothing",
       {{"http_proxy", ""}, {"all_proxy", " "}},
       "http://a.example/",
       std::nullopt},
      {"no_proxy alone names nothing", {{"no_proxy", "*"}}, "http://a.example/", std::nullopt},
      {"http_proxy for http",
       {{"http_proxy", "p.example:3128"}},
       "http://a.example/",
       ProxyChoice{"http://p.example:3128", ""}},
      {"the scheme is kept",
       {{"http_proxy", "socks5h://p.example:1080"}},
       "http://a.example/",
       ProxyChoice{"socks5h://p.example:1080", ""}},
      {"HTTP_PROXY is never read",
       {{"HTTP_PROXY", "p:1"}, {"https_proxy", "q:2"}},
       "http://a.example/",
       ProxyChoice{"", ""}},
      {"https_proxy for https",
       {{"http_proxy", "p:1"}, {"https_proxy", "q:2"}},
       "https://a.example/",
       ProxyChoice{"http://q:2", ""}},
      {"HTTPS_PROXY too", {{"HTTPS_PROXY", "q:2"}}, "https://a.example/", ProxyChoice{"http://q:2", ""}},
      {"http_proxy is not for https", {{"http_proxy", "p:1"}}, "https://a.example/", ProxyChoice{"", ""}},
      {"all_proxy for the rest",
       {{"http_proxy", "p:1"}, {"all_proxy", "r:3"}},
       "https://a.example/",
       ProxyChoice{"http://r:3", ""}},
      {"ALL_PROXY too", {{"ALL_PROXY", "r:3"}}, "http://a.example/", ProxyChoice{"http://r:3", ""}},
      {"no_proxy sends the host direct",
       {{"http_proxy", "p:1"}, {"no_proxy", "a.example"}},
       "http://a.example/",
       ProxyChoice{"", "a.example"}},
      {"NO_PROXY too",
       {{"http_proxy", "p:1"}, {"NO_PROXY", ".example"}},
       "http://a.example/",
       ProxyChoice{"", ".example"}},
      {"no_proxy is passed on for redirects",
       {{"http_proxy", "p:1"}, {"no_proxy", "b.example"}},
       "http://a.example/",
       ProxyChoice{"http://p:1", "b.example"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Lookups answer from the case's map. A name missing from it reads as unset, unlike one mapped
    // to an empty or blank string, which the second case shows is ignored as well.
    const Environment env = [&](const char* name) -> std::optional<std::string> {
      const auto it = c.vars.find(name);
      return it == c.vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    EXPECT_EQ(ProxyFromVariables(c.address, env), c.choice);
  }
}

TEST(SystemProxyTest, NoProxyList) {
  const struct {
    const char* host;
    const char* list;
    bool direct;
  } cases[] = {
      {"a.example", "*", true},
      {"a.example", "a.example", true},
      {"www.a.example", "a.example", true},
      {"www.a.example", ".a.example", true},
      {"A.Example", "a.example.", true},
      {"xa.example", "a.example", false},
      {"a.example", "www.a.example", false},
      {"a.example", "b.example, c.example a.example", true},
      {"a.example", "", false},
      {"a.example", "*.a.example", false},  // no wildcards but the lone "*"
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "0.0.1", false},  // addresses match whole
      {"10.1.2.3", "10.0.0.0/8", true},
      {"11.1.2.3", "10.0.0.0/8", false},
      {"10.1.2.3", "10.1.2.0/33", false},
      {"::1", "[::1]", true},
      {"[::1]", "::1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " in " + c.list);
    EXPECT_EQ(InNoProxyList(c.host, c.list), c.direct);
  }
}

TEST(SystemProxyTest, WindowsProxyList) {
  const struct {
    const char* list;
    const char* scheme;
    const char* proxy;
  } cases[] = {
      {"p.example:8080", "http", "http://p.example:8080"},
      {"p.example:8080", "https", "http://p.example:8080"},
      {"http=h:1;https=s:2", "http", "http://h:1"},
      {"http=h:1;https=s:2", "https", "http://s:2"},
      {"HTTP=h:1 https=s:2", "https", "http://s:2"},
      {"http=h:1", "https", ""},  // nothing for https: direct
      {"ftp=f:21;socks=k:1080", "https", "socks4a://k:1080"},
      {"https=s:2;socks=k:1080", "https", "http://s:2"},
      {"http=https://h:443", "http", "https://h:443"},
      {"http=;https=s:2", "http", ""},
      {"", "http", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " for " + c.scheme);
    EXPECT_EQ(ProxyFromList(c.list, c.scheme), c.proxy);
  }
}

// InBypassList takes an address already split. "<local>" matches only dotless host names. A name
// matches only itself unless written with "*". An entry with a port or scheme must match those
// too. Loopback hosts go direct even on an empty list, unless "<-loopback>" appears; an explicit
// entry such as 127.* still matches after it.
TEST(SystemProxyTest, WindowsBypassList) {
  const struct {
    const char* address;
    const char* list;
    bool direct;
  } cases[] = {
      {"http://intranet/", "<local>", true},
      {"http://intranet.corp/", "<local>", false},
      {"http://10.0.0.1/", "<local>", false},
      {"http://a.example/", "a.example", true},
      {"http://www.a.example/", "a.example", false},  // a name is itself only: "*.a.example" for those below
      {"http://www.a.example/", "*.a.example", true},
      {"http://WWW.A.example/", "*.a.EXAMPLE", true},
      {"http://10.1.2.3/", "10.*", true},
      {"http://a.example/", "b.example;  *.c.example a.example", true},
      {"http://a.example:8080/", "a.example:8080", true},
      {"http://a.example/", "a.example:8080", false},
      {"https://a.example/", "http://a.example", false},
      {"http://a.example/", "http://a.example", true},
      {"http://a.example/", "", false},
      // Loopback goes direct, unless the list says "<-loopback>".
      {"http://127.0.0.1:8080/", "", true},
      {"http://localhost/", "", true},
      {"http://[::1]/", "", true},
      {"http://127.0.0.1:8080/", "<-loopback>", false},
      {"http://127.0.0.1:8080/", "<-loopback>;127.*", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " in " + c.list);
    // Every address in the table is one SplitAddress accepts, so this assertion checks only the
    // table itself.
    const auto parts = SplitAddress(c.address);
    ASSERT_TRUE(parts);
    EXPECT_EQ(InBypassList(*parts, c.list), c.direct);
  }
}

TEST(SystemProxyTest, ScriptAnswer) {
  const struct {
    const char* answer;
    std::optional<std::string> proxy;
  } cases[] = {
      {"DIRECT", ""},
      {"PROXY p.example:3128", "http://p.example:3128"},
      {"PROXY p.example:3128; DIRECT", "http://p.example:3128"},
      {" proxy p:1 ;PROXY q:2", "http://p:1"},
      {"DIRECT; PROXY p:1", ""},
      {"HTTPS p:443", "https://p:443"},
      {"SOCKS s:1080", "socks4a://s:1080"},
      {"SOCKS5 s:1080", "socks5h://s:1080"},
      {"", std::nullopt},
      {"PROXY", std::nullopt},
      {"PROXY http://p:1/", std::nullopt},
      {"p.example:3128", std::nullopt},  // a proxy list, not an answer
      {"DIRECT p:1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(ProxyFromScriptAnswer(c.answer), c.proxy);
  }
}

}  // namespace
}  // namespace qm::net
