// The proxy the user configured for the system, decided in one place for
// every exchange that does not name a proxy of its own (the request object
// without a named proxy, the downloads' preconfigured access types).
//
// The variables of the environment come first, read as libcurl reads them:
// `http_proxy` for http (never HTTP_PROXY, which a CGI client can set),
// `https_proxy` or `HTTPS_PROXY` for https, `all_proxy` or `ALL_PROXY` for
// both, `no_proxy` or `NO_PROXY` for the hosts that go direct. When none of
// them names a proxy, Windows' own settings decide (system_proxy_win.cpp):
// the fixed proxy and its bypass list, the automatic configuration script,
// automatic detection. Elsewhere nothing is configured beyond the variables.
//
// A proxy that asks for a password gets none: its 407 is a failure as any.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm::net {

// What one address goes through.
struct ProxyChoice {
  std::string proxy;    // "": direct; otherwise a proxy as libcurl takes it ("http://host:port")
  std::string noProxy;  // hosts that go direct all the same (a redirect's), as libcurl reads no_proxy
  bool operator==(const ProxyChoice&) const = default;
};

// The choice for `address` (as on the wire: scheme, host, port, path);
// `discover` false leaves the configuration script and automatic detection
// out (the fixed proxy only). Never waits without a bound; a stop request
// ends a lookup at once (direct; the transfer then ends as stopped).
ProxyChoice SystemProxyFor(const std::string& address, bool discover = true);

// Whether the variables or the system's settings name any proxy.
bool SystemProxyConfigured();

// The choices of Windows' settings are kept per scheme, host and port for the
// run; this forgets them (tests change the settings).
void ForgetSystemProxyChoices();

// --- The pieces, on every system, for tests ---------------------------------

// Scheme ("http", "https", lower case), host (lower case, IPv6 without
// brackets) and port (the scheme's own when none is written) of an address.
struct AddressParts {
  std::string scheme;
  std::string host;
  int port = 0;
  bool operator==(const AddressParts&) const = default;
};
std::optional<AddressParts> SplitAddress(std::string_view address);

// `name` of the environment, or nothing when it is not set.
using Environment = std::function<std::optional<std::string>(const char* name)>;

// What the variables say for `address`; nothing when none names a proxy
// (the system's settings then decide). An empty variable names none.
std::optional<ProxyChoice> ProxyFromVariables(std::string_view address, const Environment& env);

// Whether libcurl's no_proxy list (commas or spaces; "*" for every host; a
// name for itself and the names below it, a leading dot ignored; an address
// for itself, or its network with "/bits") sends `host` direct.
bool InNoProxyList(std::string_view host, std::string_view list);

// Windows' proxy list for `scheme`: "host:port" for every scheme, or
// "http=host:port;https=host:port;socks=host:port" per scheme (spaces too
// between the entries); as a proxy for libcurl, "" when none applies.
std::string ProxyFromList(std::string_view list, std::string_view scheme);

// Whether Windows' bypass list (semicolons or spaces) sends the address
// direct: "<local>" for names without a dot; entries with "*" as wildcards,
// an optional "scheme://" and ":port"; case ignored. Loopback addresses go
// direct as on Windows, unless the list holds "<-loopback>".
bool InBypassList(const AddressParts& address, std::string_view list);

// An automatic configuration script's answer ("PROXY host:port; DIRECT",
// "DIRECT", also "HTTPS host:port" and "SOCKS host:port") as a proxy for
// libcurl: its first entry; "" for DIRECT; nothing for an answer that says
// neither.
std::optional<std::string> ProxyFromScriptAnswer(std::string_view answer);

}  // namespace qm::net
