/*
 * Records the latest known state of protection, CPU readings and the event stream, and renders it
 * as a JSON object. The recording methods each change a few fields under mutex_; snapshot copies
 * the fields under one hold of that lock, so its parts belong to the same moment, and
 * healthDocument then works on the copy without locking. "degraded" is not a stored state:
 * snapshot derives it from the other fields each time.
 */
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
            // The reported name differs from the enumerator, and snapshot replaces it with
            // "degraded" when something is amiss.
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

const char* readingSourceName(ReadingSource s)
{
    return s == ReadingSource::event ? "event" : "poll";
}

const char* readingOutcomeName(ReadingOutcome o)
{
    return o == ReadingOutcome::answered ? "answered" : "failed";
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
    // Only two results are possible: kMaxCpus, or 1 for anything lower, so a count of 0 still
    // leaves the first CPU watched.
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
    // An empty text is the mark of a good power read; snapshot tests for it when it decides on
    // "degraded".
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
    // CPUs are numbered from 1 while the arrays start at 0; a number outside the range is dropped
    // without being counted.
    if (cpu < 1 || cpu > kMaxCpus)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    readings_[cpu - 1] = Reading{integerPart, clock_->now(), source};
    ++readingCounts_[cpu - 1][static_cast<int>(source)][static_cast<int>(ReadingOutcome::answered)];
}

void ProtectionHealth::noteReadFailed(int cpu, ReadingSource source)
{
    if (cpu < 1 || cpu > kMaxCpus)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The stored reading is left alone, so its age keeps growing and repeated failures end in an
    // overdue reading.
    ++readingCounts_[cpu - 1][static_cast<int>(source)][static_cast<int>(ReadingOutcome::failed)];
}

void ProtectionHealth::noteReading(int cpu, std::int32_t integerPart, ReadingSource source,
                                   TimePoint at)
{
    if (cpu < 1 || cpu > kMaxCpus)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The caller supplies the time here. No order is checked: a reading with an earlier time than
    // the stored one still replaces it.
    readings_[cpu - 1] = Reading{integerPart, at, source};
    ++readingCounts_[cpu - 1][static_cast<int>(source)][static_cast<int>(ReadingOutcome::answered)];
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
    // An error alone means the stream is still being retried, hence connecting; streamDown is what
    // marks it down. The text stays after a later success, until another error or reset replaces
    // it.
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
    // An arriving event proves the connection, whatever state was recorded before.
    stream_ = StreamState::connected;
    lastEvent_ = clock_->now();
    ++events_;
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
    // Whole seconds, cut toward zero: 59.9 s gives 59. A time later than now, possible when the
    // caller supplied it, gives 0 instead of a negative age.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
    return age < 0 ? 0 : static_cast<std::int64_t>(age);
}

} // namespace

// Takes no lock itself: the caller must hold mutex_, as snapshot does. Locking here as well would
// lock a std::mutex twice from one thread.
bool ProtectionHealth::readingOverdue(TimePoint now) const
{
    for (int i = 0; i < watchedCpus_; ++i)
    {
        // A reading's age runs on through every pause of monitoring (host
        // off, a hold): resuming does not make an old reading fresh. A CPU
        // not read yet has no fresh reading either.
        const auto& r = readings_[i];
        // The limit itself already counts as overdue. With two CPUs watched, one fresh reading is
        // not enough.
        if (!r || now - r->at >= kReadingAgeLimit)
        {
            return true;
        }
    }
    return false;
}

HealthSnapshot ProtectionHealth::snapshot() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // One time serves the overdue test and all ages, so they cannot disagree within a snapshot.
    const TimePoint now = clock_->now();
    HealthSnapshot snap;
    snap.protection = protectionStateName(state_);
    // Only monitoring can become degraded; a host that is off or a hold keeps its own name even
    // with the stream down. One condition is enough, so monitoring shows as degraded until every
    // watched CPU has been read and the stream is connected.
    if (state_ == ProtectionState::monitoring && (fallback_ || stream_ != StreamState::connected ||
                                                  !powerError_.empty() || readingOverdue(now)))
    {
        snap.protection = "degraded";
    }
    snap.shutdownTemperature = shutdownTemperature_;
    snap.hysteresis = hysteresis_;
    snap.powerError = powerError_;
    snap.watchedCpus = watchedCpus_;
    // Every CPU slot is copied, watched or not; healthDocument stops at watchedCpus.
    for (int i = 0; i < kMaxCpus; ++i)
    {
        HealthSnapshot::Cpu& cpu = snap.cpus[i];
        if (const auto& r = readings_[i])
        {
            cpu.reading = r->integerPart;
            cpu.ageSeconds = ageSeconds(now, r->at);
            cpu.source = r->source;
        }
        for (int source = 0; source < kReadingSources; ++source)
        {
            for (int outcome = 0; outcome < kReadingOutcomes; ++outcome)
            {
                // healthDocument does not write these counts, nor the number of events; they are
                // available from the snapshot only.
                cpu.readings[source][outcome] = readingCounts_[i][source][outcome];
            }
        }
    }
    snap.stream = stream_;
    snap.lastError = lastError_;
    if (lastEvent_)
    {
        snap.lastEventAgeSeconds = ageSeconds(now, *lastEvent_);
    }
    snap.reconnects = reconnects_;
    snap.events = events_;
    return snap;
}

boost::json::object ProtectionHealth::document() const
{
    return healthDocument(snapshot());
}

boost::json::object healthDocument(const HealthSnapshot& s)
{
    // A Boost.JSON object keeps insertion order, so the order of the assignments below is the
    // order of the keys in the output.
    boost::json::object doc;
    doc["Protection"] = s.protection;
    // A setting not yet known is written as null, so the key is present either way.
    doc["ShutdownTemperature"] =
        s.shutdownTemperature ? boost::json::value(*s.shutdownTemperature) : nullptr;
    doc["Hysteresis"] = s.hysteresis ? boost::json::value(*s.hysteresis) : nullptr;
    doc["PowerReadError"] =
        s.powerError.empty() ? boost::json::value(nullptr) : boost::json::value(s.powerError);

    boost::json::object cpus;
    for (int i = 0; i < s.watchedCpus; ++i)
    {
        const HealthSnapshot::Cpu& c = s.cpus[i];
        boost::json::object cpu;
        if (c.reading)
        {
            // Reading and age are filled together by snapshot, so the fallback of 0 is not used
            // for a snapshot made there.
            cpu["AgeSeconds"] = c.ageSeconds.value_or(0);
            cpu["Reading"] = *c.reading;
            cpu["Source"] = readingSourceName(c.source);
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
        s.lastError.empty() ? boost::json::value(nullptr) : boost::json::value(s.lastError);
    stream["LastEventAgeSeconds"] =
        s.lastEventAgeSeconds ? boost::json::value(*s.lastEventAgeSeconds) : nullptr;
    stream["Reconnects"] = s.reconnects;
    stream["State"] = streamStateName(s.stream);
    doc["EventStream"] = std::move(stream);
    return doc;
}

void ProtectionHealth::reset(Clock& clock)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the address is kept, so the clock must outlive its use here. It is swapped under the
    // lock because the recording methods read it there.
    clock_ = &clock;
    state_ = ProtectionState::starting;
    shutdownTemperature_.reset();
    hysteresis_.reset();
    // Matches the lowest value setWatchedCpus can store, so the document lists CPU1 even before
    // any count is set.
    watchedCpus_ = 1;
    fallback_ = false;
    powerError_.clear();
    for (auto& r : readings_)
    {
        r.reset();
    }
    for (auto& perCpu : readingCounts_)
    {
        for (auto& perSource : perCpu)
        {
            std::fill(std::begin(perSource), std::end(perSource), 0);
        }
    }
    stream_ = StreamState::connecting;
    lastError_.clear();
    lastEvent_.reset();
    reconnects_ = 0;
    events_ = 0;
}

ProtectionHealth& protectionHealth()
{
    // Built on the first call, with the real clock, and initialised once even if several threads
    // arrive together.
    static ProtectionHealth health(realClock());
    return health;
}

} // namespace tg
