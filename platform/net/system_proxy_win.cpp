// Windows users set their proxy in the system's Internet settings, never in
// variables: the fixed proxy with its bypass list, an automatic
// configuration script, automatic detection. WinHTTP reads them, and runs a
// script for an address.
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/busy.h"
#include "platform/net/system_proxy_settings.h"

namespace qm::net {
namespace {

// A script is fetched and run within this; detection asks the network
// (DHCP, DNS) first. Beyond it the fixed proxy, or direct, is taken.
constexpr int kLookupStepMs = 5000;
constexpr std::chrono::seconds kLookupBound{15};

struct GlobalFreer {
  void operator()(wchar_t* text) const { GlobalFree(text); }
};
using GlobalText = std::unique_ptr<wchar_t, GlobalFreer>;

struct InternetCloser {
  void operator()(void* handle) const { WinHttpCloseHandle(handle); }
};

// The settings' texts are ASCII (host names, ports, addresses of scripts).
std::string Narrow(const wchar_t* text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
  return out;
}

std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

struct Settings {
  bool detect = false;
  std::wstring script;
  std::string fixed;
  std::string bypass;
};

Settings ReadSettings() {
  Settings s;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return s;
  const GlobalText script(config.lpszAutoConfigUrl), fixed(config.lpszProxy), bypass(config.lpszProxyBypass);
  s.detect = config.fAutoDetect != FALSE;
  if (script) s.script = script.get();
  s.fixed = Narrow(fixed.get());
  s.bypass = Narrow(bypass.get());
  return s;
}

// WinHTTP's answer for `address`: a proxy list ("host:port", a script's
// "PROXY host:port; DIRECT"), "" for direct; nothing when it could not tell.
std::optional<std::string> AskWinHttp(const std::wstring& address, bool detect, const std::wstring& script) {
  const std::unique_ptr<void, InternetCloser> session(WinHttpOpen(
      L"Quillmere", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return std::nullopt;
  WinHttpSetTimeouts(session.get(), kLookupStepMs, kLookupStepMs, kLookupStepMs, kLookupStepMs);
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (detect) {
    options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  if (!script.empty()) {
    options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = script.c_str();
  }
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetProxyForUrl(session.get(), address.c_str(), &options, &info)) return std::nullopt;
  const GlobalText proxy(info.lpszProxy), bypass(info.lpszProxyBypass);
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) return std::string();
  return Narrow(proxy.get());
}

// The lookup runs beside the caller, which keeps the window painted, and
// gives up at the bound or on a stop request; the lookup then ends by
// itself within WinHTTP's own bounds.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::optional<std::string> answer;
};

enum class Asked { kAnswered, kNoAnswer, kStopped };

Asked LookUp(const std::string& address, bool detect, const std::wstring& script, std::string& answer) {
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, address = Widen(address), detect, script] {
      std::optional<std::string> a = AskWinHttp(address, detect, script);
      std::lock_guard lock(lookup->mutex);
      lookup->answer = std::move(a);
      lookup->finished = true;
      lookup->done.notify_all();
    }).detach();
  } catch (...) {
    return Asked::kNoAnswer;  // no thread to be had
  }
  const auto until = std::chrono::steady_clock::now() + kLookupBound;
  for (;;) {
    {
      std::unique_lock lock(lookup->mutex);
      if (lookup->done.wait_for(lock, std::chrono::milliseconds(50), [&] { return lookup->finished; })) {
        if (!lookup->answer) return Asked::kNoAnswer;
        answer = *lookup->answer;
        return Asked::kAnswered;
      }
    }
    PumpWhileBusy();
    if (StopRequested()) return Asked::kStopped;
    if (std::chrono::steady_clock::now() >= until) return Asked::kNoAnswer;
  }
}

}  // namespace

std::optional<ProxyChoice> ProxyFromSettings(const std::string& address, const AddressParts& parts,
                                             bool discover) {
  const Settings s = ReadSettings();
  // Loopback goes direct unless the bypass list says otherwise, whatever a
  // script would answer.
  const bool loopbackThrough = s.bypass.find("<-loopback>") != std::string::npos;
  if (!loopbackThrough && InBypassList(parts, "")) return ProxyChoice{};
  if (discover && (s.detect || !s.script.empty())) {
    std::string answer;
    switch (LookUp(address, s.detect, s.script, answer)) {
      case Asked::kStopped:
        return std::nullopt;
      case Asked::kAnswered:
        if (const auto proxy = ProxyFromScriptAnswer(answer)) return ProxyChoice{*proxy, {}};
        return ProxyChoice{ProxyFromList(answer, parts.scheme), {}};
      case Asked::kNoAnswer:
        break;  // the fixed proxy, if any
    }
  }
  if (s.fixed.empty() || InBypassList(parts, s.bypass)) return ProxyChoice{};
  return ProxyChoice{ProxyFromList(s.fixed, parts.scheme), {}};
}

bool SettingsConfigured() {
  const Settings s = ReadSettings();
  return s.detect || !s.script.empty() || !s.fixed.empty();
}

}  // namespace qm::net
