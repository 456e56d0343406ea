/*
 * Chooses the proxy for an address: the proxy environment variables decide first when any is set,
 * otherwise the system settings through ProxyFromSettings, whose answers are kept per scheme,
 * host, port and discovery mode under one mutex until ForgetSystemProxyChoices clears them. The
 * helpers parse addresses, no_proxy lists, the settings' proxy and bypass lists, and proxy-script
 * answers, comparing names in lower-case ASCII.
 */
#include "platform/net/system_proxy.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "base/ascii.h"
#include "platform/net/system_proxy_settings.h"

namespace qm::net {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// The non-empty pieces of `text` between any of `separators`.
std::vector<std::string_view> Pieces(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  // Running up to text.size() inclusive visits the piece after the last separator too; empty
  // pieces are dropped, so "a;;b;" gives "a" and "b".
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find_first_of(separators, at), text.size());
    const std::string_view piece = Trim(text.substr(at, end - at));
    if (!piece.empty()) out.push_back(piece);
    at = end + 1;
  }
  return out;
}

bool AllDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// An IPv4 address in dotted form.
std::optional<std::uint32_t> Ipv4(std::string_view text) {
  const auto parts = Pieces(text, ".");
  // Pieces drops empty parts, so a leading or trailing dot must be checked here: ".1.2.3.4" and
  // "1.2.3.4." are refused.
  if (parts.size() != 4 || text.front() == '.' || text.back() == '.') return std::nullopt;
  std::uint32_t value = 0;
  for (const std::string_view part : parts) {
    if (!AllDigits(part) || part.size() > 3) return std::nullopt;
    const int n = std::atoi(std::string(part).c_str());
    if (n > 255) return std::nullopt;
    value = value << 8 | static_cast<std::uint32_t>(n);
  }
  return value;
}

bool IsLoopback(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost") || host == "::1") return true;
  const auto v4 = Ipv4(host);
  return v4 && (*v4 >> 24) == 127;
}

// `pattern` with "*" for any run of characters, matched against all of `text`.
bool WildcardMatch(std::string_view pattern, std::string_view text) {
  // `star` remembers the last star and `mark` the text position it was tried from; on a mismatch
  // the star takes one more character and matching resumes after it, so "*.corp" against
  // "a.b.corp" lets the star grow until ".corp" lines up with the end.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// A proxy as libcurl takes it: the scheme written out.
std::string WithScheme(std::string_view proxy, std::string_view scheme) {
  if (proxy.find("://") != std::string_view::npos) return std::string(proxy);
  return std::string(scheme) + "://" + std::string(proxy);
}

std::optional<std::string> Variable(const Environment& env, const char* name) {
  std::optional<std::string> value = env(name);
  // A variable holding only white space counts as unset.
  if (value && Trim(*value).empty()) return std::nullopt;
  return value;
}

std::mutex g_choicesMutex;
std::map<std::string, ProxyChoice> g_choices;  // the settings' choices by "scheme://host:port" and discovery

}  // namespace

std::optional<AddressParts> SplitAddress(std::string_view address) {
  const std::size_t colon = address.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  AddressParts parts;
  parts.scheme = Lower(address.substr(0, colon));
  std::string_view authority = address.substr(colon + 3);
  authority = authority.substr(0, std::min(authority.find_first_of("/?#"), authority.size()));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parts.host = Lower(authority.substr(1, close - 1));
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    const std::size_t portColon = authority.find(':');
    parts.host = Lower(authority.substr(0, portColon));
    if (portColon != std::string_view::npos) port = authority.substr(portColon + 1);
  }
  if (parts.host.empty()) return std::nullopt;
  if (!port.empty()) {
    if (!AllDigits(port) || port.size() > 5) return std::nullopt;
    parts.port = std::atoi(std::string(port).c_str());
  } else {
    // Without a port, https takes 443, http 80, and any other scheme 0.
    parts.port = parts.scheme == "https" ? 443 : parts.scheme == "http" ? 80 : 0;
  }
  return parts;
}

bool InNoProxyList(std::string_view host, std::string_view list) {
  const std::string name =
      Lower(host.starts_with('[') && host.ends_with(']') ? host.substr(1, host.size() - 2) : host);
  const auto address = Ipv4(name);
  for (std::string_view entry : Pieces(list, ", \t")) {
    if (entry == "*") return true;
    if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
    // Leading and trailing dots are dropped, so ".example.com" matches "example.com" as well as
    // its subdomains.
    if (entry.starts_with('.')) entry.remove_prefix(1);
    if (entry.ends_with('.')) entry.remove_suffix(1);
    const std::string e = Lower(entry);
    if (address) {
      // An address matches itself, or its network.
      const std::size_t slash = e.find('/');
      const auto network = Ipv4(std::string_view(e).substr(0, slash));
      if (!network) continue;
      int bits = 32;
      if (slash != std::string::npos) {
        const std::string_view b = std::string_view(e).substr(slash + 1);
        if (!AllDigits(b) || b.size() > 2) continue;
        bits = std::atoi(std::string(b).c_str());
        if (bits > 32) continue;
      }
      const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
      if ((*address & mask) == (*network & mask)) return true;
      continue;
    }
    if (e.empty()) continue;
    if (name == e ||
        (name.size() > e.size() && name.ends_with(e) && name[name.size() - e.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

std::optional<ProxyChoice> ProxyFromVariables(std::string_view address, const Environment& env) {
  bool anySet = false;
  // Only these five decide whether the variables rule; no_proxy alone does not count.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    anySet = anySet || Variable(env, name).has_value();
  }
  if (!anySet) return std::nullopt;
  ProxyChoice choice;
  choice.noProxy = Variable(env, "no_proxy").value_or(Variable(env, "NO_PROXY").value_or(""));
  const auto parts = SplitAddress(address);
  // When the address cannot be split or its host is in no_proxy, a choice without a proxy set
  // comes back; the variables still rule, so the system settings are not consulted.
  if (!parts || InNoProxyList(parts->host, choice.noProxy)) return choice;
  std::optional<std::string> proxy;
  if (parts->scheme == "http") {
    proxy = Variable(env, "http_proxy");  // never HTTP_PROXY: a CGI client's Proxy header sets it
  } else if (parts->scheme == "https") {
    proxy = Variable(env, "https_proxy");
    if (!proxy) proxy = Variable(env, "HTTPS_PROXY");
  }
  // After the scheme's own variable, all_proxy and then ALL_PROXY serve any scheme; a scheme other
  // than http or https only reaches these.
  if (!proxy) proxy = Variable(env, "all_proxy");
  if (!proxy) proxy = Variable(env, "ALL_PROXY");
  if (proxy) choice.proxy = WithScheme(Trim(*proxy), "http");
  return choice;
}

std::string ProxyFromList(std::string_view list, std::string_view scheme) {
  std::string forScheme, forAll, socks;
  for (const std::string_view entry : Pieces(list, "; \t")) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) {
      if (forAll.empty()) forAll = WithScheme(entry, "http");
      continue;
    }
    const std::string key = Lower(Trim(entry.substr(0, equals)));
    const std::string_view value = Trim(entry.substr(equals + 1));
    if (value.empty()) continue;
    if (key == scheme && forScheme.empty()) forScheme = WithScheme(value, "http");
    if (key == "socks" && socks.empty()) socks = WithScheme(value, "socks4a");
  }
  if (!forScheme.empty()) return forScheme;
  if (!forAll.empty()) return forAll;
  return socks;
}

bool InBypassList(const AddressParts& address, std::string_view list) {
  const auto entries = Pieces(list, "; \t");
  bool loopbackThrough = false;
  for (const std::string_view entry : entries) loopbackThrough = loopbackThrough || entry == "<-loopback>";
  // Loopback hosts are always bypassed unless the list holds "<-loopback>".
  if (!loopbackThrough && IsLoopback(address.host)) return true;
  for (const std::string_view raw : entries) {
    std::string entry = Lower(raw);
    if (entry == "<local>") {
      // <local> matches a plain host name with no dot or colon.
      if (address.host.find_first_of(".:") == std::string::npos) return true;
      continue;
    }
    if (entry.starts_with('<')) continue;
    if (const std::size_t colon = entry.find("://"); colon != std::string::npos) {
      // An entry naming a scheme applies only to addresses of that scheme.
      if (entry.substr(0, colon) != address.scheme) continue;
      entry.erase(0, colon + 3);
    }
    std::string host = entry, port;
    if (entry.starts_with('[')) {
      const std::size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      host = entry.substr(1, close - 1);
      if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      const std::size_t colon = entry.find(':');
      host = entry.substr(0, colon);
      port = entry.substr(colon + 1);
    }
    // No port, or "*", admits any port; otherwise it must equal the address's port, defaults
    // included.
    if (!port.empty() && port != "*" && port != std::to_string(address.port)) continue;
    if (WildcardMatch(host, address.host)) return true;
  }
  return false;
}

std::optional<std::string> ProxyFromScriptAnswer(std::string_view answer) {
  const auto entries = Pieces(answer, ";");
  if (entries.empty()) return std::nullopt;
  const std::string_view first = entries.front();
  const std::size_t space = first.find_first_of(" \t");
  const std::string keyword = Lower(first.substr(0, space));
  // DIRECT gives an empty string, which differs from no answer at all; DIRECT followed by more
  // text is refused.
  if (keyword == "direct")
    return space == std::string_view::npos ? std::optional<std::string>("") : std::nullopt;
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view where = Trim(first.substr(space));
  if (where.empty() || where.find_first_of(" \t/") != std::string_view::npos) return std::nullopt;
  if (keyword == "proxy" || keyword == "http") return "http://" + std::string(where);
  if (keyword == "https") return "https://" + std::string(where);
  if (keyword == "socks" || keyword == "socks4") return "socks4a://" + std::string(where);
  if (keyword == "socks5") return "socks5h://" + std::string(where);
  return std::nullopt;
}

ProxyChoice SystemProxyFor(const std::string& address, bool discover) {
  const Environment env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  };
  if (auto choice = ProxyFromVariables(address, env)) return *choice;
  const auto parts = SplitAddress(address);
  if (!parts) return {};
  const std::string key =
      parts->scheme + "://" + parts->host + ":" + std::to_string(parts->port) + (discover ? "" : " fixed");
  {
    std::lock_guard lock(g_choicesMutex);
    if (const auto it = g_choices.find(key); it != g_choices.end()) return it->second;
  }
  // Looked up without the lock: a lookup may take seconds, and keeps the window painted.
  const std::optional<ProxyChoice> choice = ProxyFromSettings(address, *parts, discover);
  if (!choice) return {};  // stopped: not kept, the next run of the host asks again
  std::lock_guard lock(g_choicesMutex);
  // Another thread may have stored the same key during the lookup; emplace then keeps and returns
  // that earlier choice.
  return g_choices.emplace(key, *choice).first->second;
}

bool SystemProxyConfigured() {
  const Environment env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  };
  // Any parseable address serves here: ProxyFromVariables gives a value whenever a proxy variable
  // is set, whatever no_proxy says.
  return ProxyFromVariables("http://localhost/", env).has_value() || SettingsConfigured();
}

void ForgetSystemProxyChoices() {
  std::lock_guard lock(g_choicesMutex);
  g_choices.clear();
}

}  // namespace qm::net
