#include "status/protection_health.hpp"

#include <chrono>
#include <utility>

namespace tg
{

const char* protectionStateName(ProtectionState s)
{
    switch (s)
    {
        case ProtectionState::starting:
            return "starting";
        case ProtectionState::hostOff:
            return "host-off";
        case ProtectionState::heldShutdownOpt:
            return "held-shutdown-opt";
        case ProtectionState::heldLiquidCooling:
            return "held-liquid-cooling";
        case ProtectionState::monitoring:
            return "active";
    }
    return "starting";
}

const char* streamStateName(StreamState s)
{
    switch (s)
    {
        case StreamState::connecting:
            return "connecting";
        case StreamState::connected:
            return "connected";
        case StreamState::down:
            return "down";
    }
    return "down";
}

void ProtectionHealth::setState(ProtectionState s)
{
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = s;
}

void ProtectionHealth::setSettings(std::int32_t shutdownTemperature, std::int32_t hysteresis)
{
    std::lock_guard<std::mutex> lock(mutex_);
    shutdownTemperature_ = shutdownTemperature;
    hysteresis_ = hysteresis;
}

void ProtectionHealth::setWatchedCpus(int count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    watchedCpus_ = count >= kMaxCpus ? kMaxCpus : 1;
}

void ProtectionHealth::powerReadFailed(const std::string& error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // An error without a text still leaves the power state unknown.
    powerError_ = error.empty() ? "power state read failed" : error;
}

void ProtectionHealth::powerReadAnswered()
{
    std::lock_guard<std::mutex> lock(mutex_);
    powerError_.clear();
}

void ProtectionHealth::setFallbackReads(bool active)
{
    std::lock_guard<std::mutex> lock(mutex_);
    fallback_ = active;
}

bool ProtectionHealth::fallbackReads() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return fallback_;
}

void ProtectionHealth::noteReading(int cpu, std::int32_t integerPart, ReadingSource source)
{
    if (cpu < 1 || cpu > kMaxCpus)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    readings_[cpu - 1] = Reading{integerPart, clock_->now(), source};
}

void ProtectionHealth::noteReading(int cpu, std::int32_t integerPart, ReadingSource source,
                                   TimePoint at)
{
    if (cpu < 1 || cpu > kMaxCpus)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    readings_[cpu - 1] = Reading{integerPart, at, source};
}

void ProtectionHealth::streamConnecting()
{
    std::lock_guard<std::mutex> lock(mutex_);
    stream_ = StreamState::connecting;
}

void ProtectionHealth::streamConnected()
{
    std::lock_guard<std::mutex> lock(mutex_);
    stream_ = StreamState::connected;
}

void ProtectionHealth::streamError(const std::string& error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    stream_ = StreamState::connecting;
    lastError_ = error;
}

void ProtectionHealth::streamDown(const std::string& error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    stream_ = StreamState::down;
    lastError_ = error;
}

void ProtectionHealth::streamEvent()
{
    std::lock_guard<std::mutex> lock(mutex_);
    stream_ = StreamState::connected;
    lastEvent_ = clock_->now();
}

void ProtectionHealth::streamReconnect()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++reconnects_;
}

namespace
{

std::int64_t ageSeconds(TimePoint now, TimePoint then)
{
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
    return age < 0 ? 0 : static_cast<std::int64_t>(age);
}

} // namespace

bool ProtectionHealth::readingOverdue(TimePoint now) const
{
    for (int i = 0; i < watchedCpus_; ++i)
    {
        // A reading's age runs on through every pause of monitoring (host
        // off, a hold): resuming does not make an old reading fresh. A CPU
        // not read yet has no fresh reading either.
        const auto& r = readings_[i];
        if (!r || now - r->at >= kReadingAgeLimit)
        {
            return true;
        }
    }
    return false;
}

boost::json::object ProtectionHealth::document() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const TimePoint now = clock_->now();
    boost::json::object doc;

    std::string protection = protectionStateName(state_);
    if (state_ == ProtectionState::monitoring && (fallback_ || stream_ != StreamState::connected ||
                                                  !powerError_.empty() || readingOverdue(now)))
    {
        protection = "degraded";
    }
    doc["Protection"] = protection;
    doc["ShutdownTemperature"] =
        shutdownTemperature_ ? boost::json::value(*shutdownTemperature_) : nullptr;
    doc["Hysteresis"] = hysteresis_ ? boost::json::value(*hysteresis_) : nullptr;
    doc["PowerReadError"] =
        powerError_.empty() ? boost::json::value(nullptr) : boost::json::value(powerError_);

    boost::json::object cpus;
    for (int i = 0; i < watchedCpus_; ++i)
    {
        boost::json::object cpu;
        if (const auto& r = readings_[i])
        {
            cpu["AgeSeconds"] = ageSeconds(now, r->at);
            cpu["Reading"] = r->integerPart;
            cpu["Source"] = r->source == ReadingSource::event ? "event" : "poll";
        }
        else
        {
            cpu["AgeSeconds"] = nullptr;
            cpu["Reading"] = nullptr;
            cpu["Source"] = nullptr;
        }
        cpus["CPU" + std::to_string(i + 1)] = std::move(cpu);
    }
    doc["CPUs"] = std::move(cpus);

    boost::json::object stream;
    stream["LastError"] =
        lastError_.empty() ? boost::json::value(nullptr) : boost::json::value(lastError_);
    stream["LastEventAgeSeconds"] =
        lastEvent_ ? boost::json::value(ageSeconds(now, *lastEvent_)) : nullptr;
    stream["Reconnects"] = reconnects_;
    stream["State"] = streamStateName(stream_);
    doc["EventStream"] = std::move(stream);
    return doc;
}

void ProtectionHealth::reset(Clock& clock)
{
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ = &clock;
    state_ = ProtectionState::starting;
    shutdownTemperature_.reset();
    hysteresis_.reset();
    watchedCpus_ = 1;
    fallback_ = false;
    powerError_.clear();
    for (auto& r : readings_)
    {
        r.reset();
    }
    stream_ = StreamState::connecting;
    lastError_.clear();
    lastEvent_.reset();
    reconnects_ = 0;
}

ProtectionHealth& protectionHealth()
{
    static ProtectionHealth health(realClock());
    return health;
}

} // namespace tg
