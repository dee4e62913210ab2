#include "protection/monitor.hpp"

#include "common/integer_part.hpp"
#include "common/log.hpp"
#include "common/log_line.hpp"
#include "common/mutation.hpp"
#include "common/text.hpp"
#include "httpclient/http_client.hpp"
#include "mgmt/measurement.hpp"
#include "mgmt/messages.hpp"
#include "protection/messages.hpp"
#include "protection/subscription.hpp"
#include "status/plugin_status.hpp"
#include "status/protection_health.hpp"
#include "status/reading_history.hpp"

#include <fmt/format.h>

#include <algorithm>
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
    dwells_.clear();
    bool seenOff = false;
    while (!leave())
    {
        if (!waitForPower(leave, seenOff))
        {
            return;
        }
        if (!refreshSettings())
        {
            return;
        }
        const EventLoopEnd end = eventLoop(leave);
        if (end == EventLoopEnd::left)
        {
            return;
        }
        seenOff = end == EventLoopEnd::hostOff;
    }
}

MonitoringLoop::EventLoopEnd MonitoringLoop::eventLoop(const std::function<bool()>& done)
{
    watchdog_.enterEventLoop();
    afterShutdownUntil_.reset();
    EventLoopEnd end = EventLoopEnd::left;
    while (!done())
    {
        if (afterShutdownUntil_)
        {
            if (clock_.now() >= *afterShutdownUntil_)
            {
                end = EventLoopEnd::shutDown;
                break;
            }
        }
        else if (const auto at = nextConfirmation();
                 at && *at <= clock_.now() && !watchdog_.askOverdue())
        {
            // A CPU not asked for its 60 s goes first: next() hands it over
            // at once, and the confirmation follows it.
            confirmDue(); // a shutdown sequence starts the wait after it
            continue;
        }
        // After a due confirmation: a power-off sent to a host that is in
        // fact off does no harm, a late one may.
        if (powerRetestDue())
        {
            if (readHostPower() == HostPower::off)
            {
                end = EventLoopEnd::hostOff;
                break;
            }
            continue;
        }
        auto text = watchdog_.next(nextDeadline());
        if (text)
        {
            handleEvent(*text);
        }
        else if (watchdog_.stopped())
        {
            break;
        }
    }
    watchdog_.leaveEventLoop();
    afterShutdownUntil_.reset();
    if (end != EventLoopEnd::shutDown)
    {
        dwells_.clear(); // the host seen off, like a stop, ends every decision
    }
    return end;
}

MonitoringLoop::HostPower MonitoringLoop::readHostPower()
{
    const auto [on, err] = controller_.isHostPowerUp();
    if (err && TG_MUTATION(failedPowerReadHostOff))
    {
        protectionHealth().powerReadAnswered();
        return HostPower::off;
    }
    if (err)
    {
        // Unknown is not off: protection goes on (a power-off sent to a host
        // that is in fact off does no harm), and the power is read again
        // every poll interval until it is answered.
        protectionHealth().powerReadFailed(err.text());
        powerRetestAt_ = clock_.now() + kPowerPollInterval;
        return HostPower::unknown;
    }
    protectionHealth().powerReadAnswered();
    powerRetestAt_.reset();
    return on ? HostPower::on : HostPower::off;
}

bool MonitoringLoop::waitForPower(const std::function<bool()>& done, bool seenOff)
{
    // Only a host answered off is waited for.
    bool waited = false;
    while (seenOff || readHostPower() == HostPower::off)
    {
        seenOff = false;
        waited = true;
        dwells_.clear(); // the host off ends every decision in progress
        protectionHealth().setState(ProtectionState::hostOff);
        if (done() || wait(kPowerPollInterval))
        {
            return false;
        }
    }
    if (waited)
    {
        // Answered on: no longer "host-off", also while the settings are
        // read and announced.
        protectionHealth().setState(ProtectionState::monitoring);
    }
    return true;
}

bool MonitoringLoop::refreshSettings()
{
    if (!settings_.refreshSettings(*stop_))
    {
        return false;
    }
    if (settings_.lastRefreshHeld())
    {
        dwells_.clear(); // a hold ends every decision in progress
    }
    protectionHealth().setState(ProtectionState::monitoring);
    return true;
}

std::optional<std::int32_t> MonitoringLoop::readCpu(const std::string& path)
{
    const ReadingSource source =
        watchdog_.fallbackReadsFor(path) ? ReadingSource::poll : ReadingSource::event;
    const TimePoint askedAt = clock_.now();
    watchdog_.noteAsked(path);
    const int cpu = watchedCpuOf(path);
    auto reading = controller_.getCPUTemp(path);
    if (reading.err)
    {
        protectionHealth().noteReadFailed(cpu, source);
        return std::nullopt; // getCPUTemp has written its own message
    }
    auto integerPart = measurementIntegerPart(reading.value);
    if (TG_MUTATION(nonsenseTemperature) && !integerPart)
    {
        integerPart = saturatingIntegerPart<std::int32_t>(reading.value);
    }
    if (!integerPart)
    {
        logInfoLine("CPU Temp ", path, reading.value, "is not a temperature, event dropped");
        protectionHealth().noteReadFailed(cpu, source);
        return std::nullopt;
    }
    if (TG_MUTATION(ageFromAsk))
    {
        protectionHealth().noteReading(cpu, *integerPart, source, askedAt);
    }
    else
    {
        protectionHealth().noteReading(cpu, *integerPart, source);
    }
    readingHistory().note(cpu, *integerPart);
    pluginStatus().set(monitoringInProgressStatus(*integerPart));
    return integerPart;
}

bool MonitoringLoop::overLimit(std::int32_t temperature) const
{
    const std::int32_t limit = settings_.state().shutdownTemperature;
    return TG_MUTATION(greaterThanLimit) ? temperature > limit : temperature >= limit;
}

void MonitoringLoop::handleEvent(const std::string& text)
{
    if (text.find(kCpuSensorPrefix) == std::string::npos)
    {
        logInfoLine(kEventNotProcessed, text);
        return;
    }
    logInfoLine(kSensorEventLine, text);
    TimePoint began = clock_.now();
    if (!refreshSettings())
    {
        return;
    }
    // The wait after a power-off ended while the settings were read and
    // announced: the power gate goes next, and this CPU is read after it (its
    // next event, or the read it is owed).
    if (afterShutdownUntil_ && began < *afterShutdownUntil_ && clock_.now() >= *afterShutdownUntil_)
    {
        return;
    }
    // A confirmation that fell due while the settings were read and announced
    // goes ahead of this read: a read that hangs, or one sent again with a
    // fresh token, could hold it for as long as its deadlines. Another CPU's
    // is taken first; when it is this CPU's own, the settings are read again
    // and this read is the confirming one.
    if (const auto at = nextConfirmation(); at && *at <= clock_.now() && !afterShutdownUntil_)
    {
        if (dwells_.front().path == text)
        {
            began = clock_.now();
            if (!refreshSettings())
            {
                return;
            }
        }
        else if (!watchdog_.askOverdue(text))
        {
            confirmDue();
        }
    }
    const auto temperature = readCpu(text);
    const auto dwell = std::find_if(dwells_.begin(), dwells_.end(),
                                    [&text](const Dwell& d) { return d.path == text; });
    if (dwell != dwells_.end() && dwell->confirmAt <= began && !afterShutdownUntil_)
    {
        // Its handling (the settings refresh, then the read) began once the
        // hysteresis had passed: this reading is the confirmation, whatever
        // it brought, as the confirming read's own would be.
        const std::int32_t firstReading = dwell->firstReading;
        dwells_.erase(dwell);
        if (temperature && overLimit(*temperature))
        {
            shutdownSequence(text, firstReading, *temperature);
        }
        return;
    }
    if (!temperature || !overLimit(*temperature))
    {
        return;
    }
    if (dwell != dwells_.end())
    {
        return; // the decision rests on the first reading and its confirmation
    }
    // Over the limit once: confirm with a second reading the hysteresis later.
    const std::int32_t hysteresis = std::max(settings_.state().hysteresis, 0);
    const TimePoint confirmAt = clock_.now() + std::chrono::seconds(hysteresis);
    const auto later =
        std::find_if(dwells_.begin(), dwells_.end(),
                     [confirmAt](const Dwell& d) { return d.confirmAt > confirmAt; });
    dwells_.insert(later, Dwell{text, *temperature, confirmAt});
}

bool MonitoringLoop::confirmDue()
{
    for (;;)
    {
        if (dwells_.empty() || dwells_.front().confirmAt > clock_.now())
        {
            return false;
        }
        const Dwell dwell = dwells_.front();
        dwells_.erase(dwells_.begin());
        if (!refreshSettings())
        {
            return false;
        }
        if (settings_.lastRefreshHeld())
        {
            continue;
        }
        const auto temperature = readCpu(dwell.path);
        if (temperature && overLimit(*temperature))
        {
            shutdownSequence(dwell.path, dwell.firstReading, *temperature);
            return true;
        }
        if (TG_MUTATION(coolConfirmDropsAll) && temperature)
        {
            dwells_.clear();
        }
    }
}

std::optional<TimePoint> MonitoringLoop::nextConfirmation() const
{
    if (dwells_.empty())
    {
        return std::nullopt;
    }
    return dwells_.front().confirmAt;
}

bool MonitoringLoop::powerRetestWaits() const
{
    // A CPU left unread for its 65 s may be hot, a power state read a step
    // later costs nothing: the retest always waits for a CPU read that is due
    // now, and it waits for one that falls due before a read that hangs would
    // reach its deadline (the watchdog wakes the loop for that read, and the
    // retest follows it) at most that long past its own time, so that many
    // CPUs read in turn never keep the power state unknown.
    if (!powerRetestAt_)
    {
        return false;
    }
    if (watchdog_.readDue())
    {
        return true;
    }
    return clock_.now() < *powerRetestAt_ + kExchangeDeadline &&
           watchdog_.readDue(kExchangeDeadline);
}

bool MonitoringLoop::powerRetestDue() const
{
    return powerRetestAt_ && clock_.now() >= *powerRetestAt_ && !afterShutdownUntil_ &&
           !powerRetestWaits();
}

std::optional<TimePoint> MonitoringLoop::nextDeadline() const
{
    if (afterShutdownUntil_)
    {
        return afterShutdownUntil_; // the power gate follows it
    }
    std::optional<TimePoint> next =
        TG_MUTATION(confirmLate) ? std::optional<TimePoint>() : nextConfirmation();
    if (powerRetestAt_)
    {
        // A retest that waits for a CPU read is woken by that read, or by
        // the end of its wait.
        const TimePoint retest =
            powerRetestWaits() ? *powerRetestAt_ + kExchangeDeadline : *powerRetestAt_;
        if (!next || retest < *next)
        {
            next = retest;
        }
    }
    return next;
}

void MonitoringLoop::setShutdownRecorder(ShutdownRecorder recorder)
{
    recorder_ = std::move(recorder);
}

void MonitoringLoop::shutdownSequence(const std::string& sensorPath, std::int32_t firstReading,
                                      std::int32_t confirmingReading)
{
    const SettingsState& state = settings_.state();
    // What the temperatures did up to the decision, before any action.
    std::vector<CpuHistory> flightRecord = readingHistory().recent(kFlightRecorderSpan);
    const std::string text = shutdownInitiatedText(confirmingReading, state.shutdownTemperature);
    logInfo(text);
    pluginStatus().set(text);
    const Result<int> comment = controller_.addTQLogComment(kShutdownComment);
    // Whatever becomes of the actions, no other decision until 30 s after.
    dwells_.clear();
    if (TG_MUTATION(commentHoldsForceOff) && comment.err)
    {
        afterShutdownUntil_ = clock_.now() + kAfterShutdownWait;
        return;
    }
    const Result<int> reset = controller_.shutdownHost();
    if (recorder_)
    {
        const int cpu = watchedCpuOf(sensorPath);
        recorder_(ShutdownRecord{cpu > 0 ? "CPU" + std::to_string(cpu) : sensorPath, firstReading,
                                 confirmingReading, state.shutdownTemperature, state.hysteresis,
                                 replyText(comment), replyText(reset), utcTimestampNow(),
                                 std::move(flightRecord)});
    }
    afterShutdownUntil_ = clock_.now() + kAfterShutdownWait;
}

} // namespace tg
