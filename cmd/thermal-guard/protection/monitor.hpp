#pragma once
// The monitoring loop and its shutdown decision: waits for host power (30 s
// polls), refreshes the protection settings, takes sensor paths from the
// event queue through the reading watchdog (which queues the watched CPUs
// itself while the stream is silent), and forces the host off when a CPU
// reading is at or above the shutdown temperature twice, the hysteresis
// apart. After a forced power-off it waits 30 s and returns to the power gate.
//
// What it does is kept in the process-wide health record (state, readings
// and where they came from), and each forced power-off is handed to the
// shutdown recorder after the reset request has returned.
//
// run() returns once its stop is given: every wait of the loop (power polls,
// the settings hold, the dwell, the wait after a power-off) ends on it, and
// the loop looks at it before each step. A wait for the next text ends
// through the reading watchdog's stop(), which whoever gives the stop calls.
// runUntil() lets a test step the same loop.

#include "common/clock.hpp"
#include "protection/controller.hpp"
#include "protection/messages.hpp"
#include "protection/reading_watchdog.hpp"
#include "protection/settings.hpp"
#include "status/shutdown_record.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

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
    // One text from the queue; true when it ended in a shutdown sequence.
    bool handleEvent(const std::string& text);
    // Where the records of forced power-offs go (none by default).
    void setShutdownRecorder(ShutdownRecorder recorder);

  private:
    // Waits d, or less when the stop is given; true when it was.
    bool wait(Duration d);
    // False when done() asked to leave while the host was off.
    bool waitForPower(const std::function<bool()>& done);
    // Takes and handles texts; true after a shutdown sequence, false when
    // done() asked to leave.
    bool eventLoop(const std::function<bool()>& done);
    void shutdownSequence(const std::string& sensorPath, std::int32_t firstReading,
                          std::int32_t confirmingReading);

    Controller& controller_;
    ProtectionSettings& settings_;
    ReadingWatchdog& watchdog_;
    Clock& clock_;
    ShutdownRecorder recorder_;
    Signal noStop_; // never given
    Signal* stop_ = &noStop_;
};

} // namespace tg
