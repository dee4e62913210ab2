/*
 * Holds the in-memory doubles that the protection tests put in place of the controller and the
 * item store. A test fills in answers first, lets the code under test call the overrides or the
 * lookup, then reads the record back. Each class guards its state with its own mutex, so answers
 * can be changed between calls, for example from a clock callback, and take effect on the next
 * call.
 */
#pragma once
// A controller for unit tests: answers from a script and records every call,
// in order, with the plugin status at the time of the call where that
// matters for ordering.

#include "protection/controller.hpp"
#include "protection/settings.hpp"
#include "status/plugin_status.hpp"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tg::testing
{

// Each override records its call before it picks an answer, so failed calls are counted too. Power
// reads fall back to a default once their script is used up; sensor readings have no fallback and
// fail.
class ScriptedController final : public Controller
{
  public:
    Result<bool> isHostPowerUp() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.emplace_back("power");
        // The scripted answer, if there is one, replaces the default. With the script {true,
        // false} and a default of nullopt, the reads give on, off, and then fail every time.
        std::optional<bool> on = powerDefault_;
        if (!power_.empty())
        {
            on = power_.front();
            power_.pop_front();
        }
        if (!on)
        {
            return {false, makeError("power read failed")};
        }
        return {*on, Error()};
    }

    Result<double> getCPUTemp(std::string_view sensorPath) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back("temp " + std::string(sensorPath));
        // A path that was never scripted gets an empty script here and fails just below, like one
        // that is used up.
        auto& script = readings_[std::string(sensorPath)];
        if (script.empty())
        {
            return {0, makeError("no reading scripted")};
        }
        // Copied out first, because pop_front destroys the element that front() refers to.
        Result<double> r = script.front();
        script.pop_front();
        return r;
    }

    Result<int> addTQLogComment(std::string_view comment) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back("comment " + std::string(comment));
        // Taken during the call, so a test can prove that the status was set before the comment
        // was sent.
        statusAtComment_.push_back(pluginStatus().get());
        return {204, Error()};
    }

    Result<int> shutdownHost() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.emplace_back("shutdown");
        return shutdownReply_;
    }

    // What shutdownHost answers (204 unless set).
    void setShutdownReply(Result<int> reply)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shutdownReply_ = std::move(reply);
    }

    bool isLiquidCoolingSet() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.emplace_back("liquid");
        return liquid_;
    }

    // Script.
    void setLiquid(bool on)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        liquid_ = on;
    }
    void scriptPower(std::vector<bool> answers, bool afterwards)
    {
        // Takes no lock here: scriptPowerReads locks the same mutex, which is not recursive.
        scriptPowerReads({answers.begin(), answers.end()}, afterwards);
    }
    // Power reads: nullopt fails the read.
    void scriptPowerReads(std::vector<std::optional<bool>> answers, std::optional<bool> afterwards)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Replaces what is left of an earlier script; nothing is appended.
        power_.assign(answers.begin(), answers.end());
        powerDefault_ = afterwards;
    }
    // nullopt: every power read fails.
    void setPowerDefault(std::optional<bool> on)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        powerDefault_ = on;
    }
    void addReading(const std::string& path, double value)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        readings_[path].push_back({value, {}});
    }
    void addFailedReading(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A failure takes its place in the same queue as the values, so a test can put one between
        // two good readings.
        readings_[path].push_back({0, makeError("read failed")});
    }

    // Record.
    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    std::vector<std::string> statusAtComment() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return statusAtComment_;
    }
    // Matches only at the start of a recorded call: "comment" counts every comment whatever its
    // text, and "temp " plus a path counts the reads of one sensor.
    std::size_t count(const std::string& prefix) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t n = 0;
        for (const auto& c : calls_)
        {
            if (c.rfind(prefix, 0) == 0)
            {
                ++n;
            }
        }
        return n;
    }
    // Empties the record only; scripts, defaults and the shutdown reply stay as they are.
    void clearRecord()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
        statusAtComment_.clear();
    }

  private:
    mutable std::mutex mutex_;
    bool liquid_ = true;
    std::deque<std::optional<bool>> power_;
    // With liquid_ also true, a new controller reports a host that is on and liquid cooled, so
    // tests set only what differs.
    std::optional<bool> powerDefault_ = true;
    std::map<std::string, std::deque<Result<double>>> readings_;
    std::vector<std::string> calls_;
    std::vector<std::string> statusAtComment_;
    Result<int> shutdownReply_{204, Error()};
};

// The item store's "ThermalPlugin" section as a map; counts the reads.
class SettingsMap
{
  public:
    SettingsLookup lookup()
    {
        // The function keeps a pointer to this map, so the map must outlive the settings object
        // that holds it. Values are looked up at each call, which lets a later set or erase show
        // at the next refresh.
        return [this](std::string_view section, std::string_view key)
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Counted before the section is checked, so lookups in other sections count as well.
            ++reads_;
            if (section != kSettingsSection)
            {
                return std::string();
            }
            auto it = values_.find(std::string(key));
            return it == values_.end() ? std::string() : it->second;
        };
    }
    void set(const std::string& key, const std::string& value)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        values_[key] = value;
    }
    void erase(const std::string& key)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        values_.erase(key);
    }
    int reads() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return reads_;
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> values_;
    int reads_ = 0;
};

} // namespace tg::testing
