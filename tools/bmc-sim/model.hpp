#pragma once
// The simulated server behind the Redfish service: CPU temperature sensors
// whose readings follow constants, ramps and spikes over time, the host's
// power state, the managers' attributes and the lifecycle log.
//
// Promises:
//  - Every method is thread-safe; time comes from the clock given.
//  - A reading follows the CPU's profile while the host is on: a constant,
//    or a straight ramp from the reading at its start to its target; a spike
//    overrides the profile for its duration and then the profile shows again.
//    While the host is off every CPU reads the ambient temperature.
//  - powerOff(true) (a forced power-off) schedules the host's return after
//    the configured delay unless that is negative; tick() carries out a due power-on.

#include "common/clock.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tg::bmcsim
{

inline constexpr const char* kKovraManager = "Kovra.Embedded.1";
inline constexpr const char* kSystemManager = "System.Embedded.1";

struct HostConfig
{
    int cpuCount = 2;
    std::string manufacturer = "Intel";
    double upperCritical = 97.0;
    double initialReading = 45.0;
    double ambientReading = 30.0;                    // what the CPUs read while the host is off
    Duration powerOnDelay = std::chrono::seconds(5); // negative: stays off until told
};

class HostModel
{
  public:
    HostModel(Clock& clock, HostConfig config);

    [[nodiscard]] int cpuCount() const
    {
        return config_.cpuCount;
    }
    [[nodiscard]] std::string manufacturer() const;
    [[nodiscard]] double upperCritical() const;
    void setManufacturer(std::string text);
    void setUpperCritical(double value);

    // cpu is 1-based; false when there is no such CPU.
    [[nodiscard]] bool hasCpu(int cpu) const;
    [[nodiscard]] double reading(int cpu);
    void setConstant(int cpu, double value);
    void ramp(int cpu, double target, Duration over);
    void spike(int cpu, double value, Duration length);

    [[nodiscard]] bool poweredOn();
    // Off now; with comeBack, on again after the configured delay (unless it
    // is negative), otherwise off until powerOn().
    void powerOff(bool comeBack);
    void powerOn();
    // Carries out a due power-on; true when it happened.
    bool tick();

    // Manager attributes by manager id ("Kovra.Embedded.1", "System.Embedded.1").
    [[nodiscard]] std::map<std::string, std::string> attributes(const std::string& manager) const;
    [[nodiscard]] bool hasManager(const std::string& manager) const;
    void setAttribute(const std::string& manager, const std::string& name, std::string value);

    void addComment(std::string text);
    [[nodiscard]] std::vector<std::string> comments() const;
    void countReset();
    [[nodiscard]] int resets() const;

  private:
    struct Cpu
    {
        double from = 0;
        double to = 0;
        TimePoint rampStart{};
        TimePoint rampEnd{};
        std::optional<double> spikeValue;
        TimePoint spikeEnd{};
    };
    double profileAt(const Cpu& c, TimePoint now) const;

    Clock& clock_;
    HostConfig config_;
    mutable std::mutex mutex_;
    std::vector<Cpu> cpus_;
    bool on_ = true;
    std::optional<TimePoint> powerOnAt_;
    std::map<std::string, std::map<std::string, std::string>> attributes_;
    std::vector<std::string> comments_;
    int resets_ = 0;
};

} // namespace tg::bmcsim
