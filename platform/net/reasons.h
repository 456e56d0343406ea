// Why an exchange failed, as each face tells it: one row per failure of the
// engine, so that a new failure is placed in every face at once. Internal to
// platform/net/.
#pragma once

#include <cstddef>

#include "platform/net/http_request.h"
#include "platform/net/range_fetch.h"
#include "platform/net/transfer.h"

namespace qm::net {

struct Reasons {
  Failure failure;
  HttpFailure request;  // the request object
  FetchError ranged;    // the ranged face
};

inline constexpr Reasons kReasons[] = {
    {Failure::kNone, HttpFailure::None, FetchError::kNone},
    {Failure::kSetup, HttpFailure::Transfer, FetchError::kCannotConnect},
    {Failure::kBadAddress, HttpFailure::BadAddress, FetchError::kBadAddress},
    {Failure::kResolve, HttpFailure::Resolve, FetchError::kCannotConnect},
    {Failure::kConnect, HttpFailure::Connect, FetchError::kCannotConnect},
    {Failure::kConnectTimeout, HttpFailure::Timeout, FetchError::kCannotConnect},
    {Failure::kSilence, HttpFailure::Timeout, FetchError::kTimedOut},
    {Failure::kTls, HttpFailure::Transfer, FetchError::kCannotConnect},
    {Failure::kCertificate, HttpFailure::Certificate, FetchError::kCertificate},
    {Failure::kProxy, HttpFailure::Proxy, FetchError::kCannotConnect},
    {Failure::kRedirects, HttpFailure::Redirects, FetchError::kBadAddress},
    {Failure::kBadContent, HttpFailure::Transfer, FetchError::kBadContent},
    // The request object refuses an answer only for its bounds.
    {Failure::kRefused, HttpFailure::TooLarge, FetchError::kRefused},
    {Failure::kBroken, HttpFailure::Transfer, FetchError::kBroken},
    {Failure::kStopped, HttpFailure::Stopped, FetchError::kStopped},
};

constexpr bool InFailureOrder() {
  std::size_t i = 0;
  for (const Reasons& row : kReasons) {
    if (static_cast<std::size_t>(row.failure) != i++) return false;
  }
  return i == static_cast<std::size_t>(Failure::kStopped) + 1;
}
static_assert(InFailureOrder(), "one row per Failure, in its order");

constexpr const Reasons& ReasonsFor(Failure failure) { return kReasons[static_cast<std::size_t>(failure)]; }

}  // namespace qm::net
