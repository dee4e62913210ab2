/*
 * Decides when to force the host off. Control cycles between two stages: waiting for host power,
 * then handling queued texts until one of them ends in a shutdown. Settings are refreshed on
 * entering the second stage and again for each CPU event, so a changed limit applies from the next
 * event on.
 */
#include "monitor.hpp"

#include "common/log.hpp"
#include "common/plugin_status.hpp"
#include "common/text.hpp"
#include "subscription.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace tg
{

std::int64_t readingIntegerPart(double reading)
{
    using Limits = std::numeric_limits<std::int64_t>;
    if (std::isnan(reading))
    {
        return 0;
    }
    // Casting a NaN or an out-of-range double to an integer is undefined, hence the checks around
    // this step. 84.9 gives 84 and -3.7 gives -3.
    const double t = std::trunc(reading);
    // 2^63 is exactly representable; anything at or above it saturates.
    if (t >= 9223372036854775808.0)
    {
        return Limits::max();
    }
    if (t < -9223372036854775808.0)
    {
        return Limits::min();
    }
    return static_cast<std::int64_t>(t);
}

MonitoringLoop::MonitoringLoop(Controller& controller, ProtectionSettings& settings,
                               ReadingWatchdog& watchdog, Clock& clock) :
    controller_(controller),
    settings_(settings), watchdog_(watchdog), clock_(clock)
{
}

void MonitoringLoop::run()
{
    runUntil([] { return false; });
    // runUntil never returns with a predicate that is never true.
    std::abort();
}

void MonitoringLoop::runUntil(const std::function<bool()>& done)
{
    while (!done())
    {
        if (!waitForPower(done))
        {
            return;
        }
        settings_.refreshSettings();
        // True means a shutdown was carried out, so the outer loop goes back to waiting for power.
        if (!eventLoop(done))
        {
            return;
        }
    }
}

bool MonitoringLoop::eventLoop(const std::function<bool()>& done)
{
    watchdog_.enterEventLoop();
    bool shutDown = false;
    while (!shutDown && !done())
    {
        shutDown = handleEvent(watchdog_.next());
    }
    watchdog_.leaveEventLoop();
    return shutDown;
}

bool MonitoringLoop::waitForPower(const std::function<bool()>& done)
{
    // Power is asked before done(), so a host that is already on passes without a sleep.
    while (!controller_.isHostPowerUp())
    {
        if (done())
        {
            return false;
        }
        clock_.sleepFor(kPowerPollInterval);
    }
    return true;
}

bool MonitoringLoop::handleEvent(const std::string& text)
{
    if (text.find(kCpuSensorPrefix) == std::string::npos)
    {
        logInfo(lineStyle(" Event not processed ", text));
        return false;
    }
    logInfo(lineStyle("SSE event, oc ", text));
    settings_.refreshSettings();

    bool firstReading = true;
    for (;;)
    {
        auto reading = controller_.getCPUTemp(text);
        if (reading.err)
        {
            // getCPUTemp has written its own message; the event is dropped.
            return false;
        }
        const std::int64_t temperature = readingIntegerPart(reading.value);
        pluginStatus().set(fmt::format(
            "CPU temperature monitoring in progess, current CPU temperature {} ", temperature));

        const SettingsState& state = settings_.state();
        // Whole degrees are compared and equality counts as over: with a limit of 90, 89.9 becomes
        // 89 and passes, 90.2 becomes 90 and does not. A second reading below the limit cancels
        // the shutdown.
        if (temperature < state.shutdownTemperature)
        {
            return false;
        }
        if (!firstReading)
        {
            shutdownSequence(temperature);
            return true;
        }
        // Over the limit once: dwell, then confirm with a second reading.
        if (state.hysteresis > 0)
        {
            clock_.sleepFor(std::chrono::seconds(state.hysteresis));
        }
        firstReading = false;
    }
}

// The comment is posted before the power-off, and neither result is examined, so a failed comment
// does not hold back the shutdown. If the host still reports On after the wait, monitoring resumes
// at once.
void MonitoringLoop::shutdownSequence(std::int64_t reading)
{
    const std::string text =
        fmt::format("CPU temperature {} over the ShutdownTemperature threshold {}, shutdown "
                    "initiated...",
                    reading, settings_.state().shutdownTemperature);
    logInfo(text);
    pluginStatus().set(text);
    controller_.addTQLogComment(kShutdownComment);
    controller_.shutdownHost();
    clock_.sleepFor(kAfterShutdownWait);
}

} // namespace tg
