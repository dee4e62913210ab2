// thermal-guard: forces the host off when a CPU stays at or above its
// shutdown temperature for the dwell time.
//
// Start-up, in this order: logger threshold; the stop signals; the
// configuration endpoint on a task of its own; bus registration (retried
// every 60 s); the first token; the management client; the two platform
// gates (exit status 255); the CPU facts; then the monitoring loop.
//
// SIGTERM and SIGINT stop the service with status 0: one line, the endpoint
// stops (a save in progress completes) and removes its socket file, the
// exchanges with the controller in progress end, the start-up or the
// protection returns, and every thread is joined. Should that take longer
// than kStopLimit, the process ends anyway, still with status 0, also when
// the endpoint is still answering a request (a save stuck in a sync).

#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "httpclient/https_unix_client.hpp"
#include "httpclient/messages.hpp"
#include "mgmt/counting_client.hpp"
#include "mgmt/token_provider.hpp"
#include "pluginhelper/bus/bus_session.hpp"
#include "pluginhelper/bus/vrn.hpp"
#include "pluginhelper/config/config.hpp"
#include "pluginhelper/config/shutdown_log.hpp"
#include "protection/controller.hpp"
#include "protection/protection.hpp"
#include "protection/settings.hpp"
#include "startup/messages.hpp"
#include "startup/startup.hpp"
#include "startup/stop_signals.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace
{

constexpr const char* kVersion = "thermal-guard 0.1.0";
constexpr const char* kUsage = "usage: thermal-guard INSTANCE\n"
                               "  INSTANCE  the plug-in's instance name (names the endpoint "
                               "socket's directory and ends the bus name)";

// Log lines are written unbuffered, so nothing is lost; no other clean-up runs.
[[noreturn]] void exitNow(int status)
{
    std::_Exit(status);
}

void applyLogLevelSetting()
{
    tg::setLogLevel(tg::LogLevel::error);
    if (const char* s = std::getenv("THERMAL_GUARD_LOG_LEVEL"); s != nullptr && *s != '\0')
    {
        tg::LogLevel level{};
        if (tg::parseLogLevel(s, level))
        {
            tg::setLogLevel(level);
        }
        else
        {
            tg::logWarn(std::string("unknown THERMAL_GUARD_LOG_LEVEL ") + s + ", keeping error");
        }
    }
}

// The time a stop may take, from the signal to the end of the process: the
// container engine waits for it before it kills.
constexpr tg::Duration kStopLimit = std::chrono::milliseconds(1500);

// Start-up and protection on a thread of their own, so that the entry point
// can stop them: they end when stop is given (and exchanges in progress are
// ended by finish()).
class Service
{
  public:
    Service(std::string instance, tg::Signal& stop) :
        instance_(std::move(instance)), stop_(stop), thread_([this] { run(); })
    {
    }
    ~Service()
    {
        if (thread_.joinable())
        {
            thread_.join();
        }
    }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;
    Service(Service&&) = delete;
    Service& operator=(Service&&) = delete;

    // Ends the exchanges in progress and waits at most limit for the thread;
    // true when it ended and was joined.
    bool finish(tg::Duration limit)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            if (client_ != nullptr)
            {
                client_->shutdown();
            }
        }
        if (!tg::realClock().waitFor(done_, limit))
        {
            return false;
        }
        thread_.join();
        return true;
    }

  private:
    // Makes the client reachable for finish() while it lives.
    class ClientInUse
    {
      public:
        ClientInUse(Service& service, tg::HttpClient& client) : service_(service)
        {
            std::lock_guard<std::mutex> lock(service_.mutex_);
            service_.client_ = &client;
            if (service_.stopping_)
            {
                client.shutdown();
            }
        }
        ~ClientInUse()
        {
            std::lock_guard<std::mutex> lock(service_.mutex_);
            service_.client_ = nullptr;
        }
        ClientInUse(const ClientInUse&) = delete;
        ClientInUse& operator=(const ClientInUse&) = delete;
        ClientInUse(ClientInUse&&) = delete;
        ClientInUse& operator=(ClientInUse&&) = delete;

      private:
        Service& service_;
    };

    void run()
    {
        startAndProtect();
        done_.give();
        // Nothing else ends protection: wake the entry point all the same.
        stop_.give();
    }

    void startAndProtect();

    const std::string instance_;
    tg::Signal& stop_;
    std::mutex mutex_;
    tg::HttpClient* client_ = nullptr; // guarded by mutex_
    bool stopping_ = false;            // guarded by mutex_
    tg::Signal done_;
    std::thread thread_; // last: started once everything above exists
};

void Service::startAndProtect()
{
    tg::Clock& clock = tg::realClock();
    // The session owns the bus connection: it registers here, and again by
    // itself after the bus daemon restarts (which ends our connection, name
    // and object). The rest of the service reaches the bus only through it.
    tg::BusSession session(instance_, clock);
    if (!tg::retryUntilRegistered([&session]() { return session.registerNow(); }, clock, stop_))
    {
        return;
    }

    tg::BusTokenProvider provider([&session]() { return session.token(); });
    const tg::TokenProvider token = [&provider](bool refresh) { return provider(refresh); };
    token(true);
    if (stop_.given())
    {
        return;
    }

    auto [client, clientErr] =
        tg::HttpsUnixClient::create(tg::fixedPath(tg::kControllerSocket), tg::caFile());
    if (clientErr)
    {
        tg::logError("cannot use the controller's trust anchors " + tg::caFile() + ": " +
                     clientErr.text());
        exitNow(1);
    }
    const ClientInUse inUse(*this, *client);
    // Every exchange with the controller is counted for the endpoint's metrics.
    tg::CountingClient counted(*client);

    // A gate read that a stop cut short decides nothing.
    if (!tg::isLiquidCoolingCapable(counted, token))
    {
        if (stop_.given())
        {
            return;
        }
        tg::logError(tg::kNotLiquidCoolingCapable);
        exitNow(255);
    }
    if (tg::isThermalShutdownCapable(counted, token))
    {
        if (stop_.given())
        {
            return;
        }
        tg::logError(tg::kThermalShutdownCapable);
        exitNow(255);
    }

    const tg::CpuFacts facts = tg::learnCpuFacts(counted, token);
    if (stop_.given())
    {
        return;
    }

    tg::RedfishController controller(counted, token);
    tg::ProtectionSettings settings(
        controller,
        [](std::string_view section, std::string_view key)
        { return tg::GetConfigValue(std::string(section), std::string(key)); },
        clock, facts.manufacturer, facts.baseThreshold);
    tg::runProtection(
        counted, token, controller, settings, facts.count, clock,
        [](const tg::ShutdownRecord& record)
        {
            if (tg::Error err = tg::shutdownLog().add(record))
            {
                tg::printLine("Unable to save the shutdown record: " + err.text());
            }
        },
        stop_);
}

} // namespace

int main(int argc, char** argv)
{
    // A log reader that goes away (a restarted collector) must not end
    // protection: the write fails and the line is dropped instead.
    std::signal(SIGPIPE, SIG_IGN);
    applyLogLevelSetting();

    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))
    {
        tg::printLine(kUsage);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
    {
        tg::printLine(kVersion);
        return 0;
    }
    if (argc != 2 || !tg::isValidInstanceName(argv[1]))
    {
        std::fputs(kUsage, stderr);
        std::fputs("\n", stderr);
        return 2;
    }
    const std::string instance = argv[1];

    // Before any thread starts: SIGTERM and SIGINT reach only this.
    tg::StopSignals signals;

    // Written once, here, before any other thread starts; registration and
    // every later connection read it.
    tg::useSystemBusAddress();

    tg::logInfo(tg::kLaunchingEndpoint);
    // A socket that cannot be listened on, or serving that ends, still ends
    // the process with status 1 from the endpoint's own thread.
    tg::ConfigEndpoint endpoint(instance, tg::kPluginId, tg::realClock());
    Service service(instance, signals.stopped());

    signals.stopped().wait();
    const auto stopAt = std::chrono::steady_clock::now();
    // A request being answered, its save included, completes first, within
    // the limit. A save held longer (a hung storage device) is left to the
    // kernel: the settings file is replaced atomically, so it stays whole.
    if (!endpoint.stop(kStopLimit))
    {
        tg::stdLog("thermal-guard: the endpoint did not stop in time (a request is still being "
                   "answered), ending now");
        exitNow(0);
    }
    const tg::Duration left = kStopLimit - (std::chrono::steady_clock::now() - stopAt);
    if (!service.finish(left))
    {
        tg::stdLog("thermal-guard: protection did not stop in time, ending now");
        exitNow(0);
    }
    return 0;
}
