#include "protection/monitor.hpp"

#include "common/integer_part.hpp"
#include "common/log.hpp"
#include "common/mutation.hpp"
#include "common/text.hpp"
#include "mgmt/measurement.hpp"
#include "mgmt/messages.hpp"
#include "protection/messages.hpp"
#include "protection/subscription.hpp"
#include "status/plugin_status.hpp"
#include "status/protection_health.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>

namespace tg
{

std::string utcTimestampNow()
{
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

namespace
{

// The watched CPU a sensor path names (1 or 2), or 0.
int watchedCpuOf(const std::string& path)
{
    for (long long cpu = 1; cpu <= kMaxWatchedCpus; ++cpu)
    {
        if (path == cpuSensorPath(cpu))
        {
            return static_cast<int>(cpu);
        }
    }
    return 0;
}

std::string replyText(const Result<int>& reply)
{
    return reply.err ? reply.err.text() : std::to_string(reply.value);
}

} // namespace

MonitoringLoop::MonitoringLoop(Controller& controller, ProtectionSettings& settings,
                               ReadingWatchdog& watchdog, Clock& clock) :
    controller_(controller),
    settings_(settings), watchdog_(watchdog), clock_(clock)
{
}

void MonitoringLoop::run(Signal& stop)
{
    stop_ = &stop;
    runUntil([] { return false; });
    stop_ = &noStop_;
}

bool MonitoringLoop::wait(Duration d)
{
    return clock_.waitFor(*stop_, d);
}

void MonitoringLoop::runUntil(const std::function<bool()>& done)
{
    const std::function<bool()> leave = [this, &done] { return stop_->given() || done(); };
    while (!leave())
    {
        if (!waitForPower(leave))
        {
            return;
        }
        if (!settings_.refreshSettings(*stop_))
        {
            return;
        }
        protectionHealth().setState(ProtectionState::monitoring);
        if (!eventLoop(leave))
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
        auto text = watchdog_.next();
        if (!text)
        {
            break; // the watchdog was stopped
        }
        shutDown = handleEvent(*text);
    }
    watchdog_.leaveEventLoop();
    return shutDown;
}

bool MonitoringLoop::waitForPower(const std::function<bool()>& done)
{
    while (!controller_.isHostPowerUp())
    {
        protectionHealth().setState(ProtectionState::hostOff);
        if (done() || wait(kPowerPollInterval))
        {
            return false;
        }
    }
    return true;
}

bool MonitoringLoop::handleEvent(const std::string& text)
{
    if (text.find(kCpuSensorPrefix) == std::string::npos)
    {
        logInfo(lineStyle(kEventNotProcessed, text));
        return false;
    }
    logInfo(lineStyle(kSensorEventLine, text));
    const ReadingSource source =
        watchdog_.fallbackReadsFor(text) ? ReadingSource::poll : ReadingSource::event;
    if (!settings_.refreshSettings(*stop_))
    {
        return false;
    }
    protectionHealth().setState(ProtectionState::monitoring);

    bool firstReading = true;
    std::int32_t first = 0;
    for (;;)
    {
        auto reading = controller_.getCPUTemp(text);
        if (reading.err)
        {
            // getCPUTemp has written its own message; the event is dropped.
            return false;
        }
        auto integerPart = measurementIntegerPart(reading.value);
        if (TG_MUTATION(nonsenseTemperature) && !integerPart)
        {
            integerPart = saturatingIntegerPart<std::int32_t>(reading.value);
        }
        if (!integerPart)
        {
            logInfo(
                lineStyle("CPU Temp ", text, reading.value, "is not a temperature, event dropped"));
            return false;
        }
        const std::int32_t temperature = *integerPart;
        protectionHealth().noteReading(watchedCpuOf(text), temperature, source);
        pluginStatus().set(monitoringInProgressStatus(temperature));

        const SettingsState& state = settings_.state();
        if (TG_MUTATION(greaterThanLimit) ? temperature <= state.shutdownTemperature
                                          : temperature < state.shutdownTemperature)
        {
            return false;
        }
        if (!firstReading)
        {
            shutdownSequence(text, first, temperature);
            return true;
        }
        first = temperature;
        // Over the limit once: dwell, then confirm with a second reading.
        if (state.hysteresis > 0 && wait(std::chrono::seconds(state.hysteresis)))
        {
            return false;
        }
        firstReading = false;
    }
}

void MonitoringLoop::setShutdownRecorder(ShutdownRecorder recorder)
{
    recorder_ = std::move(recorder);
}

void MonitoringLoop::shutdownSequence(const std::string& sensorPath, std::int32_t firstReading,
                                      std::int32_t confirmingReading)
{
    const SettingsState& state = settings_.state();
    const std::string text = shutdownInitiatedText(confirmingReading, state.shutdownTemperature);
    logInfo(text);
    pluginStatus().set(text);
    const Result<int> comment = controller_.addTQLogComment(kShutdownComment);
    if (TG_MUTATION(commentHoldsForceOff) && comment.err)
    {
        wait(kAfterShutdownWait);
        return;
    }
    const Result<int> reset = controller_.shutdownHost();
    if (recorder_)
    {
        const int cpu = watchedCpuOf(sensorPath);
        recorder_(ShutdownRecord{cpu > 0 ? "CPU" + std::to_string(cpu) : sensorPath, firstReading,
                                 confirmingReading, state.shutdownTemperature, state.hysteresis,
                                 replyText(comment), replyText(reset), utcTimestampNow()});
    }
    wait(kAfterShutdownWait);
}

} // namespace tg
