#pragma once
// The token provider: the cached bearer token, refreshed on demand over the
// system bus. Shared by the main task and the sensor event listener.
//
//  provider(false): the cached token, unchanged (empty before the first
//                   refresh and after a failed one).
//  provider(true):  asks GetToken for a new token, caches what it returned
//                   (empty on failure) and returns it.
//
// The lock guards only the cached text; it is not held while GetToken waits.

#include "common/error.hpp"

#include <functional>
#include <mutex>
#include <string>

namespace tg
{

using TokenProvider = std::function<std::string(bool refresh)>;

class BusTokenProvider
{
  public:
    using Fetch = std::function<Result<std::string>()>;

    explicit BusTokenProvider(Fetch fetch) : fetch_(std::move(fetch)) {}

    std::string operator()(bool refresh);

  private:
    Fetch fetch_;
    std::mutex mutex_;
    std::string token_;
};

} // namespace tg
