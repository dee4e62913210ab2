#pragma once
// The record of the bearer tokens the simulated plug-in manager hands out
// (the manager itself is fakebus's FakePluginManager with issue() as its
// token source).
//
// Promises:
//  - issue() gives a new token "tok-1", "tok-2", ... that stays valid for
//    the TTL from its issue.
//  - valid() accepts exactly the tokens issued and not yet expired.

#include "common/clock.hpp"

#include <map>
#include <mutex>
#include <string>

namespace tg::bmcsim
{

inline constexpr Duration kDefaultTokenTtl = std::chrono::hours(24);

class TokenRegistry
{
  public:
    TokenRegistry(Clock& clock, Duration ttl) : clock_(clock), ttl_(ttl) {}

    std::string issue();
    [[nodiscard]] bool valid(const std::string& token);
    [[nodiscard]] int issued() const;

  private:
    Clock& clock_;
    const Duration ttl_;
    mutable std::mutex mutex_;
    int next_ = 1;
    std::map<std::string, TimePoint> expiry_;
};

} // namespace tg::bmcsim
