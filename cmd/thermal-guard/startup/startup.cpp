/*
 * Decides whether the platform is one to run on, gathers the CPU facts that the protection
 * settings start from, and repeats registration until it succeeds or is stopped. Failed CPU reads
 * do not end start-up; defaults take their place.
 */
#include "startup/startup.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "mgmt/measurement.hpp"
#include "mgmt/messages.hpp"
#include "mgmt/redfish_ops.hpp"
#include "startup/messages.hpp"

namespace tg
{

bool isLiquidCoolingCapable(HttpClient& client, const TokenProvider& token)
{
    return getAttrValue(client, token, kKovraManagerAttributes, kLiquidCoolCapableAttr) ==
           kAttributeEnabled;
}

bool isThermalShutdownCapable(HttpClient& client, const TokenProvider& token)
{
    return getAttrValue(client, token, kSystemManagerAttributes, kThermalShutdownAttr) ==
           kAttributeEnabled;
}

CpuFacts learnCpuFacts(HttpClient& client, const TokenProvider& token)
{
    CpuFacts facts;
    if (auto [m, err] = getCPUManufacturer(client, token); err)
    {
        logError(printStyle(kManufacturerDefaulted, err));
        facts.manufacturer = kIntelManufacturer;
    }
    else
    {
        facts.manufacturer = m;
    }
    // A failed count is not logged; the initial 1 stays.
    if (auto [n, err] = getCPUCount(client, token); !err)
    {
        facts.count = n;
    }
    // Read after the manufacturer is settled, because the default depends on it: a failed read
    // gives 97.0 for "Intel" and 100.0 otherwise.
    if (auto [t, err] = getCPUTempUpperThreshold(client, token, 1); err)
    {
        facts.baseThreshold = defaultBaseThreshold(facts.manufacturer);
        logError(printStyle(kUpperCriticalDefaulted, err, facts.baseThreshold));
    }
    else
    {
        facts.baseThreshold = t;
    }
    return facts;
}

int retryUntilRegistered(const std::function<Error()>& attempt, Clock& clock)
{
    int attempts = 1;
    // An Error tests true when it holds an error, so the loop ends on the first success. Two
    // failures and a success return 3.
    while (attempt())
    {
        clock.sleepFor(kRegistrationRetry);
        ++attempts;
    }
    return attempts;
}

bool retryUntilRegistered(const std::function<Error()>& attempt, Clock& clock, Signal& stop)
{
    while (!stop.given() && attempt())
    {
        if (clock.waitFor(stop, kRegistrationRetry))
        {
            return false;
        }
    }
    // A stop given during the last attempt makes this false even if that attempt succeeded.
    return !stop.given();
}

bool isValidInstanceName(const std::string& name)
{
    // A '/' would add path levels, and "." or ".." would name an existing directory instead of a
    // new one.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

} // namespace tg
