#include "platform/net/internet.h"

#include <cstdlib>
#include <mutex>

namespace qm {
namespace {

std::mutex g_timeoutsMutex;
InternetTimeouts g_timeouts;

}  // namespace

std::uint32_t InternetConnectionFlags() {
  std::uint32_t flags = kConnectionLan;
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') flags |= kConnectionProxy;
  }
  return flags;
}

InternetTimeouts CurrentInternetTimeouts() {
  std::lock_guard lock(g_timeoutsMutex);
  return g_timeouts;
}

InternetTimeouts SetInternetTimeouts(const InternetTimeouts& timeouts) {
  std::lock_guard lock(g_timeoutsMutex);
  const InternetTimeouts before = g_timeouts;
  g_timeouts = timeouts;
  return before;
}

}  // namespace qm
