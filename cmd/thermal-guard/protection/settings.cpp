/*
 * Turns the stored settings into a shutdown temperature and a hysteresis, and keeps the caller
 * waiting while monitoring is held off. refreshSettings repeats readPass until a pass succeeds,
 * waiting kSettingsHoldStep in between, then hands the values to the health record and lets
 * announceIfChanged report a new set. readPass writes state_ even when it ends in a hold, so a
 * stopped refresh can leave values there that were never announced. The first success sets
 * monitoringStarted, which is not cleared here.
 */
#include "protection/settings.hpp"

#include "common/decimal_int.hpp"
#include "common/log.hpp"
#include "common/log_line.hpp"
#include "common/mutation.hpp"
#include "common/text.hpp"
#include "mgmt/measurement.hpp"
#include "mgmt/messages.hpp"
#include "protection/messages.hpp"
#include "status/plugin_status.hpp"
#include "status/protection_health.hpp"

#include <cmath>
#include <limits>

namespace tg
{

namespace
{

// A setting as a decimal integer, or its default with the information line.
std::int32_t intSetting(const std::string& text, std::int32_t fallback, std::string_view message)
{
    auto parsed = parseDecimalInt(text);
    if (parsed.err)
    {
        logInfoLine(message, parsed.err);
        return fallback;
    }
    return parsed.value;
}

} // namespace

bool isIntel(std::string_view manufacturer)
{
    return manufacturer == kIntelManufacturer;
}

std::int32_t shutdownTemperatureFor(std::int32_t baseIntegerPart, std::int32_t offset)
{
    using Limits = std::numeric_limits<std::int32_t>;
    // Widened to 64 bits first, because a 32-bit subtraction could overflow, which is undefined.
    // 97 with offset 5 gives 92; 2147483647 with offset -1 gives 2147483648, which is clamped back
    // to 2147483647.
    const auto value = static_cast<std::int64_t>(baseIntegerPart) - offset;
    if (value > Limits::max())
    {
        return Limits::max();
    }
    if (value < Limits::min())
    {
        return Limits::min();
    }
    return static_cast<std::int32_t>(value);
}

// baseThreshold_ is computed from manufacturer_, so manufacturer_ must stay declared before it in
// the class. The argument of value_or is evaluated every time, even when the given threshold is
// usable.
ProtectionSettings::ProtectionSettings(Controller& controller, SettingsLookup lookup, Clock& clock,
                                       std::string manufacturer, double baseThreshold) :
    controller_(controller),
    lookup_(std::move(lookup)), clock_(clock), manufacturer_(std::move(manufacturer)),
    baseThreshold_(measurementIntegerPart(baseThreshold)
                       .value_or(*measurementIntegerPart(defaultBaseThreshold(manufacturer_))))
{
}

void ProtectionSettings::refreshSettings()
{
    refreshSettings(noStop_);
}

bool ProtectionSettings::refreshSettings(Signal& stop)
{
    lastRefreshHeld_ = false;
    while (!readPass())
    {
        lastRefreshHeld_ = true;
        // True means stop was given: the health record's settings, monitoringStarted and the
        // announced set then stay as they were.
        if (clock_.waitFor(stop, kSettingsHoldStep))
        {
            return false;
        }
    }
    protectionHealth().setSettings(state_.shutdownTemperature, state_.hysteresis);
    state_.monitoringStarted = true;
    announceIfChanged();
    return true;
}

bool ProtectionSettings::readPass()
{
    if (isIntel(manufacturer_))
    {
        state_.temperatureOffset = intSetting(lookup_(kSettingsSection, kIntelOffsetKey),
                                              kDefaultIntelOffset, kInvalidIntelOffset);
    }
    else
    {
        state_.temperatureOffset = intSetting(lookup_(kSettingsSection, kOtherOffsetKey),
                                              kDefaultOtherOffset, kInvalidOtherOffset);
    }
    state_.shutdownTemperature = shutdownTemperatureFor(baseThreshold_, state_.temperatureOffset);
    const std::int32_t hysteresis = intSetting(lookup_(kSettingsSection, kHysteresisKey),
                                               kDefaultHysteresis, kInvalidHysteresis);
    // With the mutation off this holds on every pass, so a changed hysteresis takes effect at the
    // next refresh.
    if (!TG_MUTATION(hysteresisReadOnce) || !state_.monitoringStarted)
    {
        state_.hysteresis = hysteresis;
    }
    state_.shutdownOption = lookup_(kSettingsSection, kShutdownOptionKey);

    // Tested on every pass, so this hold can also begin after monitoring has started.
    if (state_.shutdownOption == kShutdownOptionOff)
    {
        pluginStatus().set(kHoldSwitchedOff);
        protectionHealth().setState(ProtectionState::heldShutdownOpt);
        return false;
    }
    // The controller's setting matters only until monitoring has once started.
    if (!state_.monitoringStarted && !controller_.isLiquidCoolingSet())
    {
        pluginStatus().set(kHoldNoLiquidCooling);
        protectionHealth().setState(ProtectionState::heldLiquidCooling);
        return false;
    }
    return true;
}

void ProtectionSettings::announceIfChanged()
{
    // The option text counts too: a different value that still allows monitoring is announced even
    // when both numbers are unchanged.
    if (state_.shutdownTemperature == state_.announcedShutdownTemperature &&
        state_.hysteresis == state_.announcedHysteresis &&
        state_.shutdownOption == state_.announcedShutdownOption)
    {
        return;
    }
    logInfo(monitoringStartedLine(state_.shutdownTemperature, state_.hysteresis));
    pluginStatus().set(monitoringStartedStatus(state_.shutdownTemperature, state_.hysteresis));
    controller_.addTQLogComment(kMonitoringComment);
    // The announced set follows whatever became of the comment.
    state_.announcedShutdownTemperature = state_.shutdownTemperature;
    state_.announcedHysteresis = state_.hysteresis;
    state_.announcedShutdownOption = state_.shutdownOption;
}

} // namespace tg
