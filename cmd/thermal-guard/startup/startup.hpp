#pragma once
// The pieces of start-up that decide something: the two platform gates, the
// CPU facts with their defaults, and the registration retry. The entry point
// strings them together.

#include "common/clock.hpp"
#include "common/error.hpp"
#include "httpclient/http_client.hpp"
#include "mgmt/messages.hpp"
#include "mgmt/token_provider.hpp"
#include "startup/messages.hpp"

#include <chrono>
#include <functional>
#include <string>

namespace tg
{

inline constexpr Duration kRegistrationRetry = std::chrono::seconds(60);

// True exactly when the platform capability reads "Enabled".
bool isLiquidCoolingCapable(HttpClient& client, const TokenProvider& token);
// True exactly when the controller's own thermal shutdown reads "Enabled".
bool isThermalShutdownCapable(HttpClient& client, const TokenProvider& token);

struct CpuFacts
{
    std::string manufacturer = kIntelManufacturer;
    long long count = 1;
    double baseThreshold = 97.0;
};

// Manufacturer (default "Intel"), count (default 1) and the CPU 1 upper
// critical threshold (default 97.0 for "Intel", else 100.0), writing the
// error-level lines for the failed reads.
CpuFacts learnCpuFacts(HttpClient& client, const TokenProvider& token);

// Calls attempt until it returns no error, waiting kRegistrationRetry between
// attempts, with no limit. Returns the number of attempts made.
int retryUntilRegistered(const std::function<Error()>& attempt, Clock& clock);
// The same, ending the wait as soon as stop is given; true once registered,
// false when stopped first.
bool retryUntilRegistered(const std::function<Error()>& attempt, Clock& clock, Signal& stop);

// The instance name becomes a directory of the endpoint socket path and the
// end of the bus name: it must be non-empty, hold no '/', and not be "." or "..".
bool isValidInstanceName(const std::string& name);

} // namespace tg
