// Windows: a server's certificate checked as the system checks one. Internal
// to platform/net/.
#pragma once

#include "platform/net/transfer.h"

namespace qm::net {

// True when the connection of `easy` (a libcurl handle whose connection is
// up) is plain HTTP, or TLS with a certificate that chains to a root the
// system trusts, is valid now, and names the host of the address.
bool ServerCertificateTrusted(CurlHandle* easy);

}  // namespace qm::net
