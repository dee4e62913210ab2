#pragma once
// Protection settings: turns the user's "ThermalPlugin" settings and the base
// threshold into the shutdown temperature and the hysteresis that the
// monitoring loop decides with, holds monitoring off (30 s steps) while
// "ShutdownOpt" is "No" or, until monitoring has once started, while liquid
// cooling is not set on the controller, and announces every new set of
// values (log line, plugin status, lifecycle-log comment).
//
// Only the main task calls refreshSettings; the state needs no lock.

#include "common/clock.hpp"
#include "protection/controller.hpp"
#include "protection/messages.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tg
{

inline constexpr std::int32_t kDefaultIntelOffset = 5;
inline constexpr std::int32_t kDefaultOtherOffset = 8;
inline constexpr std::int32_t kDefaultHysteresis = 30;
inline constexpr Duration kSettingsHoldStep = std::chrono::seconds(30);

// GetConfigValue(section, key): the stored text, empty when absent.
using SettingsLookup = std::function<std::string(std::string_view section, std::string_view key)>;

struct SettingsState
{
    std::int32_t temperatureOffset = 0;
    std::int32_t shutdownTemperature = 0;
    std::int32_t hysteresis = 0;
    std::string shutdownOption;
    bool monitoringStarted = false;
    std::int32_t announcedShutdownTemperature = 0;
    std::int32_t announcedHysteresis = 0;
    std::string announcedShutdownOption;
};

// The manufacturer test shared with start-up: exactly "Intel".
bool isIntel(std::string_view manufacturer);

// The base threshold's integer part minus the offset, kept inside the signed
// 32-bit range.
std::int32_t shutdownTemperatureFor(std::int32_t baseIntegerPart, std::int32_t offset);

class ProtectionSettings
{
  public:
    // controller, lookup and clock must outlive this object. A base threshold
    // that is no measurement is replaced by the maker's default.
    ProtectionSettings(Controller& controller, SettingsLookup lookup, Clock& clock,
                       std::string manufacturer, double baseThreshold);

    // Returns once monitoring may proceed; holds (30 s steps) while it may not.
    void refreshSettings();
    // The same; a hold ends when stop is given, and then false is returned.
    bool refreshSettings(Signal& stop);

    [[nodiscard]] const SettingsState& state() const
    {
        return state_;
    }
    // Whether the last refresh held monitoring off before it returned.
    [[nodiscard]] bool lastRefreshHeld() const
    {
        return lastRefreshHeld_;
    }

  private:
    // One pass of reads; false when monitoring is held off.
    bool readPass();
    void announceIfChanged();

    Controller& controller_;
    SettingsLookup lookup_;
    Clock& clock_;
    std::string manufacturer_;
    std::int32_t baseThreshold_; // integer part
    SettingsState state_;
    bool lastRefreshHeld_ = false;
    Signal noStop_; // never given
};

} // namespace tg
