#pragma once
// What the protection is doing right now, for the operator's health
// document: one process-wide record, each read and write under its own lock
// (never held together with another lock of the service).
//
// Writers: the settings refresh and the monitoring loop (state, settings in
// effect, readings), the reading watchdog (fallback reads on/off, written
// while it holds its own lock so that the two copies never disagree; the
// record never calls out while it holds its lock, so no cycle can form), the
// sensor event listener (stream state). Reader: the endpoint's health
// handler.
//
// "Protection" is "degraded" while monitoring (host on or its power state
// unknown, no hold) whenever a watched CPU has no reading younger than
// kReadingAgeLimit, counted from that CPU's last reading (a CPU never read
// has none, so "active" needs a reading of every watched CPU). A reading is a read of the sensor
// answered with a temperature; a failed read is none. The ages are worked
// out when the document is made, so a loop stalled for any reason shows
// without the loop's help. It is "degraded" too while fallback reads are on,
// while the event stream is not connected, and while the host's power state
// is unknown (its last read failed; "PowerReadError" holds the error).
// "host-off" is only ever shown after the controller answered that the host
// is not on.
//
// Times are taken from the record's clock (the real one unless a test gives
// another); ages in the document are whole seconds, rounded down.
//
// The record also counts, for the endpoint's metrics, the readings taken per
// watched CPU by source and outcome and the events the stream brought. The
// health document and the metrics are both made from one snapshot(), so the
// two never disagree.

#include "common/clock.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace tg
{

// Every watched CPU is read at least this often while monitoring: the 60 s
// of silence after which the reading watchdog queues it, and time for the
// read itself.
inline constexpr Duration kReadingAgeLimit = std::chrono::seconds(65);

enum class ProtectionState
{
    starting,          // before the first settings refresh
    hostOff,           // the controller answered that the host is not on
    heldShutdownOpt,   // monitoring switched off by ShutdownOpt "No"
    heldLiquidCooling, // the controller's liquid-cooling setting is not "Enabled"
    monitoring,        // past the holds: "active" or "degraded"
};

enum class StreamState
{
    connecting,
    connected,
    down,
};

enum class ReadingSource
{
    event, // a sensor path from the event stream
    poll,  // a fallback read while the stream is silent
};

enum class ReadingOutcome
{
    answered, // the controller answered with a temperature
    failed,   // no reply, a refusal, or a value that is no temperature
};

// The text of each state in the document.
const char* protectionStateName(ProtectionState s);
const char* streamStateName(StreamState s);
const char* readingSourceName(ReadingSource s);
const char* readingOutcomeName(ReadingOutcome o);

// Every "Protection" text the document can show, in a fixed order.
inline constexpr const char* kProtectionTexts[] = {
    "starting", "host-off", "held-shutdown-opt", "held-liquid-cooling", "active", "degraded",
};

// The CPUs the record follows: CPU1 and CPU2.
inline constexpr int kHealthCpus = 2;
inline constexpr int kReadingSources = 2;
inline constexpr int kReadingOutcomes = 2;

// What the record holds at one moment, ages worked out at that moment.
struct HealthSnapshot
{
    struct Cpu
    {
        std::optional<std::int32_t> reading; // integer part of the last answered one
        std::optional<std::int64_t> ageSeconds;
        ReadingSource source = ReadingSource::event;
        // readings[source][outcome]
        std::uint64_t readings[kReadingSources][kReadingOutcomes] = {};
    };

    std::string protection; // one of kProtectionTexts
    std::optional<std::int32_t> shutdownTemperature;
    std::optional<std::int32_t> hysteresis;
    int watchedCpus = 1;
    Cpu cpus[kHealthCpus]; // CPU1, CPU2
    StreamState stream = StreamState::connecting;
    std::string lastError;
    // Why the last power read failed; empty once the power state is answered.
    std::string powerError;
    std::optional<std::int64_t> lastEventAgeSeconds;
    std::uint64_t reconnects = 0;
    std::uint64_t events = 0;
};

class ProtectionHealth
{
  public:
    static constexpr int kMaxCpus = kHealthCpus;

    explicit ProtectionHealth(Clock& clock) : clock_(&clock) {}

    void setState(ProtectionState s);
    void setSettings(std::int32_t shutdownTemperature, std::int32_t hysteresis);
    void setWatchedCpus(int count);
    // The last power read failed with error: the power state is unknown.
    void powerReadFailed(const std::string& error);
    // The last power read was answered (on or off).
    void powerReadAnswered();
    void setFallbackReads(bool active);
    [[nodiscard]] bool fallbackReads() const;
    // cpu is 1 or 2; other numbers are ignored.
    void noteReading(int cpu, std::int32_t integerPart, ReadingSource source);
    // The same, answered at the given time.
    void noteReading(int cpu, std::int32_t integerPart, ReadingSource source, TimePoint at);
    // A read of a watched CPU's sensor that brought no temperature.
    void noteReadFailed(int cpu, ReadingSource source);

    void streamConnecting();
    void streamConnected();
    // A failed attempt that the source retries, or a read error.
    void streamError(const std::string& error);
    // The listener ended.
    void streamDown(const std::string& error);
    void streamEvent();
    void streamReconnect();

    [[nodiscard]] HealthSnapshot snapshot() const;
    // Every member but "Shutdowns", which the endpoint adds.
    [[nodiscard]] boost::json::object document() const;

    // For tests: forget everything and take times from clock.
    void reset(Clock& clock);

  private:
    struct Reading
    {
        std::int32_t integerPart = 0;
        TimePoint at{};
        ReadingSource source = ReadingSource::event;
    };

    // Called with the lock held: a watched CPU has no reading younger than
    // kReadingAgeLimit.
    [[nodiscard]] bool readingOverdue(TimePoint now) const;

    mutable std::mutex mutex_;
    Clock* clock_;
    ProtectionState state_ = ProtectionState::starting;
    std::optional<std::int32_t> shutdownTemperature_;
    std::optional<std::int32_t> hysteresis_;
    int watchedCpus_ = 1;
    bool fallback_ = false;
    // The error of the last power read while it failed; empty once answered.
    std::string powerError_;
    std::optional<Reading> readings_[kMaxCpus];
    std::uint64_t readingCounts_[kMaxCpus][kReadingSources][kReadingOutcomes] = {};
    StreamState stream_ = StreamState::connecting;
    std::string lastError_;
    std::optional<TimePoint> lastEvent_;
    std::uint64_t reconnects_ = 0;
    std::uint64_t events_ = 0;
};

// The document made from a snapshot.
boost::json::object healthDocument(const HealthSnapshot& s);

// The process-wide record.
ProtectionHealth& protectionHealth();

} // namespace tg
