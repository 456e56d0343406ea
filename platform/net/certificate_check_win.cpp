// The server's certificate, checked by the system's chain engine and SSL
// policy: what Schannel does on Windows by itself, and what it leaves undone
// under Wine, which takes any certificate.
// libcurl's headers bring winsock2.h, which must come before windows.h.
#include <curl/curl.h>
#include <windows.h>
// After windows.h, which they need.
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <wincrypt.h>

#include <memory>
#include <string>

#include "base/ascii.h"
#include "platform/codepage/codepage.h"
#include "platform/net/certificate_check.h"

namespace qm::net {
namespace {

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlStringFree {
  void operator()(char* text) const { curl_free(text); }
};
struct CertificateFree {
  void operator()(const CERT_CONTEXT* certificate) const { CertFreeCertificateContext(certificate); }
};
struct ChainFree {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};

// The host of the address now being fetched (after redirects), without the
// brackets of an IPv6 address.
std::string CurrentHost(CURL* easy, bool& https) {
  const char* address = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &address) != CURLE_OK || address == nullptr) return {};
  const std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address, 0) != CURLUE_OK) return {};
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(url.get(), CURLUPART_HOST, &host, 0);
  const std::unique_ptr<char, CurlStringFree> schemeOwner(scheme), hostOwner(host);
  https = scheme != nullptr && EqualsIgnoringAsciiCase(scheme, "https");
  std::string name = host != nullptr ? host : "";
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  return name;
}

}  // namespace

bool ServerCertificateTrusted(CurlHandle* easy) {
  bool https = false;
  const std::string host = CurrentHost(easy, https);
  const curl_tlssessioninfo* session = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK || session == nullptr) return false;
  if (session->internals == nullptr) return !https;  // no TLS: only for plain HTTP
  if (session->backend != CURLSSLBACKEND_SCHANNEL || host.empty()) return false;

  auto* context = static_cast<CtxtHandle*>(session->internals);
  PCCERT_CONTEXT remote = nullptr;
  if (QueryContextAttributesW(context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote) != SEC_E_OK ||
      remote == nullptr) {
    return false;
  }
  const std::unique_ptr<const CERT_CONTEXT, CertificateFree> certificate(remote);

  // A chain for server authentication, with what the server sent beside it.
  char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {serverAuth};
  CERT_CHAIN_PARA parameters{};
  parameters.cbSize = sizeof parameters;
  parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  parameters.RequestedUsage.Usage.cUsageIdentifier = 1;
  parameters.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT built = nullptr;
  if (!CertGetCertificateChain(nullptr, remote, nullptr, remote->hCertStore, &parameters, 0, nullptr,
                               &built)) {
    return false;
  }
  const std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree> chain(built);

  std::u16string name = Utf8ToUtf16(host);
  HTTPSPolicyCallbackData server{};
  server.cbSize = sizeof server;
  server.dwAuthType = AUTHTYPE_SERVER;
  server.pwszServerName = reinterpret_cast<wchar_t*>(name.data());
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &server;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  return CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status) &&
         status.dwError == 0;
}

}  // namespace qm::net
