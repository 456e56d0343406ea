// Beyond the variables, this system has no proxy settings of its own that
// every program shares: each desktop keeps its own, and exports them as the
// variables.
#include "platform/net/system_proxy_settings.h"

namespace qm::net {

std::optional<ProxyChoice> ProxyFromSettings(const std::string&, const AddressParts&, bool) {
  return ProxyChoice{};
}

bool SettingsConfigured() { return false; }

}  // namespace qm::net
