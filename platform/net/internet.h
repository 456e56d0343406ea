// The Internet settings of the downloads: the connection flags of this
// machine, the access types that choose the proxy of the ranged face
// (range_fetch.h), the bounds of DownloadToMemory's transfers and how far a
// coded body may grow.
#pragma once

#include <chrono>
#include <cstdint>

namespace qm {

// Connection flags.
inline constexpr std::uint32_t kConnectionLan = 0x02;
inline constexpr std::uint32_t kConnectionProxy = 0x04;

// The connection flags of this machine: always LAN; PROXY when a proxy is
// configured (SystemProxyConfigured: the variables, or the system's settings).
std::uint32_t InternetConnectionFlags();

// Access types.
inline constexpr int kAccessPreconfig = 0;             // the configured proxy
inline constexpr int kAccessDirect = 1;                // no proxy
inline constexpr int kAccessPreconfigNoAutoProxy = 4;  // the configured proxy, no discovery

// Bounds of DownloadToMemory's transfers. `connect`: the time to set up a
// connection (TLS included). `stall`: the longest wait for the next byte,
// for the response head as for the body; when it passes, the transfer fails.
struct InternetTimeouts {
  std::chrono::milliseconds connect{30000};
  std::chrono::milliseconds stall{60000};
};

// Replaces the bounds for the transfers opened from now on and returns the
// bounds in force before (tests shorten them).
InternetTimeouts SetInternetTimeouts(const InternetTimeouts& timeouts);
InternetTimeouts CurrentInternetTimeouts();

// How far a body with a content coding may grow: beyond `floor` decoded
// bytes, and `ratio` times its coded bytes, it is refused as a body made to
// fill the disk (some hundred megabytes of zeros come from one megabyte).
struct DecodedSizeBound {
  std::int64_t floor = std::int64_t{1} << 30;
  std::int64_t ratio = 200;
};

// Replaces the bound for the bodies decoded from now on and returns the one
// in force before (tests lower it).
DecodedSizeBound SetDecodedSizeBound(const DecodedSizeBound& bound);

}  // namespace qm
