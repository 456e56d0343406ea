// Each system's half of system_proxy.h: what the system's own settings say,
// the variables left out. Internal to platform/net/.
#pragma once

#include <optional>
#include <string>

#include "platform/net/system_proxy.h"

namespace qm::net {

// The choice of the settings for `address`; nothing when a stop request
// ended the lookup. A lookup that fails or runs out of time falls back to
// the fixed proxy, then to direct.
std::optional<ProxyChoice> ProxyFromSettings(const std::string& address, const AddressParts& parts,
                                             bool discover);

// Whether the settings name a proxy, a configuration script or detection.
bool SettingsConfigured();

}  // namespace qm::net
