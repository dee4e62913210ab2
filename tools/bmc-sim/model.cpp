// The simulated server's state and its evolution over time.
#include "model.hpp"

#include <algorithm>

namespace tg::bmcsim
{

// Keeps one simulated server in memory and works out each CPU reading on demand, with no
// background updates. The setters store a profile in a Cpu record, and profileAt() turns that
// record and the current time into the number reading() returns. Power changes at once through
// powerOff() and powerOn(), but a scheduled return waits until tick() is called after it falls
// due. One non-recursive mutex guards the changing state, so a method holding it must not call
// another that locks it.
HostModel::HostModel(Clock& clock, HostConfig config) :
    clock_(clock), config_(std::move(config)),
    cpus_(static_cast<std::size_t>(std::max(config_.cpuCount, 0)))
{
    // Equal ends and default ramp times make profileAt() return the initial reading until a setter
    // is called.
    for (auto& c : cpus_)
    {
        c.from = config_.initialReading;
        c.to = config_.initialReading;
    }
    attributes_[kKovraManager] = {{"PlatformCapability.1.LiquidCoolCapable", "Enabled"}};
    attributes_[kSystemManager] = {{"ThermalConfig.1.SystemThermalShutdown", "Disabled"},
                                   {"ThermalConfig.1.LiquidCoolSetting", "Enabled"}};
}

std::string HostModel::manufacturer() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return config_.manufacturer;
}

double HostModel::upperCritical() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return config_.upperCritical;
}

void HostModel::setManufacturer(std::string text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    config_.manufacturer = std::move(text);
}

void HostModel::setUpperCritical(double value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    config_.upperCritical = value;
}

bool HostModel::hasCpu(int cpu) const
{
    // The constructor fixes the length of cpus_, so this needs no lock. With two CPUs, 1 and 2
    // pass while 0 and 3 fail.
    return cpu >= 1 && cpu <= static_cast<int>(cpus_.size());
}

double HostModel::profileAt(const Cpu& c, TimePoint now) const
{
    // An expired spike is not erased; the time test alone lets the profile show again.
    if (c.spikeValue && now < c.spikeEnd)
    {
        return *c.spikeValue;
    }
    // Catching ramps of no length here also keeps the division below from dividing by zero.
    if (now >= c.rampEnd || c.rampEnd <= c.rampStart)
    {
        return c.to;
    }
    if (now <= c.rampStart)
    {
        return c.from;
    }
    // For a ramp from 45 to 85 over 10 s, 4 s in gives part 0.4 and a reading of 61.
    const double part = std::chrono::duration<double>(now - c.rampStart).count() /
                        std::chrono::duration<double>(c.rampEnd - c.rampStart).count();
    return c.from + (c.to - c.from) * part;
}

double HostModel::reading(int cpu)
{
    if (!hasCpu(cpu))
    {
        return 0;
    }
    const TimePoint now = clock_.now();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!on_)
    {
        return config_.ambientReading;
    }
    return profileAt(cpus_[static_cast<std::size_t>(cpu - 1)], now);
}

void HostModel::setConstant(int cpu, double value)
{
    ramp(cpu, value, Duration::zero());
}

void HostModel::ramp(int cpu, double target, Duration over)
{
    if (!hasCpu(cpu))
    {
        return;
    }
    const TimePoint now = clock_.now();
    std::lock_guard<std::mutex> lock(mutex_);
    Cpu& c = cpus_[static_cast<std::size_t>(cpu - 1)];
    // Only the copy loses its spike, so a running spike still hides the new ramp until it ends.
    Cpu base = c;
    base.spikeValue.reset(); // a ramp starts from the profile, not from a spike
    c.from = profileAt(base, now);
    c.to = target;
    c.rampStart = now;
    // A zero or negative length puts the end at the start, so the target applies at once;
    // setConstant() relies on this.
    c.rampEnd = now + std::max(over, Duration::zero());
}

void HostModel::spike(int cpu, double value, Duration length)
{
    if (!hasCpu(cpu))
    {
        return;
    }
    const TimePoint now = clock_.now();
    std::lock_guard<std::mutex> lock(mutex_);
    Cpu& c = cpus_[static_cast<std::size_t>(cpu - 1)];
    c.spikeValue = value;
    c.spikeEnd = now + std::max(length, Duration::zero());
}

bool HostModel::poweredOn()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return on_;
}

void HostModel::powerOff(bool comeBack)
{
    const TimePoint now = clock_.now();
    std::lock_guard<std::mutex> lock(mutex_);
    on_ = false;
    // Dropping the earlier schedule lets powerOff(false) cancel a return that powerOff(true) had
    // planned.
    powerOnAt_.reset();
    if (comeBack && config_.powerOnDelay >= Duration::zero())
    {
        powerOnAt_ = now + config_.powerOnDelay;
    }
}

void HostModel::powerOn()
{
    std::lock_guard<std::mutex> lock(mutex_);
    on_ = true;
    powerOnAt_.reset();
}

bool HostModel::tick()
{
    const TimePoint now = clock_.now();
    std::lock_guard<std::mutex> lock(mutex_);
    // Clearing the due time makes each scheduled return report true just once.
    if (!on_ && powerOnAt_ && now >= *powerOnAt_)
    {
        on_ = true;
        powerOnAt_.reset();
        return true;
    }
    return false;
}

std::map<std::string, std::string> HostModel::attributes(const std::string& manager) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = attributes_.find(manager);
    return it == attributes_.end() ? std::map<std::string, std::string>{} : it->second;
}

bool HostModel::hasManager(const std::string& manager) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return attributes_.count(manager) > 0;
}

void HostModel::setAttribute(const std::string& manager, const std::string& name, std::string value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // An unknown manager is created here, and hasManager() then reports it.
    attributes_[manager][name] = std::move(value);
}

void HostModel::addComment(std::string text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    comments_.push_back(std::move(text));
}

std::vector<std::string> HostModel::comments() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return comments_;
}

void HostModel::countReset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++resets_;
}

int HostModel::resets() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return resets_;
}

} // namespace tg::bmcsim
