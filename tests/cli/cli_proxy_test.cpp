// quillmere-cli behind the system's proxy: the resolver's four exchanges and
// the file go through the proxy the user configured (the variables; on
// Windows also the Internet settings), and the hosts it bypasses go direct.
// The share service is named by host names that only the test proxy
// resolves, so an exchange that did not go through it fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/cli/cli_run.h"
#include "tests/share_service/share_service.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/loopback_proxy.h"
#include "tests/support/loopback_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/zip_builder.h"

#ifdef _WIN32
#include <windows.h>
#endif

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

// The user's Internet settings on Windows: which of the three ways are on,
// the fixed proxy and its bypass list, the configuration script's address.
struct InternetSettings {
  static constexpr unsigned kDirect = 1, kFixed = 2, kScript = 4, kDetect = 8;
  unsigned flags = kDirect;
  std::string proxy, bypass, script;
};
using S = InternetSettings;

#ifdef _WIN32
// The settings as WinHTTP reads them (the binary DefaultConnectionSettings
// of the connections, on Windows and under Wine), written for the life of
// the object; what was there before comes back after.
class ScopedInternetSettings {
 public:
  explicit ScopedInternetSettings(const InternetSettings& s) {
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_,
                        nullptr) != ERROR_SUCCESS) {
      ADD_FAILURE() << "the Internet settings cannot be written";
      key_ = nullptr;
      return;
    }
    DWORD size = 0;
    if (RegQueryValueExW(key_, kValue, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
      before_.emplace(size, '\0');
      RegQueryValueExW(key_, kValue, nullptr, nullptr, reinterpret_cast<BYTE*>(before_->data()), &size);
      before_->resize(size);
    }
    // A version, a counter, the flags, then each text after its length.
    std::string value;
    for (const DWORD word : {DWORD{0x46}, DWORD{1}, DWORD{s.flags}}) Append(value, word);
    for (const std::string* text : {&s.proxy, &s.bypass, &s.script}) {
      Append(value, static_cast<DWORD>(text->size()));
      value += *text;
    }
    value.append(32, '\0');
    Set(value);
  }
  ~ScopedInternetSettings() {
    if (key_ == nullptr) return;
    if (before_) {
      Set(*before_);
    } else {
      RegDeleteValueW(key_, kValue);
    }
    RegCloseKey(key_);
  }
  ScopedInternetSettings(const ScopedInternetSettings&) = delete;
  ScopedInternetSettings& operator=(const ScopedInternetSettings&) = delete;

 private:
  static constexpr const wchar_t* kKey =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  static constexpr const wchar_t* kValue = L"DefaultConnectionSettings";
  static void Append(std::string& out, DWORD word) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(word >> (8 * i) & 0xFF);
  }
  void Set(const std::string& value) {
    EXPECT_EQ(RegSetValueExW(key_, kValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(value.data()),
                             static_cast<DWORD>(value.size())),
              ERROR_SUCCESS);
  }
  HKEY key_ = nullptr;
  std::optional<std::string> before_;
};
#endif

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
    std::optional<InternetSettings> windows;  // Windows' own settings: those cases run there only
    std::string site, files;                  // the hosts' names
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
    const ScopedInternetSettings settings(c.windows.value_or(InternetSettings{}));
#else
    if (c.windows && !c.httpProxy) continue;
#endif
    ScopedEnv http("http_proxy", c.httpProxy), noProxy("no_proxy", c.noProxy);
    ScopedEnv others[] = {{"HTTP_PROXY", std::nullopt},  {"https_proxy", std::nullopt},
                          {"HTTPS_PROXY", std::nullopt}, {"all_proxy", std::nullopt},
                          {"ALL_PROXY", std::nullopt},   {"NO_PROXY", std::nullopt}};
    test::ShareService service;
    service.UseHostNames(c.site, c.files);
    const std::string url = service.Share({"notes.txt", bytes});
    proxy.ClearRequests();

    const ProgramResult r = Cli({"get", url, "-C", Utf8(dir.path()) + "/"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFile(dir.path() / "notes.txt"), bytes);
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
}

}  // namespace
}  // namespace qm
