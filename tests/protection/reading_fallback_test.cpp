// The protection wired as the service wires it (event queue, reading
// watchdog, supervised listener, monitoring loop over the real management
// client) against the fake controller over real TLS, with the event stream
// failing in each way it can: the temperatures are still read, every 30 s
// after 60 s of silence, and a hot CPU is forced off.
//
// The loop runs on virtual time. The stream side (listener retries, restart
// back-offs) keeps a virtual clock of its own, throttled to real time, so
// that its waits do not move the loop's clock and the loop's schedule can be
// checked to the second.

#include "fakebmc/fake_controller.hpp"
#include "mgmt/redfish_ops.hpp"
#include "protection/controller.hpp"
#include "protection/event_queue.hpp"
#include "protection/listener.hpp"
#include "protection/monitor.hpp"
#include "protection/reading_watchdog.hpp"
#include "protection/settings.hpp"
#include "protection/subscription.hpp"
#include "protection/supervisor.hpp"
#include "sensor_paths.hpp"
#include "status/plugin_status.hpp"
#include "support/case_name.hpp"
#include "support/controller_fixture.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

namespace tg
{
namespace
{

using namespace std::chrono_literals;
using fakebmc::Reply;
using testing::FakeClock;
using testing::LogCapture;

long long seconds(Duration d)
{
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// A Unix socket bound at a path but never listening: a connection to it is
// refused.
class RefusingSocket
{
  public:
    explicit RefusingSocket(std::string path) : path_(std::move(path))
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
        bound_ =
            fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    ~RefusingSocket()
    {
        if (fd_ >= 0)
        {
            ::close(fd_);
        }
        ::unlink(path_.c_str());
    }
    RefusingSocket(const RefusingSocket&) = delete;
    RefusingSocket& operator=(const RefusingSocket&) = delete;
    RefusingSocket(RefusingSocket&&) = delete;
    RefusingSocket& operator=(RefusingSocket&&) = delete;

    [[nodiscard]] bool bound() const
    {
        return bound_;
    }

  private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

enum class StreamFault
{
    status503,         // every stream request answered 503
    connectionRefused, // nothing accepts on the stream's socket
    silent,            // the stream opens and says nothing
    listenerEnds,      // 404: the listener ends, the supervisor restarts it
};

class ReadingFallbackTest : public testing::ControllerFixture
{
  protected:
    ReadingFallbackTest() : ControllerFixture("tg-fallback") {}

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ControllerFixture::SetUp());
        bmc->setDefaultReply(
            kLiquidPath,
            Reply::json(R"({"Attributes":{"ThermalConfig.1.LiquidCoolSetting":"Enabled"}})"));
        bmc->setDefaultReply(kTqCommentPath, Reply::plain(204));
        bmc->setHandler([this](const fakebmc::RecordedRequest& r) { return answer(r); });
        streamClock.onWait([](Duration) { std::this_thread::sleep_for(2ms); });
        // A loop that is never given a text would wait on for ever: past the
        // limit it is handed one and run() ends.
        clock.onWait(
            [this](Duration at)
            {
                if (onLoopWait)
                {
                    onLoopWait(at);
                }
                if (at > kGiveUpAfter && queue != nullptr)
                {
                    queue->tryPush("give up");
                }
            });
        pluginStatus().set("before");
    }

    // Sets the stream up to fail as told; the client the listener uses.
    HttpClient* prepareStream(StreamFault fault)
    {
        switch (fault)
        {
            case StreamFault::status503:
                bmc->setDefaultReply(uri, Reply::plain(503));
                return client.get();
            case StreamFault::connectionRefused:
            {
                refusing_ = std::make_unique<RefusingSocket>(dir.file("refusing.sock"));
                EXPECT_TRUE(refusing_->bound());
                auto [c, err] =
                    HttpsUnixClient::create(dir.file("refusing.sock"), dir.file("ca.pem"));
                EXPECT_FALSE(err) << err.text();
                streamClient_ = std::move(c);
                return streamClient_.get();
            }
            case StreamFault::silent:
                stream = std::make_shared<fakebmc::Stream>();
                bmc->queueReply(uri, Reply::eventStream(stream));
                return client.get();
            case StreamFault::listenerEnds:
                bmc->setDefaultReply(uri, Reply::plain(404));
                return client.get();
        }
        return client.get();
    }

    // Runs the protection until done() holds; Intel, base 97 (limit 92),
    // hysteresis 1 s.
    void run(HttpClient& streamClient, const std::function<bool()>& done)
    {
        EventQueue q;
        queue = &q;
        // The listener's writes wait on its own clock: a wait on a full queue
        // must not run the loop's virtual time on.
        ReadingWatchdog watchdog(q, watchedCpuPaths(cpuCount), clock, streamClock);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            watchdog_ = &watchdog;
        }
        RedfishController controller(*client, token_);
        ProtectionSettings settings(
            controller,
            [this](std::string_view, std::string_view key) -> std::string
            {
                if (key == "Hysteresis")
                {
                    return "1";
                }
                if (key == "ShutdownOpt" && clock.elapsed() < holdUntil)
                {
                    return "No";
                }
                return "";
            },
            clock, "Intel", 97.0);
        ListenerSupervisor supervisor(
            [this, &streamClient, &watchdog](ListenerStop& stop)
            {
                ListenerOptions options;
                options.clock = &streamClock;
                options.stop = &stop;
                return ListenRTQE(streamClient, token_, watchdog, uri, options);
            },
            streamClock);
        supervisor.start();
        // The stream is under way (asked for, or refused once) before the
        // loop's time starts to run.
        for (int i = 0; i < 5000 && streamRequests() == 0 && streamClock.waits().empty(); ++i)
        {
            std::this_thread::sleep_for(1ms);
        }
        MonitoringLoop loop(controller, settings, watchdog, clock);
        loop.runUntil([this, &done] { return done() || clock.elapsed() > kGiveUpAfter; });
        EXPECT_LE(clock.elapsed(), kGiveUpAfter) << "gave up waiting";

        // A listener waiting on a full queue ends once there is room.
        std::atomic<bool> stopped{false};
        std::thread stopper(
            [&]
            {
                supervisor.stop();
                stopped = true;
            });
        std::string ignored;
        while (!stopped.load())
        {
            q.tryPop(ignored);
            std::this_thread::sleep_for(1ms);
        }
        stopper.join();
        std::lock_guard<std::mutex> lock(mutex_);
        watchdog_ = nullptr;
        queue = nullptr;
    }

    // "CPU1@60": a temperature read at 60 s of virtual time; "reset@61".
    std::vector<std::string> record()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return record_;
    }
    bool recorded(std::size_t n)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return record_.size() >= n;
    }
    bool resetSeen()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return !record_.empty() && record_.back().rfind("reset@", 0) == 0;
    }
    bool inEventLoop()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return watchdog_ != nullptr && watchdog_->state().inEventLoop;
    }
    std::size_t streamRequests() const
    {
        std::size_t n = 0;
        for (const auto& r : bmc->requests())
        {
            if (r.target == uri)
            {
                ++n;
            }
        }
        return n;
    }
    // Whether fallback reads were on at each temperature read.
    std::vector<bool> fallbackAtReads()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return fallbackAtReads_;
    }

    static constexpr Duration kGiveUpAfter = std::chrono::hours(2);

    FakeClock clock;
    FakeClock streamClock;
    // Runs on every wait of the loop's clock, with the virtual time.
    std::function<void(Duration)> onLoopWait;
    long long cpuCount = 1;
    Duration powerOnFrom{};
    Duration holdUntil{};
    Duration hotFrom = 24h;
    const std::string uri = buildSubscriptionPath(2);
    std::shared_ptr<fakebmc::Stream> stream;
    EventQueue* queue = nullptr; // while run() runs

  private:
    Reply answer(const fakebmc::RecordedRequest& r)
    {
        const Duration at = clock.elapsed();
        if (r.target == kPowerStatePath)
        {
            return Reply::json(at >= powerOnFrom ? R"({"PowerState":"On"})"
                                                 : R"({"PowerState":"Off"})");
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (r.target == kResetPath)
        {
            record_.push_back("reset@" + std::to_string(seconds(at)));
            return Reply::plain(204);
        }
        for (long long n = 1; n <= 2; ++n)
        {
            if (r.target == cpuSensorPath(n))
            {
                record_.push_back("CPU" + std::to_string(n) + "@" + std::to_string(seconds(at)));
                fallbackAtReads_.push_back(watchdog_ != nullptr &&
                                           watchdog_->state().fallbackReads);
                // The last watched CPU runs hot from hotFrom on.
                const bool hot = n == cappedCpuCount(cpuCount) && at >= hotFrom;
                return Reply::json(hot ? R"({"Reading":95})" : R"({"Reading":40})");
            }
        }
        return Reply::plain(404);
    }

    TokenProvider token_ = [](bool) { return std::string("tok"); };
    std::unique_ptr<RefusingSocket> refusing_;
    std::unique_ptr<HttpsUnixClient> streamClient_;
    std::mutex mutex_;
    ReadingWatchdog* watchdog_ = nullptr;
    std::vector<std::string> record_;
    std::vector<bool> fallbackAtReads_;
};

// The watched CPUs read every 30 s from 60 s on; at 300 s the last one reads
// 95, is confirmed after the 1 s dwell and the host is forced off.
std::vector<std::string> expectedUntilShutdown(long long cpuCount)
{
    std::vector<std::string> out;
    for (int t = 60; t <= 300; t += 30)
    {
        for (long long n = 1; n <= cpuCount; ++n)
        {
            out.push_back("CPU" + std::to_string(n) + "@" + std::to_string(t));
        }
    }
    out.push_back("CPU" + std::to_string(cpuCount) + "@301");
    out.push_back("reset@301");
    return out;
}

struct StopCase
{
    const char* name;
    StreamFault fault;
    long long cpuCount;
};

std::string faultName(StreamFault f)
{
    switch (f)
    {
        case StreamFault::status503:
            return "status503";
        case StreamFault::connectionRefused:
            return "connectionRefused";
        case StreamFault::silent:
            return "silent";
        case StreamFault::listenerEnds:
            return "listenerEnds";
    }
    return "unknown";
}

void PrintTo(const StopCase& c, std::ostream* os)
{
    *os << c.name;
    testing::printField(os, "fault", faultName(c.fault));
    testing::printField(os, "cpuCount", c.cpuCount);
}

class EventsStopTest : public ReadingFallbackTest, public ::testing::WithParamInterface<StopCase>
{
};

TEST_P(EventsStopTest, TheWatchedCpusAreStillReadAndAHotOneIsForcedOff)
{
    LogCapture log(LogCapture::Sinks::stderrOnly); // the source's retry lines
    const StopCase& c = GetParam();
    cpuCount = c.cpuCount;
    hotFrom = 300s;
    HttpClient* streamClient = prepareStream(c.fault);
    ASSERT_NE(streamClient, nullptr);
    run(*streamClient, [this] { return resetSeen(); });

    EXPECT_EQ(record(), expectedUntilShutdown(c.cpuCount));
    EXPECT_EQ(
        pluginStatus().get(),
        "CPU temperature 95 over the ShutdownTemperature threshold 92, shutdown initiated...");
    if (c.fault == StreamFault::connectionRefused)
    {
        EXPECT_EQ(streamRequests(), 0U);
    }
    else
    {
        EXPECT_GE(streamRequests(), 1U) << "the stream was asked for";
    }
}

INSTANTIATE_TEST_SUITE_P(
    StreamFaults, EventsStopTest,
    ::testing::Values(StopCase{"status503", StreamFault::status503, 1},
                      StopCase{"connectionRefused", StreamFault::connectionRefused, 1},
                      StopCase{"silentStream", StreamFault::silent, 1},
                      StopCase{"silentStreamTwoCpus", StreamFault::silent, 2},
                      StopCase{"listenerEndsTwoCpus", StreamFault::listenerEnds, 2}),
    testing::CaseName{});

TEST_F(ReadingFallbackTest, AStreamThatResumesStopsTheFallbackUntilItFallsSilentAgain)
{
    LogCapture log(LogCapture::Sinks::stderrOnly, LogLevel::info);
    HttpClient* streamClient = prepareStream(StreamFault::silent);
    bool written = false;
    onLoopWait = [&](Duration at)
    {
        if (at != 120s || written)
        {
            return;
        }
        written = true;
        stream->write(R"(data: {"Events":[{"OriginOfCondition":{"@odata.id":")" + cpuSensorPath(1) +
                      "\"}}]}\n\n");
        // The loop waits in virtual time: let the listener queue it first.
        for (int i = 0; i < 5000 && queue->size() == 0; ++i)
        {
            std::this_thread::sleep_for(1ms);
        }
    };
    run(*streamClient, [this] { return recorded(5); });

    EXPECT_EQ(record(),
              (std::vector<std::string>{"CPU1@60", "CPU1@90", "CPU1@120", "CPU1@180", "CPU1@210"}));
    EXPECT_EQ(fallbackAtReads(), (std::vector<bool>{true, true, false, true, true}));
    const std::string text = log.text();
    const auto start1 = text.find("no CPU sensor event for 60 secs");
    const auto resumed = text.find("CPU sensor events flow again");
    const auto start2 = text.find("no CPU sensor event for 60 secs", start1 + 1);
    ASSERT_NE(start1, std::string::npos);
    ASSERT_NE(resumed, std::string::npos);
    ASSERT_NE(start2, std::string::npos);
    EXPECT_LT(start1, resumed);
    EXPECT_LT(resumed, start2);
}

TEST_F(ReadingFallbackTest, NothingIsQueuedWhileTheHostIsOffOrMonitoringIsHeld)
{
    HttpClient* streamClient = prepareStream(StreamFault::silent);
    powerOnFrom = 300s;
    holdUntil = 600s;
    std::vector<std::string> early; // anything seen before the event loop
    onLoopWait = [&](Duration at)
    {
        if (at <= 600s && (queue->size() != 0 || inEventLoop()))
        {
            early.push_back(std::to_string(seconds(at)));
        }
    };
    run(*streamClient, [this] { return recorded(2); });

    EXPECT_EQ(early, std::vector<std::string>{});
    // Power at 300 s, monitoring allowed at 600 s: the CPU has been silent
    // for far longer than 60 s, so it is read at once, then every 30 s.
    EXPECT_EQ(record(), (std::vector<std::string>{"CPU1@600", "CPU1@630"}));
}

} // namespace
} // namespace tg
