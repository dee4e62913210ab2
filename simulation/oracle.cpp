#include "oracle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tg::sim
{

namespace
{

double secondsOf(Duration d)
{
    return std::chrono::duration<double>(d).count();
}

std::int64_t integerPartOf(double v)
{
    return static_cast<std::int64_t>(std::trunc(v));
}

// Answers older than this no longer justify anything.
constexpr Duration kAnswerMemory = std::chrono::minutes(30);

} // namespace

Oracle::Oracle(int cpus, Trace& trace) : trace_(trace), cpus_(static_cast<std::size_t>(cpus))
{
    settings_.push_back({TimePoint{}, SettingsInEffect{}});
}

void Oracle::fail(TimePoint t, const std::string& what)
{
    const std::string text = "INVARIANT BROKEN: " + what;
    trace_.add(t, text);
    violations_.push_back(secondsText(t) + " " + what);
}

bool Oracle::held() const
{
    return settings_.back().s.shutdownOptNo || (!liquidCooling_ && !monitoringStarted_);
}

void Oracle::settings(TimePoint t, const SettingsInEffect& s)
{
    settings_.push_back({t, s});
    for (Cpu& cpu : cpus_)
    {
        cpu.hotSince.reset(); // a new limit or dwell starts a new window
    }
    update(t);
}

void Oracle::hostPower(TimePoint t, bool on)
{
    hostOn_ = on;
    update(t);
}

void Oracle::liquidCooling(TimePoint t, bool enabled)
{
    liquidCooling_ = enabled;
    update(t);
}

void Oracle::answering(TimePoint t, int cpu, bool answers)
{
    cpus_.at(static_cast<std::size_t>(cpu - 1)).answers = answers;
    update(t);
}

void Oracle::powerAnswering(TimePoint t, bool answers)
{
    powerAnswers_ = answers;
    update(t);
}

void Oracle::sampled(TimePoint t, int cpu, double value)
{
    cpus_.at(static_cast<std::size_t>(cpu - 1)).value = value;
    update(t);
}

void Oracle::readAsked(TimePoint t, int cpu)
{
    monitoringStarted_ = true;
    cpus_.at(static_cast<std::size_t>(cpu - 1)).lastAsked = t;
    update(t);
}

void Oracle::temperatureAnswered(TimePoint t, int cpu, double value)
{
    Cpu& c = cpus_.at(static_cast<std::size_t>(cpu - 1));
    c.lastAnswered = t;
    c.answers_.push_back({t, integerPartOf(value)});
    while (!c.answers_.empty() && t - c.answers_.front().at > kAnswerMemory)
    {
        c.answers_.erase(c.answers_.begin());
    }
}

void Oracle::update(TimePoint t)
{
    const SettingsInEffect& s = settings_.back().s;
    if (!hostOn_ || held() || !powerAnswers_)
    {
        monitoredSince_.reset();
    }
    else if (!monitoredSince_)
    {
        monitoredSince_ = t;
    }
    for (Cpu& cpu : cpus_)
    {
        const bool watched = hostOn_ && !held() && cpu.answers;
        if (!watched)
        {
            cpu.watchedSince.reset();
        }
        else if (!cpu.watchedSince)
        {
            cpu.watchedSince = t;
        }
        const bool hot = watched && integerPartOf(cpu.value) >= s.limit;
        if (!hot)
        {
            cpu.hotSince.reset();
        }
        else if (!cpu.hotSince)
        {
            cpu.hotSince = t;
        }
    }
}

std::vector<SettingsInEffect> Oracle::settingsBetween(TimePoint from, TimePoint to) const
{
    std::vector<SettingsInEffect> out;
    for (std::size_t i = 0; i < settings_.size(); ++i)
    {
        const bool lastBefore =
            settings_[i].at <= from && (i + 1 == settings_.size() || settings_[i + 1].at > from);
        if (lastBefore || (settings_[i].at > from && settings_[i].at <= to))
        {
            out.push_back(settings_[i].s);
        }
    }
    return out;
}

bool Oracle::justify(TimePoint t, bool forceOff)
{
    for (Cpu& cpu : cpus_)
    {
        for (auto second = cpu.answers_.rbegin(); second != cpu.answers_.rend(); ++second)
        {
            const bool used = forceOff ? second->usedByForceOff : second->usedByComment;
            if (second->at > t || used)
            {
                continue;
            }
            for (auto first = std::next(second); first != cpu.answers_.rend(); ++first)
            {
                for (const SettingsInEffect& s :
                     settingsBetween(first->at - kSettingsSlack, second->at))
                {
                    if (!s.shutdownOptNo && first->integerPart >= s.limit &&
                        second->integerPart >= s.limit &&
                        second->at - first->at >= std::chrono::seconds(std::max(0, s.hysteresis)))
                    {
                        (forceOff ? second->usedByForceOff : second->usedByComment) = true;
                        return true;
                    }
                }
            }
        }
    }
    return false;
}

void Oracle::forceOffReceived(TimePoint t)
{
    if (!justify(t, true))
    {
        fail(t, "false power-off: no two unused answers at or over the limit, the dwell apart");
    }
}

void Oracle::exchangeTook(TimePoint sent, TimePoint done)
{
    if (done - sent > std::chrono::seconds(2))
    {
        busyUntil_ = std::max(busyUntil_, done);
    }
}

void Oracle::forceOffSent(TimePoint t)
{
    for (Cpu& cpu : cpus_)
    {
        if (cpu.hotSince)
        {
            cpu.hotSince = t;
        }
    }
}

void Oracle::shutdownCommentReceived(TimePoint t)
{
    if (!justify(t, false))
    {
        fail(t, "shutdown comment without a decision of its own");
    }
}

void Oracle::check(TimePoint t, const std::string& protection)
{
    update(t);
    const SettingsInEffect& s = settings_.back().s;
    for (std::size_t i = 0; i < cpus_.size(); ++i)
    {
        const Cpu& cpu = cpus_[i];
        const int n = static_cast<int>(i + 1);
        if (cpu.watchedSince)
        {
            const TimePoint since =
                std::max({*cpu.watchedSince, cpu.lastAsked.value_or(TimePoint{}),
                          busyUntil_ - (kReadingGapLimit - kAfterBusy)});
            if (t - since > kReadingGapLimit)
            {
                fail(t, fmt::format("CPU {} not read for {:.1f} s while the controller answers", n,
                                    secondsOf(t - since)));
            }
        }
        if (monitoredSince_ && protection == "active")
        {
            const TimePoint since =
                std::max(*monitoredSince_, cpu.lastAnswered.value_or(TimePoint{}));
            if (t - since > kReadingGapLimit + kHealthSlack)
            {
                fail(t, fmt::format("health says active with no CPU {} temperature for {:.1f} s", n,
                                    secondsOf(t - since)));
            }
        }
        if (cpu.hotSince &&
            t - *cpu.hotSince > std::chrono::seconds(std::max(0, s.hysteresis)) + kMissedMargin)
        {
            fail(t, fmt::format("missed power-off: CPU {} at or over {} for {:.1f} s", n, s.limit,
                                secondsOf(t - *cpu.hotSince)));
        }
    }
}

} // namespace tg::sim
