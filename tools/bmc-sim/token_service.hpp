#pragma once
// The plug-in manager's token method on the private system bus, and the
// record of the bearer tokens it handed out.
//
// Promises:
//  - Each GetHTTPToken call on "/com/orlo/kovra/PluginTokenMgr1/Token"
//    (interface "com.orlo.kovra.gethttptoken") under the bus name
//    "com.orlo.kovra.PluginMgr1" is answered with one string, a new token
//    "tok-1", "tok-2", ... that stays valid for the TTL from its issue.
//  - valid() accepts exactly the tokens issued and not yet expired.

#include "common/clock.hpp"
#include "common/error.hpp"
#include "pluginhelper/bus/bus_connection.hpp"

#include <functional>
#include <map>
#include <memory>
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

class TokenService
{
  public:
    // onIssue runs on the bus thread with each new token (for the timeline).
    static Result<std::unique_ptr<TokenService>>
    start(const std::string& busAddress, TokenRegistry& registry,
          std::function<void(const std::string&)> onIssue);

    ~TokenService() = default;
    TokenService(const TokenService&) = delete;
    TokenService& operator=(const TokenService&) = delete;
    TokenService(TokenService&&) = delete;
    TokenService& operator=(TokenService&&) = delete;

    struct Passkey
    {
    };
    TokenService(Passkey, TokenRegistry& registry, std::function<void(const std::string&)> onIssue);

  private:
    static int onMessage(sd_bus_message* m, void* userdata, sd_bus_error* retError);

    TokenRegistry& registry_;
    std::function<void(const std::string&)> onIssue_;
    std::shared_ptr<BusConnection> conn_; // last member: its dispatcher stops first
};

} // namespace tg::bmcsim
