// runProtection returns soon after its stop is given, whatever the loop and
// the listener are waiting for. The clock here ends a wait only through the
// signal it waits on, never by time, so a wait that a stop cannot end (or a
// sleep) shows as a test that does not return, or as a failure.

#include "protection/protection.hpp"
#include "scripted_controller.hpp"
#include "sensor_paths.hpp"
#include "status/protection_health.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_http_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tg
{
namespace
{

using testing::LogCapture;
using testing::ScriptedController;
using testing::ScriptedHttpClient;
using testing::ScriptedReply;
using testing::SettingsMap;
using namespace std::chrono_literals;

class GateClock final : public Clock
{
  public:
    TimePoint now() override
    {
        return TimePoint{} + 1h;
    }

    void sleepFor(Duration d) override
    {
        ADD_FAILURE() << "a sleep that no stop can end: " << d.count() << " ns";
    }

    bool waitFor(Signal& s, Duration d) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            waiting_.push_back(d);
        }
        cv_.notify_all();
        s.wait();
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_.erase(std::find(waiting_.begin(), waiting_.end(), d));
        return true;
    }

    // Waits (real time, a few seconds at most) until a wait of d is under way.
    bool reaches(Duration d)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(
            lock, 5s,
            [&] { return std::find(waiting_.begin(), waiting_.end(), d) != waiting_.end(); });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Duration> waiting_;
};

// A stream body that gives what is fed to it and otherwise blocks until it
// is closed.
class FedBody final : public BodyReader
{
  public:
    void feed(const std::string& data)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            data_ += data;
        }
        cv_.notify_all();
    }

    Result<std::size_t> read(char* out, std::size_t size) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return closed_ || !data_.empty(); });
        if (closed_)
        {
            return {0, makeError("body closed")};
        }
        const std::size_t n = std::min(size, data_.size());
        data_.copy(out, n);
        data_.erase(0, n);
        return {n, Error()};
    }

    Error close() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        cv_.notify_all();
        return {};
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string data_;
    bool closed_ = false;
};

std::string eventFor(const std::string& path)
{
    return R"(data: {"Events":[{"OriginOfCondition":{"@odata.id":")" + path + "\"}}]}\n\n";
}

TEST(ProtectionStop, RunProtectionReturnsSoonAfterTheStopFromEveryState)
{
    struct Case
    {
        const char* name;
        std::function<void(ScriptedController&, SettingsMap&)> world;
        int events;               // fed to the stream once it is open
        Duration reached;         // the wait that shows the state
        std::string reachedAfter; // a call that must have been made first
    };
    const Case cases[] = {
        {"waiting for power", [](ScriptedController& c, SettingsMap&) { c.setPowerDefault(false); },
         0, 30s, "power"},
        {"held by ShutdownOpt",
         [](ScriptedController&, SettingsMap& s) { s.set("ShutdownOpt", "No"); }, 0, 30s, "power"},
        {"waiting for an event", [](ScriptedController&, SettingsMap&) {}, 0, 60s, "power"},
        {"dwelling",
         [](ScriptedController& c, SettingsMap& s)
         {
             s.set("Hysteresis", "7");
             c.addReading(kCpu1, 95);
         },
         1, 7s, "temp"},
        {"waiting after a power-off",
         [](ScriptedController& c, SettingsMap& s)
         {
             s.set("Hysteresis", "0");
             c.addReading(kCpu1, 95);
             c.addReading(kCpu1, 95);
         },
         1, 30s, "shutdown"},
        // The listener waits on its sixth write behind a full queue.
        {"host off, the listener behind a full queue",
         [](ScriptedController& c, SettingsMap&) { c.setPowerDefault(false); }, 6, 30s, "power"},
    };
    LogCapture log(LogCapture::Sinks::stderrOnly);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        GateClock clock;
        ScriptedController controller;
        SettingsMap store;
        c.world(controller, store);
        auto body = std::make_shared<FedBody>();
        ScriptedHttpClient client;
        client.push(ScriptedReply{200, "", Error(), "OK", body});
        ProtectionSettings settings(controller, store.lookup(), clock, "Intel", 97.0);
        Signal stop;
        std::promise<void> returned;
        auto done = returned.get_future();
        std::thread protection(
            [&]
            {
                runProtection(
                    client, [](bool) { return std::string("t"); }, controller, settings, 1, clock,
                    {}, stop);
                returned.set_value();
            });
        for (int i = 0; i < c.events; ++i)
        {
            body->feed(eventFor(kCpu1));
        }
        EXPECT_TRUE(clock.reaches(c.reached));
        EXPECT_GE(controller.count(c.reachedAfter), 1U);
        if (c.events > 4)
        {
            // Time for the listener to reach its blocked write.
            std::this_thread::sleep_for(50ms);
        }
        const auto before = std::chrono::steady_clock::now();
        stop.give();
        EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
        EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
        protection.join();
    }
    protectionHealth().reset(realClock());
}

} // namespace
} // namespace tg
