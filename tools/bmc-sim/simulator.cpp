// Assembly and ticking of the simulated controller.
#include "simulator.hpp"

#include <fmt/format.h>

#include <pthread.h>

#include <cmath>
#include <csignal>
#include <fstream>
#include <sstream>
#include <system_error>

namespace tg::bmcsim
{
namespace
{

namespace fs = std::filesystem;

// Makes the directories of the root; returns the timeline file's path.
std::string prepareRoot(const SimOptions& o)
{
    std::error_code ec;
    for (const char* dir : {"run/container", "run/dbus", "run/sdk/apache", "mnt/storage"})
    {
        fs::create_directories(o.root / dir, ec);
    }
    if (!o.instance.empty())
    {
        fs::create_directories(o.root / "run/sdk/apache" / o.instance, ec);
    }
    return (o.root / "timeline.jsonl").string();
}

HostConfig hostConfig(const SimOptions& o)
{
    return o.host;
}

} // namespace

std::string sensorPath(int cpu)
{
    return fmt::format("/redfish/v1/Chassis/System.Embedded.1/Sensors/CPU{}Temp", cpu);
}

Simulator::Simulator(Passkey, SimOptions options, Clock& clock) :
    options_(std::move(options)), clock_(clock),
    timeline_(clock, prepareRoot(options_), options_.quiet), host_(clock, hostConfig(options_)),
    feed_(clock), tokens_(clock, options_.tokenTtl),
    redfish_(clock, host_, feed_, tokens_, timeline_)
{
}

Result<std::unique_ptr<Simulator>> Simulator::start(SimOptions options, Clock& clock)
{
    auto sim = std::make_unique<Simulator>(Passkey{}, std::move(options), clock);
    if (Error err = sim->launch())
    {
        return {nullptr, err};
    }
    return {std::move(sim), Error()};
}

std::string Simulator::caFile() const
{
    return (options_.root / "ca.pem").string();
}
std::string Simulator::controllerSocket() const
{
    return (options_.root / "run/container/http_client_socket").string();
}
std::string Simulator::busAddress() const
{
    return "unix:path=" + (options_.root / "run/dbus/system_bus_socket").string();
}
std::string Simulator::controlSocket() const
{
    return (options_.root / "run/bmc-sim.ctl").string();
}

Error Simulator::launch()
{
    const TimePoint now = clock_.now();
    const fs::path ready = options_.root / "mnt/storage/ready";
    std::error_code ec;
    fs::remove(ready, ec);
    if (options_.storageDelay <= Duration::zero())
    {
        std::ofstream(ready).put('\n');
    }
    else
    {
        storageAt_ = now + options_.storageDelay;
    }
    if (!options_.scenarioFile.empty())
    {
        if (Error err = play(options_.scenarioFile))
        {
            return err;
        }
    }
    if (options_.startBus)
    {
        // The daemon inherits the signal mask of the thread that spawns it: let
        // it see SIGTERM even when the caller blocks the stop signals.
        sigset_t stopSignals;
        sigset_t saved;
        sigemptyset(&stopSignals);
        sigaddset(&stopSignals, SIGINT);
        sigaddset(&stopSignals, SIGTERM);
        pthread_sigmask(SIG_UNBLOCK, &stopSignals, &saved);
        auto [daemon, err] = test::DbusDaemon::start({options_.root, false});
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        if (err)
        {
            return wrapError("starting dbus-daemon: " + err.text(), err);
        }
        daemon_ = std::move(daemon);
        auto [service, serr] =
            TokenService::start(busAddress(), tokens_,
                                [this](const std::string& token)
                                { timeline_.note("token", "plug-in manager issued " + token); });
        if (serr)
        {
            return wrapError("starting the plug-in manager: " + serr.text(), serr);
        }
        tokenService_ = std::move(service);
    }
    fs::remove(controllerSocket(), ec);
    auto [controller, cerr] = fakebmc::FakeController::start({controllerSocket(), caFile(), {}});
    if (cerr)
    {
        return wrapError("starting the Redfish service: " + cerr.text(), cerr);
    }
    controller_ = std::move(controller);
    controller_->setHandler([this](const fakebmc::RecordedRequest& r)
                            { return redfish_.handle(r); });
    auto [control, ctlErr] =
        ControlServer::start(controlSocket(), [this](const std::string& l) { return command(l); });
    if (ctlErr)
    {
        return ctlErr;
    }
    control_ = std::move(control);
    if (options_.eventPeriod > Duration::zero())
    {
        nextPeriodic_ = now + options_.eventPeriod;
    }
    for (int cpu = 1; cpu <= host_.cpuCount(); ++cpu)
    {
        published_[cpu] = host_.reading(cpu);
    }
    if (options_.runTicker)
    {
        ticker_ = std::thread(
            [this]
            {
                while (!clock_.waitFor(stop_, options_.tickInterval))
                {
                    tick();
                }
            });
    }
    return Error();
}

Simulator::~Simulator()
{
    stop_.give();
    if (ticker_.joinable())
    {
        ticker_.join();
    }
    control_.reset();
    controller_.reset();
    tokenService_.reset();
    daemon_.reset();
}

void Simulator::tick()
{
    const TimePoint now = clock_.now();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& step : player_.due(now))
    {
        if (Error err = apply(step.action, step.source))
        {
            timeline_.note("error", step.source + ": " + err.text());
        }
    }
    if (host_.tick())
    {
        timeline_.note("power", "host powered on again");
    }
    if (storageAt_ && now >= *storageAt_)
    {
        storageAt_.reset();
        std::ofstream(options_.root / "mnt/storage/ready").put('\n');
        timeline_.note("storage", "secure storage ready");
    }
    if (socketBackAt_ && now >= *socketBackAt_ && controller_)
    {
        socketBackAt_.reset();
        Error err = controller_->resumeListening();
        timeline_.note("fault", err ? "socket not restored: " + err.text() : "socket back");
    }
    watchSensors(now);
}

void Simulator::watchSensors(TimePoint now)
{
    const bool periodic = nextPeriodic_ && now >= *nextPeriodic_;
    if (periodic)
    {
        while (*nextPeriodic_ <= now)
        {
            *nextPeriodic_ += options_.eventPeriod;
        }
    }
    for (int cpu = 1; cpu <= host_.cpuCount(); ++cpu)
    {
        const double r = host_.reading(cpu);
        if (periodic || std::fabs(r - published_[cpu]) >= 1.0)
        {
            published_[cpu] = r;
            feed_.publish(sensorPath(cpu));
        }
    }
}

Error Simulator::play(const std::string& file)
{
    std::ifstream in(file);
    if (!in)
    {
        return makeError("cannot read scenario " + file);
    }
    std::stringstream text;
    text << in.rdbuf();
    auto [steps, err] = parseScenario(text.str());
    if (err)
    {
        return makeError(file + ": " + err.text());
    }
    player_.start(std::move(steps), clock_.now());
    timeline_.note("mark", "scenario " + file + " started");
    return Error();
}

Error Simulator::apply(const Action& a, const std::string& source)
{
    using Kind = Action::Kind;
    if ((a.kind == Kind::cpuSet || a.kind == Kind::cpuRamp || a.kind == Kind::cpuSpike ||
         a.kind == Kind::event) &&
        !host_.hasCpu(a.cpu))
    {
        return makeError(fmt::format("there is no CPU {}", a.cpu));
    }
    switch (a.kind)
    {
        case Kind::cpuSet:
            host_.setConstant(a.cpu, a.value);
            break;
        case Kind::cpuRamp:
            host_.ramp(a.cpu, a.value, a.length);
            break;
        case Kind::cpuSpike:
            host_.spike(a.cpu, a.value, a.length);
            break;
        case Kind::powerOn:
            host_.powerOn();
            break;
        case Kind::powerOff:
            host_.powerOff(false);
            break;
        case Kind::event:
            feed_.publish(sensorPath(a.cpu));
            break;
        case Kind::faultStreamEnd:
            feed_.endAll();
            break;
        case Kind::faultStreamDrop:
            feed_.dropAll();
            break;
        case Kind::faultStatus:
            redfish_.injectStatus(a.status, a.length);
            break;
        case Kind::faultSocketOff:
            if (controller_)
            {
                controller_->stopListening();
                socketBackAt_ = clock_.now() + a.length;
            }
            break;
        case Kind::faultClear:
            redfish_.clearFaults();
            break;
        case Kind::attribute:
            host_.setAttribute(a.manager, a.name, a.text);
            break;
        case Kind::manufacturer:
            host_.setManufacturer(a.text);
            break;
        case Kind::threshold:
            host_.setUpperCritical(a.value);
            break;
        case Kind::mark:
            timeline_.note("mark", a.text);
            return Error();
    }
    const bool fault = a.kind == Kind::faultStreamEnd || a.kind == Kind::faultStreamDrop ||
                       a.kind == Kind::faultStatus || a.kind == Kind::faultSocketOff ||
                       a.kind == Kind::faultClear;
    timeline_.note(fault ? "fault" : "set", source);
    return Error();
}

std::string Simulator::show()
{
    std::string out = fmt::format("t={:.3f}", timeline_.secondsSinceStart());
    for (int cpu = 1; cpu <= host_.cpuCount(); ++cpu)
    {
        out += fmt::format(" cpu{}={:.1f}", cpu, host_.reading(cpu));
    }
    out += fmt::format(" power={} resets={} comments={} tokens={} subscriptions={}",
                       host_.poweredOn() ? "On" : "Off", host_.resets(), host_.comments().size(),
                       tokens_.issued(), feed_.subscriptions());
    return out;
}

std::string Simulator::command(const std::string& line)
{
    auto words = splitWords(line);
    std::lock_guard<std::mutex> lock(mutex_);
    if (words.size() == 1 && words[0] == "show")
    {
        return "ok " + show() + "\n";
    }
    Error err;
    if (words.size() == 2 && words[0] == "play")
    {
        err = play(words[1]);
    }
    else
    {
        const bool set = !words.empty() && words[0] == "set";
        const std::vector<std::string> rest(words.begin() + (set ? 1 : 0), words.end());
        auto action = parseAction(rest);
        err = action.err;
        if (!err && set && action.value.kind != Action::Kind::cpuSet &&
            action.value.kind != Action::Kind::cpuRamp &&
            action.value.kind != Action::Kind::cpuSpike)
        {
            err = makeError("set takes a CPU: set cpu1 96");
        }
        if (!err)
        {
            std::string source;
            for (const auto& w : rest)
            {
                source += (source.empty() ? "" : " ") + w;
            }
            err = apply(action.value, source);
        }
    }
    return err ? "error: " + err.text() + "\n" : "ok\n";
}

} // namespace tg::bmcsim
