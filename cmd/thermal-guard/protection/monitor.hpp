#pragma once
// The monitoring loop and its shutdown decision: waits for host power (30 s
// polls) while the controller answers that the host is not on, refreshes the protection settings,
// takes sensor paths from the event queue through the reading watchdog (which hands over the
// watched CPUs itself while the stream is silent), and forces the host off when a CPU reading is at
// or above the shutdown temperature twice, the hysteresis apart.
//
// A first reading at or over the limit does not stop the loop: it schedules
// that CPU's confirming read for the hysteresis later, and the loop goes on
// taking texts (and reading every CPU) until it is due, so one CPU's dwell
// never holds back another CPU's reads or that CPU's dwell. Readings of a CPU
// between its first and confirming read do not change the decision; a read
// for an event whose handling began once the hysteresis had passed is the
// confirming read (the settings refresh before it may take that long). A hold
// of monitoring (the settings refresh) or the host seen off drops every
// dwell in progress, and so does a forced power-off. For 30 s after it the
// loop keeps reading, and a reading over the limit starts a dwell, but no
// confirming read comes before the loop has been back to the power gate
// (which, with the host still on, keeps those dwells).
//
// A power read that fails leaves the power state unknown, never "off": the
// loop monitors as with the host on (readings, dwells and shutdown
// sequences go on) and reads the power again every 30 s from inside its
// event loop until it is answered; "on" goes on as before, anything else
// answered ends every dwell and returns to the power gate. The health record
// shows the unknown power state ("degraded", with the read's error).
//
// What it does is kept in the process-wide health record (state, readings
// and where they came from), and each forced power-off is handed to the
// shutdown recorder after the reset request has returned.
//
// run() returns once its stop is given: every wait of the loop (power polls,
// the settings hold) ends on it, and the loop looks at it before each step.
// A wait for the next text (a dwell and the wait after a power-off are such
// waits) ends through the reading watchdog's stop(), which whoever gives the
// stop calls. runUntil() lets a test step the same loop, and handleEvent()
// and confirmDue() one text and one confirming read.

#include "common/clock.hpp"
#include "protection/controller.hpp"
#include "protection/messages.hpp"
#include "protection/reading_watchdog.hpp"
#include "protection/settings.hpp"
#include "status/shutdown_record.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tg
{

inline constexpr Duration kPowerPollInterval = std::chrono::seconds(30);
inline constexpr Duration kAfterShutdownWait = std::chrono::seconds(30);

// Keeps the record of a forced power-off; its failures are its own concern
// and never delay the loop beyond the write itself.
using ShutdownRecorder = std::function<void(const ShutdownRecord&)>;

// "2026-12-15T03:13:22Z": the current UTC time, whole seconds.
std::string utcTimestampNow();

class MonitoringLoop
{
  public:
    // Everything must outlive the loop.
    MonitoringLoop(Controller& controller, ProtectionSettings& settings, ReadingWatchdog& watchdog,
                   Clock& clock);

    // Until stop is given.
    void run(Signal& stop);
    // The same loop, left when done() is true; done is asked at each power
    // poll and before each text is taken from the queue.
    void runUntil(const std::function<bool()>& done);
    // One text from the queue: reads the CPU it names, and a first reading at
    // or over the limit schedules its confirming read.
    void handleEvent(const std::string& text);
    // The confirming reads that are due, earliest first; true when one ended
    // in a shutdown sequence.
    bool confirmDue();
    // When the next confirming read is due; nothing when none is scheduled.
    [[nodiscard]] std::optional<TimePoint> nextConfirmation() const;
    // No dwell in progress and not within the 30 s after a forced power-off.
    [[nodiscard]] bool idle() const
    {
        return dwells_.empty() && !afterShutdownUntil_;
    }
    // The end of the 30 s after a forced power-off while within them.
    [[nodiscard]] std::optional<TimePoint> afterShutdownUntil() const
    {
        return afterShutdownUntil_;
    }
    // Where the records of forced power-offs go (none by default).
    void setShutdownRecorder(ShutdownRecorder recorder);

  private:
    // A first reading at or over the limit, waiting for its confirming read.
    struct Dwell
    {
        std::string path;
        std::int32_t firstReading = 0;
        TimePoint confirmAt;
    };

    // Waits d, or less when the stop is given; true when it was.
    bool wait(Duration d);
    // Refreshes the settings (holding while monitoring is held off, which
    // ends every dwell); false when the stop was given.
    bool refreshSettings();
    // One read of a watched CPU, its integer part noted in the health record;
    // nothing when the read failed or gave no temperature (both logged).
    std::optional<std::int32_t> readCpu(const std::string& path);
    [[nodiscard]] bool overLimit(std::int32_t temperature) const;
    // The next deadline of the event loop: a confirming read, the next power
    // read while the power state is unknown, or the end of the wait after a
    // power-off.
    [[nodiscard]] std::optional<TimePoint> nextDeadline() const;
    [[nodiscard]] bool powerRetestWaits() const;
    [[nodiscard]] bool powerRetestDue() const;
    enum class HostPower
    {
        on,
        off,     // answered, and not "On"
        unknown, // the read failed
    };
    enum class EventLoopEnd
    {
        shutDown, // the wait after a forced power-off is over
        hostOff,  // a power read answered that the host is not on
        left,     // done() or the watchdog's stop
    };

    // Reads the power state and notes it in the health record; while it is
    // unknown, when to read it again.
    HostPower readHostPower();
    // Returns once the host is on or its power state unknown; false when
    // done() asked to leave while it was off. With seenOff the host was
    // just answered off, and the first read waits a poll interval.
    bool waitForPower(const std::function<bool()>& done, bool seenOff);
    // Takes and handles texts until a shutdown sequence's wait is over, the
    // host is answered off, or done() asks to leave.
    EventLoopEnd eventLoop(const std::function<bool()>& done);
    void shutdownSequence(const std::string& sensorPath, std::int32_t firstReading,
                          std::int32_t confirmingReading);

    Controller& controller_;
    ProtectionSettings& settings_;
    ReadingWatchdog& watchdog_;
    Clock& clock_;
    ShutdownRecorder recorder_;
    Signal noStop_; // never given
    Signal* stop_ = &noStop_;
    std::vector<Dwell> dwells_; // at most one per CPU path, earliest confirmation first
    std::optional<TimePoint> afterShutdownUntil_;
    // While the power state is unknown: when it is read again.
    std::optional<TimePoint> powerRetestAt_;
};

} // namespace tg
