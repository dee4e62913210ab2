#pragma once
// Virtual time with a timeline, for driving the monitoring loop, the reading
// watchdog and the settings refresh together on one thread: a wait advances
// the clock to its end, running on the way every action scheduled before
// then (a listener writing a sensor path, a controller changing its mind),
// and ends early when an action gives the signal it waits on.
//
// TimedController is a controller on that clock: every call is recorded with
// the virtual time it started, and any call can be made to hang for a while
// and then fail, as an exchange does when it runs out its deadline.

#include "protection/controller.hpp"
#include "protection/event_queue.hpp"
#include "protection/messages.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tg::testing
{

inline long long wholeSeconds(Duration d)
{
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

class TimelineClock final : public Clock
{
  public:
    TimePoint now() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return now_;
    }

    void sleepFor(Duration d) override
    {
        advance(d, nullptr);
    }

    bool waitFor(Signal& s, Duration d) override
    {
        return advance(d, &s);
    }

    // Runs action when the virtual time reaches at (on the waiting thread).
    void at(Duration at, std::function<void()> action)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        actions_.emplace(TimePoint{} + at, std::move(action));
    }

    Duration elapsed() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return now_ - TimePoint{};
    }

  private:
    bool advance(Duration d, Signal* s)
    {
        if (s != nullptr && s->given())
        {
            return true;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        const TimePoint end = now_ + std::max(d, Duration::zero());
        for (;;)
        {
            auto next = actions_.begin();
            if (next == actions_.end() || next->first > end)
            {
                now_ = end;
                return s != nullptr && s->given();
            }
            now_ = std::max(now_, next->first);
            auto action = std::move(next->second);
            actions_.erase(next);
            lock.unlock();
            action();
            if (s != nullptr && s->given())
            {
                return true;
            }
            lock.lock();
        }
    }

    mutable std::mutex mutex_;
    TimePoint now_{};
    std::multimap<TimePoint, std::function<void()>> actions_;
};

// The listener as the loop's thread sees it: texts written through writer,
// held back (as a listener waiting on a full queue is) while the queue has
// no room.
class TimelineListener
{
  public:
    TimelineListener(EventWriter& writer, const EventQueue& queue) : writer_(writer), queue_(queue)
    {
    }

    void send(std::string text)
    {
        pending_.push_back(std::move(text));
        flush();
    }

    void flush()
    {
        while (!pending_.empty() && queue_.size() < kEventQueueCapacity)
        {
            std::string text = std::move(pending_.front());
            pending_.pop_front();
            writer_.push(std::move(text));
        }
    }

    // Sends text at first, then every period until before until.
    void every(TimelineClock& clock, const std::string& text, Duration first, Duration period,
               Duration until)
    {
        for (Duration t = first; t < until; t += period)
        {
            clock.at(t, [this, text] { send(text); });
        }
    }

  private:
    EventWriter& writer_;
    const EventQueue& queue_;
    std::deque<std::string> pending_;
};

struct TimedCall
{
    // "power", "temp CPU2", "comment" (the shutdown comment), "announce",
    // "shutdown", "liquid"
    std::string what;
    Duration at; // when it started
    bool failed = false;
};

class TimedController final : public Controller
{
  public:
    // An answer to one call: after hang of virtual time, value or a failure.
    struct Step
    {
        std::optional<double> value; // nullopt: the call fails
        Duration hang{};
    };

    explicit TimedController(TimelineClock& clock) : clock_(clock) {}

    // Runs before every call (a listener that had to wait can write then).
    void beforeEachCall(std::function<void()> hook)
    {
        before_ = std::move(hook);
    }

    // Readings of CPU n: the script first, then value for ever.
    void script(int cpu, std::vector<Step> steps, double value)
    {
        scripts_[cpu].assign(steps.begin(), steps.end());
        defaults_[cpu] = value;
    }
    void setComment(Step s)
    {
        comment_ = s;
    }
    void setShutdown(Step s)
    {
        shutdown_ = s;
    }
    // The settings announcements answer as set.
    void setAnnouncement(Step s)
    {
        announcement_ = s;
    }
    // nullopt: every power read fails, after hang.
    void setPower(std::optional<bool> on, Duration hang = {})
    {
        power_ = on;
        powerHang_ = hang;
    }

    Result<bool> isHostPowerUp() override
    {
        record("power", !power_);
        if (powerHang_ > Duration::zero())
        {
            clock_.sleepFor(powerHang_);
        }
        if (!power_)
        {
            return {false, makeError("power read failed")};
        }
        return {*power_, Error()};
    }

    Result<double> getCPUTemp(std::string_view sensorPath) override
    {
        const int cpu = sensorPath.find("CPU2Temp") != std::string_view::npos ? 2 : 1;
        Step step{defaults_[cpu], {}};
        if (!scripts_[cpu].empty())
        {
            step = scripts_[cpu].front();
            scripts_[cpu].pop_front();
        }
        return answer("temp CPU" + std::to_string(cpu), step);
    }

    // The shutdown comment and the other comments (the settings
    // announcements) answer as set.
    Result<int> addTQLogComment(std::string_view comment) override
    {
        if (comment != kShutdownComment)
        {
            const auto r = answer("announce", announcement_);
            return {r.err ? 0 : 204, r.err};
        }
        const auto r = answer("comment", comment_);
        return {r.err ? 0 : 204, r.err};
    }

    Result<int> shutdownHost() override
    {
        const auto r = answer("shutdown", shutdown_);
        return {r.err ? 0 : 204, r.err};
    }

    bool isLiquidCoolingSet() override
    {
        record("liquid", false);
        return true;
    }

    const std::vector<TimedCall>& calls() const
    {
        return calls_;
    }

    // The start times of the calls named what.
    std::vector<Duration> times(const std::string& what) const
    {
        std::vector<Duration> out;
        for (const auto& c : calls_)
        {
            if (c.what == what)
            {
                out.push_back(c.at);
            }
        }
        return out;
    }

  private:
    void record(std::string what, bool failed)
    {
        if (before_)
        {
            before_();
        }
        calls_.push_back(TimedCall{std::move(what), clock_.elapsed(), failed});
    }

    Result<double> answer(std::string what, const Step& step)
    {
        record(std::move(what), !step.value);
        if (step.hang > Duration::zero())
        {
            clock_.sleepFor(step.hang);
        }
        if (!step.value)
        {
            return {0, makeError("timed out")};
        }
        return {*step.value, Error()};
    }

    TimelineClock& clock_;
    std::function<void()> before_;
    std::map<int, std::deque<Step>> scripts_;
    std::map<int, double> defaults_;
    Step comment_{204, {}};
    Step announcement_{204, {}};
    Step shutdown_{204, {}};
    std::optional<bool> power_ = true;
    Duration powerHang_{};
    std::vector<TimedCall> calls_;
};

} // namespace tg::testing
