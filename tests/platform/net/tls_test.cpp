// HTTPS on Windows: the system's TLS verifies a server against the
// certificates the system trusts, through every network face. The servers
// run on Linux beside Wine (tests/support/tls_servers.py, started by
// scripts/test-windows); their test authority is trusted only inside the
// Wine prefix of the run, and by this test only while it needs it.
#include <windows.h>
// After windows.h, which it needs.
#include <gtest/gtest.h>
#include <wincrypt.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/net/http_request.h"
#include "platform/net/internet.h"
#include "platform/net/range_fetch.h"

namespace qm {
namespace {

// What tls_servers.py printed: NAME=VALUE pairs.
std::map<std::string, std::string> Servers() {
  std::map<std::string, std::string> servers;
  const char* line = std::getenv("QUILLMERE_TEST_TLS");
  std::istringstream in(line != nullptr ? line : "");
  for (std::string item; in >> item;) {
    const std::size_t equals = item.find('=');
    if (equals != std::string::npos) servers[item.substr(0, equals)] = item.substr(equals + 1);
  }
  return servers;
}

std::vector<BYTE> FromHex(const std::string& hex) {
  std::vector<BYTE> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The authority in the user's store of trusted roots while the object lives.
class TrustedAuthority {
 public:
  explicit TrustedAuthority(const std::vector<BYTE>& der) {
    store_ = CertOpenSystemStoreW(0, L"ROOT");
    if (store_ == nullptr) return;
    CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                     CERT_STORE_ADD_REPLACE_EXISTING, &added_);
    // Saved now, for the system's chain engine, which opens the store anew.
    CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
  }
  ~TrustedAuthority() {
    if (added_ != nullptr) CertDeleteCertificateFromStore(added_);  // frees it too
    if (store_ != nullptr) CertCloseStore(store_, 0);
  }
  TrustedAuthority(const TrustedAuthority&) = delete;
  TrustedAuthority& operator=(const TrustedAuthority&) = delete;
  bool Ok() const { return added_ != nullptr; }

 private:
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT added_ = nullptr;
};

struct Outcome {
  bool ok = false;
  std::string body;
};

Outcome ByRequestObject(const Text& url) {
  const HttpRequestRef request = CreateHttpRequest();
  request->SetTimeouts(5000, 5000, 5000, 5000);
  request->Open("GET", url, false);
  request->Send(Text());
  const Bytes body = request->ResponseBody();
  Outcome outcome{request->LastFailure() == HttpFailure::None && request->Status() == 200,
                  std::string(body.begin(), body.end())};
  // A refusal is a certificate's, and says so.
  if (!outcome.ok) {
    EXPECT_EQ(request->LastFailure(), HttpFailure::Certificate) << url;
  }
  return outcome;
}

// What one exchange of the ranged face received.
struct Received final : FetchReceiver {
  bool Head(const FetchHead& head) override {
    status = head.status;
    return true;
  }
  bool Body(const std::uint8_t* data, std::size_t size) override {
    body.append(reinterpret_cast<const char*>(data), size);
    return true;
  }
  int status = 0;
  std::string body;
};

Outcome ByRangedFace(const Text& url) {
  const auto group = FetchGroup::Open("a", kAccessDirect);
  const auto exchange = group->NewExchange();
  FetchRequest request;
  request.url = url;
  request.connectBound = request.stallBound = std::chrono::milliseconds(5000);
  Received received;
  if (exchange->Start(request, received)) {
    while (exchange->Running()) group->Wait(FetchGroup::Clock::now() + std::chrono::seconds(1));
  }
  Outcome outcome{exchange->Error() == FetchError::kNone && received.status == 200, received.body};
  // A refusal is a certificate's, and says so.
  if (!outcome.ok) {
    EXPECT_EQ(exchange->Error(), FetchError::kCertificate) << url;
  }
  return outcome;
}

TEST(TlsTest, OnlyACertificateTheSystemTrustsForTheHostIsAccepted) {
  const std::map<std::string, std::string> servers = Servers();
  if (servers.size() < 4)
    GTEST_SKIP() << "needs the servers of tests/support/tls_servers.py (scripts/test-windows)";
  const auto url = [&](const char* name) { return "https://localhost:" + servers.at(name) + "/share"; };
  using Fetch = Outcome (*)(const Text&);
  const struct {
    const char* face;
    Fetch fetch;
  } faces[] = {{"request object", &ByRequestObject}, {"ranged face", &ByRangedFace}};

  const TrustedAuthority authority(FromHex(servers.at("ca")));
  ASSERT_TRUE(authority.Ok());
  const struct {
    const char* server;
    bool accepted;
  } cases[] = {
      {"trusted", true},     // issued by a trusted authority for this host
      {"untrusted", false},  // signed by itself
      {"wrongname", false},  // by the trusted authority, for another name
  };
  for (const auto& f : faces) {
    for (const auto& c : cases) {
      const Outcome outcome = f.fetch(url(c.server));
      EXPECT_EQ(outcome.ok, c.accepted) << f.face << ", " << c.server;
      EXPECT_EQ(outcome.body, c.accepted ? std::string("secret from ") + c.server : "")
          << f.face << ", " << c.server;
    }
  }
}

}  // namespace
}  // namespace qm
