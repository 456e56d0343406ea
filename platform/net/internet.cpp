/*
 * Keeps the download bounds process-wide behind one mutex, so a reader never sees half of a swap,
 * and derives the connection flags from the proxy configuration.
 */
#include "platform/net/internet.h"

#include <mutex>

#include "platform/net/system_proxy.h"

namespace qm {
namespace {

std::mutex g_timeoutsMutex;
InternetTimeouts g_timeouts;

}  // namespace

std::uint32_t InternetConnectionFlags() {
  return kConnectionLan | (net::SystemProxyConfigured() ? kConnectionProxy : 0);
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
