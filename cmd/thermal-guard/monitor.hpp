#pragma once
// The monitoring loop and its shutdown decision: waits for host power (30 s
// polls), refreshes the protection settings, takes sensor paths from the
// event queue through the reading watchdog (which queues the watched CPUs
// itself while the stream is silent), and forces the host off when a CPU
// reading is at or above the shutdown temperature twice, the hysteresis
// apart. After a forced power-off it waits 30 s and returns to the power gate.
//
// run() never returns; runUntil() lets a test step the same loop.

#include "common/clock.hpp"
#include "controller.hpp"
#include "reading_watchdog.hpp"
#include "settings.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace tg
{

inline constexpr Duration kPowerPollInterval = std::chrono::seconds(30);
inline constexpr Duration kAfterShutdownWait = std::chrono::seconds(30);
inline constexpr const char* kShutdownComment =
    "CPU temperature above DLC cooling limit. System shutdown initiated.";

// Integer part of a reading (truncation toward zero), saturated to 64 bits;
// a NaN counts as 0.
std::int64_t readingIntegerPart(double reading);

class MonitoringLoop
{
  public:
    // Everything must outlive the loop.
    MonitoringLoop(Controller& controller, ProtectionSettings& settings, ReadingWatchdog& watchdog,
                   Clock& clock);

    // For ever.
    [[noreturn]] void run();
    // The same loop, left when done() is true; done is asked at each power
    // poll and before each text is taken from the queue.
    void runUntil(const std::function<bool()>& done);
    // One text from the queue; true when it ended in a shutdown sequence.
    bool handleEvent(const std::string& text);

  private:
    // False when done() asked to leave while the host was off.
    bool waitForPower(const std::function<bool()>& done);
    // Takes and handles texts; true after a shutdown sequence, false when
    // done() asked to leave.
    bool eventLoop(const std::function<bool()>& done);
    void shutdownSequence(std::int64_t reading);

    Controller& controller_;
    ProtectionSettings& settings_;
    ReadingWatchdog& watchdog_;
    Clock& clock_;
};

} // namespace tg
