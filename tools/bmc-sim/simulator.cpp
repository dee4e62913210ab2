// Assembly and ticking of the simulated controller.
#include "simulator.hpp"

#include "common/text.hpp"
#include "httpclient/messages.hpp"
#include "plugin_probe.hpp"
#include "timeline_rows.hpp"

#include <fmt/format.h>

#include <pthread.h>

#include <charconv>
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
    // The error_code overload keeps create_directories() from throwing, and a directory that is
    // already there is no error, so a root can be used again.
    std::error_code ec;
    for (const char* dir : {"run/container", "run/dbus", "run/sdk/apache", "mnt/storage"})
    {
        fs::create_directories(o.root / dir, ec);
    }
    if (!o.instance.empty())
    {
        // rows() later looks for http.socket in this directory when it probes the plug-in's
        // status.
        fs::create_directories(o.root / "run/sdk/apache" / o.instance, ec);
    }
    // The constructor calls this while it initializes timeline_, so the directories are made
    // before the timeline gets its path.
    return (o.root / "timeline.jsonl").string();
}

HostConfig hostConfig(const SimOptions& o)
{
    return o.host;
}

// A negative firstByte means the client closed or gave up before it sent a byte. Otherwise the
// byte is printed in hex: 71 on connection 3 gives "on connection 3 (first byte 0x47)", with the
// plaintext remark put in when plaintext() says so.
std::string handshakeNote(const fakebmc::HandshakeFailure& f)
{
    if (f.firstByte < 0)
    {
        return fmt::format("handshake failed on connection {} (nothing sent)", f.connection);
    }
    return fmt::format("handshake failed{} on connection {} (first byte 0x{:02x})",
                       f.plaintext() ? ": plaintext from client" : "", f.connection, f.firstByte);
}

} // namespace

// CPUs count from 1, as in the loops over cpuCount(). The same text is the origin of each sensor
// event, so events and flood paths for one CPU agree.
std::string sensorPath(int cpu)
{
    return fmt::format("/redfish/v1/Chassis/System.Embedded.1/Sensors/CPU{}Temp", cpu);
}

// Members are initialized in the order the class declares them, not in the order written here.
// options_ has to stay first, because the parameter is moved from and the rest read the member;
// redfish_ has to come after the host, feed, tokens and timeline it is given.
Simulator::Simulator(Passkey, SimOptions options, Clock& clock) :
    options_(std::move(options)), clock_(clock),
    timeline_(clock, prepareRoot(options_), options_.quiet), host_(clock, hostConfig(options_)),
    feed_(clock), tokens_(clock, options_.tokenTtl),
    redfish_(clock, host_, feed_, tokens_, timeline_)
{
}

// When launch() fails, sim goes out of scope here and the destructor takes down whatever had been
// started by then, so the caller gets either a running simulator or a null pointer with the error.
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
    // operator/ throws away the left side when the right side is absolute, so the leading slash is
    // cut to keep the socket under the root.
    return (options_.root / kControllerSocket.substr(1)).string();
}
std::string Simulator::busAddress() const
{
    return "unix:path=" + (options_.root / "run/dbus/system_bus_socket").string();
}
std::string Simulator::controlSocket() const
{
    return (options_.root / "run/bmc-sim.ctl").string();
}

// Brings the parts up in order of need: storage marker, scenario, bus, HTTPS server, flood,
// control socket and last the ticker. The first error ends it and leaves the cleanup to the
// destructor.
Error Simulator::launch()
{
    // Read once, so the storage, manager and event deadlines all count from the same moment,
    // however long the bus takes to start.
    const TimePoint now = clock_.now();
    const fs::path ready = options_.root / "mnt/storage/ready";
    std::error_code ec;
    // A marker left by an earlier run under the same root would show the storage as ready before
    // its delay is over.
    fs::remove(ready, ec);
    if (options_.storageDelay <= Duration::zero())
    {
        std::ofstream(ready).put('\n');
    }
    else
    {
        storageAt_ = now + options_.storageDelay;
    }
    // Loaded before the daemon and the servers, so an unreadable scenario fails early. Its steps
    // only wait in player_ until tick() applies them.
    if (!options_.scenarioFile.empty())
    {
        if (Error err = play(options_.scenarioFile))
        {
            return err;
        }
    }
    if (options_.startBus)
    {
        if (Error err = startBusDaemon())
        {
            return err;
        }
        // A late first start uses the same deadline as a manager-off fault: tick() starts the
        // manager once it has passed, and restartBus() leaves it away until then.
        if (options_.managerDelay > Duration::zero())
        {
            managerBackAt_ = now + options_.managerDelay;
        }
        else if (Error err = startPluginManager())
        {
            return err;
        }
    }
    // bind() on a Unix socket path fails while a file is there, so one left by an earlier run is
    // removed first.
    fs::remove(controllerSocket(), ec);
    auto [controller, cerr] = fakebmc::FakeController::start({controllerSocket(), caFile(), {}});
    if (cerr)
    {
        return wrapError("starting the Redfish service: " + cerr.text(), cerr);
    }
    controller_ = std::move(controller);
    controller_->setHandler(
        [this](const fakebmc::RecordedRequest& r)
        {
            // Inspected before it is handled, so the note is written even if the reply is held
            // back or dropped by a fault. inspect() runs without mutex_ and touches only the
            // timeline and the atomic counter.
            inspect(r);
            return redfish_.handle(r);
        });
    controller_->setObserver(
        {[this](const fakebmc::HandshakeFailure& f) { timeline_.note("tls", handshakeNote(f)); },
         [this](const fakebmc::RejectedRequest& r)
         {
             timeline_.note("injection", fmt::format("unreadable request on connection {}: {}: {}",
                                                     r.connection, r.error, printable(r.start)));
         }});
    std::vector<std::string> cpuPaths;
    for (int cpu = 1; cpu <= host_.cpuCount(); ++cpu)
    {
        cpuPaths.push_back(sensorPath(cpu));
    }
    // Has to exist before the control socket and the ticker start, because apply() uses flood_
    // without a null check.
    flood_ = std::make_unique<EventFlood>(clock_, feed_, timeline_, std::move(cpuPaths));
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
    // Takes the starting readings as already published. Without this the map would yield 0 for
    // each CPU, and a reading of 45 would count as a move of 45 degrees and send an event in the
    // first round.
    for (int cpu = 1; cpu <= host_.cpuCount(); ++cpu)
    {
        published_[cpu] = host_.reading(cpu);
    }
    // The ticker starts last, as tick() uses the parts made above. The wait on stop_ doubles as
    // the pause between rounds, so the destructor can end it without sitting out a whole interval.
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

// Serves the first start and later restarts: once daemon_ exists the same object is restarted,
// otherwise a new one is made.
Error Simulator::startBusDaemon()
{
    // The daemon inherits the signal mask of the thread that spawns it: let
    // it see SIGTERM even when the caller blocks the stop signals.
    sigset_t stopSignals;
    sigset_t saved;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Changes the mask of the calling thread only and keeps the old one in saved. The restore
    // below is reached on success and on failure alike, so the caller's mask comes back as it was.
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, &saved);
    Error err;
    if (daemon_)
    {
        err = daemon_->restart();
    }
    else
    {
        auto [daemon, startErr] = fakebus::DbusDaemon::start({options_.root, false});
        daemon_ = std::move(daemon);
        err = startErr;
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return err ? wrapError("starting dbus-daemon: " + err.text(), err) : Error();
}

// Needs a running bus daemon, since the manager connects to busAddress(). The current manager is
// replaced only when the new one has started.
Error Simulator::startPluginManager()
{
    // Called for tokens after this method has returned, hence the capture of this and not of
    // locals. It must not take mutex_, which tick() and command() hold while they start the
    // manager.
    auto issue = [this]
    {
        std::string token = tokens_.issue();
        timeline_.note("token", "plug-in manager issued " + token);
        return token;
    };
    auto [manager, err] = fakebus::FakePluginManager::start(busAddress(), issue);
    if (err)
    {
        return wrapError("starting the plug-in manager: " + err.text(), err);
    }
    pluginManager_ = std::move(manager);
    return Error();
}

// Every connection on the bus ends with the daemon; the plug-in manager joins
// the new one at once (unless it is away for a manager-off fault).
Error Simulator::restartBus()
{
    if (!daemon_)
    {
        return makeError("there is no bus daemon to restart");
    }
    pluginManager_.reset();
    if (Error err = startBusDaemon())
    {
        return err;
    }
    // With a deadline pending the manager stays away, and tick() brings it to the new bus when the
    // time comes.
    return managerBackAt_ ? Error() : startPluginManager();
}

// Also runs after a launch() that failed halfway, so parts may be missing: the ticker may not be
// joinable, flood_ may be null, and reset() on a null pointer does nothing.
Simulator::~Simulator()
{
    redfish_.stop();
    lines_.stop();
    stop_.give();
    // Joined before the flood and the servers go, because a round in progress may still start the
    // flood or use controller_, pluginManager_ and daemon_.
    if (ticker_.joinable())
    {
        ticker_.join();
    }
    if (flood_)
    {
        flood_->stop();
    }
    // The control socket goes before the other parts, since a command can reach them through
    // apply() and show().
    control_.reset();
    controller_.reset();
    pluginManager_.reset();
    daemon_.reset();
}

// Runs the due scenario steps, then ends what has run out, then looks at the sensors, all under
// mutex_ so that no control command falls in between. Each deadline is an optional that is cleared
// when it fires, so it acts once, in the first round at or after its time.
void Simulator::tick()
{
    const TimePoint now = clock_.now();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& step : player_.due(now))
    {
        // A step that fails is noted and the remaining due steps still run.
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
        // Cleared before the attempt: a failed resume is noted once and not tried again in the
        // next round.
        socketBackAt_.reset();
        Error err = controller_->resumeListening();
        timeline_.note("fault", err ? "socket not restored: " + err.text() : "socket back");
    }
    if (certBackAt_ && now >= *certBackAt_ && controller_)
    {
        certBackAt_.reset();
        controller_->restoreCertificate();
        timeline_.note("fault", "certificate back");
    }
    // Only the note is written here; the length of the fault was handed to redfish_ when it was
    // injected.
    if (streamStatusOverAt_ && now >= *streamStatusOverAt_)
    {
        streamStatusOverAt_.reset();
        timeline_.note("fault", "event path answers again");
    }
    // The feed compares the time with its own deadline, so this adds the note and does not end the
    // silence.
    if (silenceOverAt_ && now >= *silenceOverAt_)
    {
        silenceOverAt_.reset();
        timeline_.note("fault", "event streams speak again");
    }
    if (managerBackAt_ && now >= *managerBackAt_)
    {
        managerBackAt_.reset();
        Error err = startPluginManager();
        timeline_.note("fault",
                       err ? "plug-in manager not back: " + err.text() : "plug-in manager back");
    }
    // Comes last so that a reading changed by a step or by power returning in this round can send
    // its event in the same round.
    watchSensors(now);
}

// An event goes out for a CPU when a period has ended or its reading has moved far enough. Called
// with mutex_ held, as it changes published_ and the period deadlines.
void Simulator::watchSensors(TimePoint now)
{
    // Tells whether a deadline has passed and moves it beyond now in whole periods, so late rounds
    // give one event and not a burst. With next at 10 s, a period of 5 s and now at 22 s, it steps
    // over 15 and 20 to 25 and returns true once.
    auto due = [now](std::optional<TimePoint>& next, Duration period)
    {
        if (!next || now < *next)
        {
            return false;
        }
        // A period of zero would loop here for ever, so the deadlines are set only when their
        // period is above zero.
        while (*next <= now)
        {
            *next += period;
        }
        return true;
    };
    bool periodic = due(nextPeriodic_, options_.eventPeriod);
    // The limited CPU's own period replaces the result above, yet the usual deadline has still
    // been moved on, so no overdue one waits when the limit is lifted.
    if (eventsOnlyCpu_ != 0 && eventsOnlyPeriod_ > Duration::zero())
    {
        periodic = due(nextOnlyPeriodic_, eventsOnlyPeriod_);
    }
    for (int cpu = 1; cpu <= host_.cpuCount(); ++cpu)
    {
        // published_ keeps its old value for a skipped CPU, so a drift of a degree or more
        // meanwhile sends an event once the limit is gone.
        if (eventsOnlyCpu_ != 0 && cpu != eventsOnlyCpu_)
        {
            continue;
        }
        const double r = host_.reading(cpu);
        // Measured from the last published reading, not from the last round, so slow drift adds
        // up: after 50.0, readings of 50.4 and 50.8 send nothing and 51.0 does.
        if (periodic || std::fabs(r - published_[cpu]) >= 1.0)
        {
            published_[cpu] = r;
            feed_.publish(sensorPath(cpu));
        }
    }
}

// The whole file is parsed before player_ is touched, so a bad file leaves a running scenario as
// it was. Step times count from the moment of this call.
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

// Carries out one action for a scenario step or a control command; the caller holds mutex_. On
// success source goes to the timeline, while an error is returned without that line and left for
// the caller to report.
Error Simulator::apply(const Action& a, const std::string& source)
{
    using Kind = Action::Kind;
    // One check for the kinds that name a CPU, made before anything changes. A new kind that uses
    // a.cpu has to be added here.
    if ((a.kind == Kind::cpuSet || a.kind == Kind::cpuRamp || a.kind == Kind::cpuSpike ||
         a.kind == Kind::event || a.kind == Kind::faultEventsOnly) &&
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
        case Kind::faultStreamStatus:
            redfish_.injectStreamStatus(a.status, a.length, a.text);
            // Without a length there is no end to announce, so no end note is scheduled.
            if (a.length > Duration::zero())
            {
                streamStatusOverAt_ = clock_.now() + a.length;
            }
            break;
        case Kind::faultStreamSilent:
            feed_.silence(a.length);
            silenceOverAt_ = clock_.now() + a.length;
            break;
        case Kind::faultRawId:
            // Any text other than "cr" selects the NUL byte.
            rawIdEvent(a.text == "cr" ? '\r' : '\0');
            break;
        case Kind::faultActionDrop:
            redfish_.dropActionReplies(a.text == "reset"     ? ActionKind::reset
                                       : a.text == "comment" ? ActionKind::comment
                                                             : ActionKind::any,
                                       a.length);
            break;
        // Ends the faults kept in redfish_, the silence and the one-CPU limit, and drops the end
        // notes that would otherwise report them later. The socket, the certificate and the
        // plug-in manager are not touched: they return at their own deadlines.
        case Kind::faultClear:
            redfish_.clearFaults();
            feed_.silence(Duration::zero());
            streamStatusOverAt_.reset();
            silenceOverAt_.reset();
            eventsOnlyCpu_ = 0;
            nextOnlyPeriodic_.reset();
            break;
        case Kind::faultRequest:
            redfish_.injectRequestFault(a.request, a.length);
            break;
        case Kind::faultHugeLine:
            if (Error err = hugeLine(a.bytes))
            {
                return err;
            }
            break;
        case Kind::faultStreamEndAtOnce:
            redfish_.endStreamsAtOnce(a.length);
            break;
        case Kind::faultCloseEach:
            redfish_.closeEachReply(a.length);
            break;
        case Kind::faultEventsOnly:
            eventsOnlyCpu_ = a.cpu;
            eventsOnlyPeriod_ = a.length;
            // A deadline from an earlier limit must not carry over. With a length of zero none is
            // set, and watchSensors() keeps to the usual period.
            nextOnlyPeriodic_.reset();
            if (a.length > Duration::zero())
            {
                nextOnlyPeriodic_ = clock_.now() + a.length;
            }
            break;
        case Kind::faultCertForeign:
            // Later handshakes meet the foreign leaf; open connections are
            // cut so that the service has to make new ones.
            if (controller_)
            {
                if (Error err = controller_->setCertificate({.foreignCa = true}))
                {
                    return err;
                }
                // Done only after the certificate is in place; a client that reconnected at once
                // could otherwise still meet the old one.
                feed_.dropAll();
                controller_->dropConnections();
                certBackAt_ = clock_.now() + a.length;
            }
            break;
        case Kind::flood:
            flood_->start(a.value, a.length);
            break;
        case Kind::faultBusRestart:
            if (Error err = restartBus())
            {
                return err;
            }
            break;
        case Kind::faultManagerOff:
            if (!daemon_)
            {
                return makeError("there is no bus");
            }
            // Destroying the object takes the manager off the bus while the daemon keeps running.
            pluginManager_.reset();
            managerBackAt_ = clock_.now() + a.length;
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
            // A mark writes its own line and returns here, or the timeline would get a second one
            // below.
            timeline_.note("mark", a.text);
            return Error();
    }
    // Chooses the timeline's label. A kind missing from this list is recorded as "set", so a new
    // fault has to be added here as well as in the switch.
    const bool fault = a.kind == Kind::faultStreamEnd || a.kind == Kind::faultStreamDrop ||
                       a.kind == Kind::faultStatus || a.kind == Kind::faultStreamStatus ||
                       a.kind == Kind::faultStreamSilent || a.kind == Kind::faultRawId ||
                       a.kind == Kind::faultActionDrop || a.kind == Kind::faultSocketOff ||
                       a.kind == Kind::faultClear || a.kind == Kind::faultBusRestart ||
                       a.kind == Kind::faultManagerOff || a.kind == Kind::faultCertForeign ||
                       a.kind == Kind::flood || a.kind == Kind::faultRequest ||
                       a.kind == Kind::faultHugeLine || a.kind == Kind::faultStreamEndAtOnce ||
                       a.kind == Kind::faultCloseEach || a.kind == Kind::faultEventsOnly;
    timeline_.note(fault ? "fault" : "set", source);
    return Error();
}

// A CPU 1 event whose id line holds the raw byte, then every stream cut
// once it went out: the service's next connection has that id to send.
void Simulator::rawIdEvent(char byte)
{
    // For id 7 and a carriage return the id line carries 7, the raw byte and 7 again. The feed's
    // replay buffer keeps the plain id.
    const std::uint64_t id = feed_.publishSplitId(sensorPath(1), byte);
    feed_.dropAll(kRawIdFlushWait);
    const std::string n = std::to_string(id);
    timeline_.note("fault", fmt::format("event {} sent with id \"{}\", every stream cut", id,
                                        printable(n + byte + n)));
}

// The feed stays silent while the line goes out, so that no event lands
// inside it; it speaks again once every stream's line is out or given up.
Error Simulator::hugeLine(std::uint64_t bytes)
{
    // A snapshot: a stream opened after this gets no huge line and is not counted in left.
    auto streams = feed_.streams();
    if (streams.empty())
    {
        return makeError("no event stream is open");
    }
    feed_.silence(kHugeLineQuiet);
    // Shared by the callbacks, which can run after this method has returned. It starts at the full
    // count, so a line that ends early cannot bring it to zero while others are still to be
    // started.
    auto left = std::make_shared<std::atomic<std::size_t>>(streams.size());
    for (auto& s : streams)
    {
        lines_.start(s, {"data: ", 'x', bytes, "\n\n", false},
                     [this, left](std::uint64_t handed, bool complete)
                     {
                         // Whole MiB, rounded down: 5767168 bytes, which is 5.5 MiB, reads as 5.
                         timeline_.note("fault",
                                        complete ? "huge event line out in full"
                                                 : fmt::format("huge event line ended after {} MiB",
                                                               handed / (1024 * 1024)));
                         // The decrement is atomic, so exactly one callback sees zero and lifts
                         // the silence, whichever stream ends last.
                         if (--*left == 0)
                         {
                             feed_.silence(Duration::zero());
                         }
                     });
    }
    return Error();
}

// Builds one line of key=value pairs for scripts; command() adds the "ok" and the line feed and
// holds mutex_ meanwhile.
std::string Simulator::show()
{
    std::string out = fmt::format("t={:.3f}", timeline_.secondsSinceStart());
    for (int cpu = 1; cpu <= host_.cpuCount(); ++cpu)
    {
        out += fmt::format(" cpu{}={:.1f}", cpu, host_.reading(cpu));
    }
    out += fmt::format(
        " power={} resets={} comments={} tokens={} subscriptions={} streams-silent={} held={}",
        host_.poweredOn() ? "On" : "Off", host_.resets(), host_.comments().size(), tokens_.issued(),
        feed_.subscriptions(), feed_.silent() ? 1 : 0, redfish_.heldRequests());
    if (controller_)
    {
        out += fmt::format(" tls-failures={} plaintext={} rejected={}",
                           controller_->handshakeFailures(), controller_->plaintextConnections(),
                           controller_->rejectedRequests());
    }
    const FloodCounts flood = flood_ ? flood_->counts() : FloodCounts{};
    out += fmt::format(" injections={} flood-written={} flood-dropped={} flood-running={}",
                       injections_.load(), flood.written, flood.dropped,
                       flood_ && flood_->running() ? 1 : 0);
    return out;
}

namespace
{

// The whole text has to be a number: "12x" stops at the x, so at is not end and it is refused.
// Empty text fails as well.
bool parseNumber(const std::string& text, double& out)
{
    const char* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && at == end;
}

// As above for an index: from_chars takes no minus sign for an unsigned type, so "-1" is refused,
// as is a value too large for size_t.
bool parseCount(const std::string& text, std::size_t& out)
{
    const char* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && at == end;
}

} // namespace

// "rows heading": the table's heading. "rows ORIGIN NEXT": the rows of the
// controller-side timeline entries from index NEXT on, then one sample of
// the host (time, readings, power, plugin status) taken after them, times
// counted from ORIGIN; the first line gives the next index, the power and
// the status for a script to decide on.
std::string Simulator::rows(const std::vector<std::string>& words)
{
    const int cpus = host_.cpuCount();
    if (words.size() == 2 && words[1] == "heading")
    {
        return "ok\n" + rowsHeading(cpus) + "\n";
    }
    double origin = 0;
    std::size_t next = 0;
    if (words.size() != 3 || !parseNumber(words[1], origin) || !parseCount(words[2], next))
    {
        return "error: usage: rows heading | rows ORIGIN NEXT\n";
    }
    // One copy serves both the rows and the next index, so an entry added during the call is left
    // for the next one. With NEXT 40 and 43 entries, rows 40 to 42 are considered and the reply
    // says next=43.
    const std::vector<TimelineEntry> entries = timeline_.entries();
    HostSample sample;
    sample.t = timeline_.secondsSinceStart();
    for (int cpu = 1; cpu <= cpus; ++cpu)
    {
        sample.cpus.push_back(host_.reading(cpu));
    }
    sample.powerOn = host_.poweredOn();
    // Without an instance there is no socket to ask, and the sample keeps its default status.
    if (!options_.instance.empty())
    {
        sample.pluginStatus = probePluginStatus(
            (options_.root / "run/sdk/apache" / options_.instance / "http.socket").string());
    }
    std::string out = fmt::format("ok next={} power={} status={}\n", entries.size(),
                                  sample.powerOn ? "On" : "Off", sample.pluginStatus);
    // A NEXT at or beyond the end gives no entry rows, only the sample. Entries for which
    // entryRow() returns nothing are skipped but still count in the index.
    for (std::size_t i = next; i < entries.size(); ++i)
    {
        if (auto row = entryRow(entries[i], origin, cpus))
        {
            out += *row + "\n";
        }
    }
    return out + sampleRow(sample, origin, cpus) + "\n";
}

void Simulator::inspect(const fakebmc::RecordedRequest& r)
{
    auto suspicious = [](const std::string& text)
    {
        for (char c : text)
        {
            // Where char is signed, a byte such as 0xC3 would be negative and pass for a control
            // character; the cast keeps UTF-8 text out of the count.
            const auto b = static_cast<unsigned char>(c);
            if (b < 0x20 || b == 0x7F)
            {
                return true;
            }
        }
        // Found anywhere in the text and in any case, so the name also counts inside a target or a
        // header's value.
        return asciiLower(text).find("x-injected") != std::string::npos;
    };
    std::string where;
    if (suspicious(r.target))
    {
        where = "target " + printable(r.target);
    }
    for (const auto& h : r.headers)
    {
        if (suspicious(h.name) || suspicious(h.value))
        {
            where += (where.empty() ? "header " : "; header ") + printable(h.name) + ": " +
                     printable(h.value);
        }
    }
    if (!where.empty())
    {
        // Counts requests, not findings: a bad target and two bad headers add one, with all three
        // listed in the note.
        ++injections_;
        timeline_.note("injection", fmt::format("{} {} on connection {}: {}", r.method,
                                                printable(r.target), r.connection, where));
    }
}

// Runs one control line under mutex_, so it never overlaps a round of tick(). Anything that is not
// show, rows or a two-word play goes to parseAction(), whose error becomes the reply.
std::string Simulator::command(const std::string& line)
{
    auto words = splitWords(line);
    std::lock_guard<std::mutex> lock(mutex_);
    if (words.size() == 1 && words[0] == "show")
    {
        return "ok " + show() + "\n";
    }
    if (!words.empty() && words[0] == "rows")
    {
        return rows(words);
    }
    Error err;
    if (words.size() == 2 && words[0] == "play")
    {
        err = play(words[1]);
    }
    else
    {
        // The word "set" is an optional prefix: "set cpu1 96" and "cpu1 96" both hand {"cpu1",
        // "96"} to the parser. An empty line gives an empty list.
        const bool set = !words.empty() && words[0] == "set";
        const std::vector<std::string> rest(words.begin() + (set ? 1 : 0), words.end());
        auto action = parseAction(rest);
        err = action.err;
        // With the prefix only the three CPU kinds pass; other actions have to be given without
        // it.
        if (!err && set && action.value.kind != Action::Kind::cpuSet &&
            action.value.kind != Action::Kind::cpuRamp &&
            action.value.kind != Action::Kind::cpuSpike)
        {
            err = makeError("set takes a CPU: set cpu1 96");
        }
        if (!err)
        {
            // The timeline gets the words joined by single spaces and without "set".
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
