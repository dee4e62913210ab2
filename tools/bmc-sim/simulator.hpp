#pragma once
// The whole simulated management controller under one root directory:
//
//   ROOT/run/container/http_client_socket   Redfish over HTTPS
//   ROOT/ca.pem                             the CA that signed its certificate
//   ROOT/run/dbus/system_bus_socket         private system bus with the
//                                           plug-in manager's token method
//   ROOT/mnt/storage (+ "ready")            the plug-in's secure storage
//   ROOT/run/sdk/apache/[<instance>]        endpoint socket directory
//   ROOT/run/bmc-sim.ctl                    control socket (`bmc-sim ctl`)
//   ROOT/timeline.jsonl                     what happened, one JSON per line
//
// Promises: start() returns once every socket accepts; a ticker thread
// (unless turned off for tests, which then call tick()) plays the scenario,
// powers the host back on, creates a delayed storage marker, brings a
// removed socket and a departed plug-in manager back, notes the end of an
// event-path status or a stream silence, and sends sensor events when a CPU
// reading moves by one degree or more and, if set, every event period (for
// one CPU only, at its own period if given, while events are limited to it).
// A huge event line goes to every open stream while the feed is kept silent,
// and the feed speaks again once the last of them is out (or given up).
// Destruction lets held requests go and ends huge bodies, then stops the
// ticker, the control socket, the HTTPS server (every connection thread
// joined), the bus object and the bus daemon, in that order.

#include "bulk_body.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "control.hpp"
#include "event_flood.hpp"
#include "fakebmc/fake_controller.hpp"
#include "fakebus/dbus_daemon.hpp"
#include "model.hpp"
#include "redfish.hpp"
#include "scenario.hpp"
#include "sse_feed.hpp"
#include "timeline.hpp"
#include "token_registry.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tg::bmcsim
{

// How long a raw-id fault waits for its event to go out before the cut.
inline constexpr Duration kRawIdFlushWait = std::chrono::seconds(1);
// The longest a huge event line may keep the feed silent.
inline constexpr Duration kHugeLineQuiet = std::chrono::minutes(5);

struct SimOptions
{
    std::filesystem::path root;
    std::string instance;     // empty: no instance directory is made
    std::string scenarioFile; // empty: none
    Duration tokenTtl = kDefaultTokenTtl;
    Duration storageDelay{}; // the "ready" marker appears after this
    Duration managerDelay{}; // the plug-in manager joins the bus after this
    Duration eventPeriod{};  // zero: events only when a reading moves
    Duration tickInterval = std::chrono::milliseconds(100);
    bool runTicker = true;
    bool startBus = true;
    bool quiet = false; // no timeline lines on standard output
    HostConfig host;
};

class Simulator
{
  public:
    static Result<std::unique_ptr<Simulator>> start(SimOptions options, Clock& clock);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;
    Simulator(Simulator&&) = delete;
    Simulator& operator=(Simulator&&) = delete;

    // One round of the ticker's work.
    void tick();
    // A control command ("show", "set cpu1 96", "play FILE", or any scenario
    // action); the reply starts with "ok" or "error:" and ends with a line feed.
    std::string command(const std::string& line);

    [[nodiscard]] std::string caFile() const;
    [[nodiscard]] std::string controllerSocket() const;
    [[nodiscard]] std::string busAddress() const;
    [[nodiscard]] std::string controlSocket() const;

    HostModel& host()
    {
        return host_;
    }
    SseFeed& feed()
    {
        return feed_;
    }
    TokenRegistry& tokens()
    {
        return tokens_;
    }
    Timeline& timeline()
    {
        return timeline_;
    }

    struct Passkey
    {
    };
    Simulator(Passkey, SimOptions options, Clock& clock);

  private:
    Error launch();
    Error startBusDaemon();
    Error startPluginManager();
    Error restartBus();
    Error apply(const Action& a, const std::string& source);
    Error play(const std::string& file);
    std::string show();
    std::string rows(const std::vector<std::string>& words);
    // Notes (and counts) a request whose target or headers carry control
    // characters or an "X-Injected" header: something injected reached us.
    void inspect(const fakebmc::RecordedRequest& r);
    void watchSensors(TimePoint now);
    void rawIdEvent(char byte);
    Error hugeLine(std::uint64_t bytes);

    SimOptions options_;
    Clock& clock_;
    Timeline timeline_;
    HostModel host_;
    SseFeed feed_;
    TokenRegistry tokens_;
    RedfishService redfish_;

    std::mutex mutex_; // guards everything below but the parts made in launch()
    ScenarioPlayer player_;
    std::optional<TimePoint> storageAt_;
    std::optional<TimePoint> socketBackAt_;
    std::optional<TimePoint> certBackAt_;
    std::optional<TimePoint> managerBackAt_;
    std::optional<TimePoint> streamStatusOverAt_;
    std::optional<TimePoint> silenceOverAt_;
    std::optional<TimePoint> nextPeriodic_;
    std::map<int, double> published_; // last reading an event went out for
    int eventsOnlyCpu_ = 0;           // 0: events for every CPU
    Duration eventsOnlyPeriod_{};     // zero: the usual period
    std::optional<TimePoint> nextOnlyPeriodic_;

    std::unique_ptr<fakebus::DbusDaemon> daemon_;
    std::unique_ptr<fakebus::FakePluginManager> pluginManager_;
    std::unique_ptr<fakebmc::FakeController> controller_;
    std::unique_ptr<ControlServer> control_;
    std::atomic<std::uint64_t> injections_{0};
    std::unique_ptr<EventFlood> flood_;
    BulkWriter lines_; // huge event lines
    Signal stop_;
    std::thread ticker_;
};

// "/redfish/v1/Chassis/System.Embedded.1/Sensors/CPU<n>Temp".
std::string sensorPath(int cpu);

} // namespace tg::bmcsim
