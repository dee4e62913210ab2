/*
 * Plays the management controller and its surroundings in virtual time: temperatures, host power,
 * tokens, the operator, event streams and faults. Happenings wait as timed actions; start() plants
 * the first ones, most of them plant their own successor, and runDue() runs those that have come
 * due. A connection calls begin() when a request is in, answer() when its reply is due and
 * finish() when the exchange ends, while the oracle is told of each step. The draws share one
 * generator, so adding, dropping or reordering a single draw changes the rest of a seed's run.
 * Once release() is called, the exchange and token calls return neutral results and report
 * nothing.
 */
#include "world.hpp"

#include "mgmt/messages.hpp"
#include "pluginhelper/config/config_store.hpp"
#include "protection/messages.hpp"
#include "protection/subscription.hpp"
#include "status/protection_health.hpp"
#include "stream_body.hpp"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <shared_mutex>

namespace tg::sim
{

namespace
{

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

const char* shapeName(Shape s)
{
    switch (s)
    {
        case Shape::steady:
            return "steady";
        case Shape::ramp:
            return "ramp";
        case Shape::spikes:
            return "spikes";
        case Shape::excursion:
            return "excursion";
        case Shape::oscillation:
            return "oscillation";
        case Shape::atLimit:
            return "at-limit";
        case Shape::stuck:
            return "stuck";
    }
    return "?";
}

const char* streamModeName(StreamMode m)
{
    // Indexed by the mode's number, so the names must keep the order of StreamMode. A new mode
    // needs a name here and a wider draw in newEra().
    static const char* const names[] = {
        "normal",     "lossy",       "duplicates",  "silent",         "cuts",
        "clean-ends", "refused-503", "refused-401", "unsendable-ids", "other-sensors"};
    return names[static_cast<int>(m)];
}

const char* forceOffName(ForceOffEffect e)
{
    switch (e)
    {
        case ForceOffEffect::atOnce:
            return "at-once";
        case ForceOffEffect::late:
            return "late";
        case ForceOffEffect::none:
            return "none";
    }
    return "?";
}

// One server-sent event: an id line, a data line and the blank line that ends it. The path names
// the sensor the event is about; the value itself is not sent, so a listener has to read it.
std::string eventText(std::uint64_t id, bool unsendableId, const std::string& sensorPath)
{
    std::string idText = std::to_string(id);
    if (unsendableId)
    {
        // Id 7 becomes "7", a NUL and "x". The NUL is built as a one-character string because
        // appending it from a plain literal would stop at it. A header value cannot carry a NUL,
        // so a client cannot send such an id back.
        idText += std::string(1, '\0') + "x";
    }
    return "id: " + idText + "\ndata: {\"Events\":[{\"OriginOfCondition\":{\"@odata.id\":\"" +
           sensorPath + "\"}}]}\n\n";
}

// The world has as many CPUs as the service watches at most, so a read's CPU
// is the one watchedCpuOf names.
static_assert(kCpus == kMaxWatchedCpus);

// The watched CPUs' sensor paths, CPU 1 first.
const std::vector<std::string>& cpuPaths()
{
    static const std::vector<std::string> paths = watchedCpuPaths(kCpus);
    return paths;
}

// The settings keys the operator changes.
constexpr const char* kOffsetKey = kIntelOffsetKey;

// The authorization header carries this token.
bool bearerIs(const std::string* auth, std::string_view token)
{
    const std::string_view prefix = kBearerPrefix;
    // With the length fixed first, prefix and token must meet exactly. Without that test, a value
    // with other text between the two would pass as well. A missing header is simply no match.
    return auth != nullptr && auth->size() == prefix.size() + token.size() &&
           auth->starts_with(prefix) && auth->ends_with(token);
}

} // namespace

bool FaultMix::clean() const
{
    // Comparing with exactly 0 works because the rates are picked from a list of constants and not
    // computed.
    return hang == 0 && slow == 0 && unauthorized == 0 && notFound == 0 && serverError == 0 &&
           dropBefore == 0 && dropAfter == 0 && nonsense == 0;
}

bool WireFaults::clean() const
{
    return trickle == 0 && stall == 0 && resetMidReply == 0 && idleClose == 0 && idleRace == 0 &&
           acceptLate == 0;
}

// The length counts from the zero time point, the same zero that start() plans from.
World::World(const WorldOptions& options, Trace& trace, Oracle& oracle) :
    trace_(trace), oracle_(oracle), random_(options.seed), end_(TimePoint{} + options.length)
{
}

// Must come before a stream is opened, since answerStream() dereferences the pointer. finished()
// copes without it.
void World::attach(Scheduler& scheduler)
{
    scheduler_ = &scheduler;
}

double World::uniform(double lo, double hi)
{
    return std::uniform_real_distribution<double>(lo, hi)(random_);
}

// Both ends are cut to whole milliseconds and both can be drawn: 0 to 30 s gives 0 to 30000 ms. lo
// must not be above hi.
Duration World::uniformDuration(Duration lo, Duration hi)
{
    const auto ms = std::uniform_int_distribution<long long>(
        std::chrono::duration_cast<milliseconds>(lo).count(),
        std::chrono::duration_cast<milliseconds>(hi).count())(random_);
    return milliseconds(ms);
}

// A zero chance returns before drawing, so switching a fault off also shifts the draws that follow
// it.
bool World::chance(double p)
{
    return p > 0 && uniform(0, 1) < p;
}

// A time that has already passed is allowed; runDue() takes the action on its next pass, or on the
// current one if it is still looping.
void World::at(TimePoint t, Action action)
{
    actions_.emplace(t, std::move(action));
}

void World::start()
{
    const TimePoint zero{};
    {
        // Settings left in the store from before would otherwise be read in this run. The lock
        // sits in its own block because applySettings() takes the same mutex, which cannot be
        // locked twice by one thread.
        std::unique_lock<std::shared_mutex> lock(itemStore().mutex);
        itemStore().items.clear();
    }
    // Has to run before newEra(), whose temperature regimes are drawn around effect_.limit.
    applySettings(zero);
    // In 15% of runs the setting starts out disabled and is enabled once, 1 to 30 minutes in.
    // Nothing here disables it again.
    liquidCooling_ = !chance(0.15);
    if (!liquidCooling_)
    {
        at(zero + uniformDuration(minutes(1), minutes(30)),
           [this](TimePoint t)
           {
               liquidCooling_ = true;
               trace_.add(t, "liquid cooling set Enabled");
           });
    }
    // setHost() reports changes only, so the oracle must be given the starting state here.
    oracle_.hostPower(zero, hostOn_);
    at(zero + uniformDuration(minutes(10), minutes(60)), [this](TimePoint t) { rotateToken(t); });
    newEra(zero);
    at(zero + kSensorTick, [this](TimePoint t) { sensorTick(t); });
    at(zero + uniformDuration(minutes(5), minutes(60)), [this](TimePoint t) { operatorChange(t); });
    // Does nothing itself: it makes nextEventAt() name the end of the run when no earlier action
    // is left, so that time can be moved exactly there.
    at(end_, [](TimePoint) {});
}

FaultMix World::drawFaults(bool sensor)
{
    FaultMix m;
    // Half of all mixes have no faults. The others may still come out clean, as each rate can be
    // drawn as 0.
    if (chance(0.5))
    {
        return m;
    }
    auto level = [this] { return faultLevel(); };
    m.hang = level();
    m.slow = level();
    m.unauthorized = level();
    m.notFound = level();
    m.serverError = level();
    m.dropBefore = level();
    m.dropAfter = level();
    if (sensor)
    {
        // For one faulty sensor mix in five, nonsense is the usual answer (0.8) and not the
        // exception. Mixes for power reads and posts keep the default rate.
        m.nonsense = chance(0.2) ? 0.8 : level();
    }
    return m;
}

double World::faultLevel()
{
    // Zero stands twice, so a given fault is off in two draws of five, and each of the three other
    // rates comes up in one of five.
    const double levels[] = {0, 0, 0.02, 0.1, 0.3};
    return levels[std::uniform_int_distribution<int>(0, 4)(random_)];
}

WireFaults World::drawWire()
{
    // These rates hold for the era's connections whatever is asked over them. Some exclude each
    // other where they are used: a reset is tried only if no stall was drawn, so with both at 0.3
    // a reply is reset in 0.7 * 0.3 = 21% of cases. The close of an idle connection and the race
    // go the same way.
    WireFaults w;
    if (chance(0.5))
    {
        return w;
    }
    auto level = [this] { return faultLevel(); };
    w.trickle = level();
    w.stall = level();
    w.resetMidReply = level();
    w.idleClose = level();
    w.idleRace = level();
    w.acceptLate = level();
    return w;
}

// Base and target are fixed against the limit in force now. If the operator moves the limit later
// in the era they stay put, while spikes and oscillation follow it, since valueAt() reads the
// limit anew for them.
CpuRegime World::drawRegime(TimePoint now, double current)
{
    CpuRegime r;
    // The range 0 to 6 must cover the shapes by number; a shape added to the enum is not drawn
    // until this is widened.
    r.shape = static_cast<Shape>(std::uniform_int_distribution<int>(0, 6)(random_));
    const double limit = effect_.limit;
    r.from = now;
    // A ramp keeps this base, so it sets out from the temperature the last era left and does not
    // jump.
    r.base = current;
    switch (r.shape)
    {
        case Shape::steady:
            r.base = uniform(40, limit - 2);
            break;
        case Shape::ramp:
            // The target may lie on either side of the limit, so some ramps never reach it.
            r.target = uniform(limit - 20, limit + 12);
            r.span = uniformDuration(minutes(2), minutes(30));
            break;
        case Shape::spikes:
            r.base = uniform(50, limit - 3);
            r.amplitude = uniform(1, 10);
            break;
        case Shape::excursion:
            r.base = uniform(50, limit - 3);
            r.target = uniform(limit, limit + 8);
            // The rise may begin up to 10 minutes into the era; until then valueAt() gives the
            // base.
            r.from = now + uniformDuration(seconds(0), minutes(10));
            r.span = uniformDuration(minutes(1), minutes(20));
            break;
        case Shape::oscillation:
            r.amplitude = uniform(0.5, 4);
            r.span = uniformDuration(seconds(20), seconds(400));
            break;
        case Shape::atLimit:
            // Less than one degree over: with a limit of 95 the value is somewhere from 95.00 to
            // 95.99. valueAt() adds no noise to it.
            r.base = limit + uniform(0, 0.99);
            break;
        case Shape::stuck:
            // Either below the limit or at and above it. As the value does not move after its
            // first tick, sensorTick() sends no further event for this CPU, and only reads can
            // show its temperature.
            r.base = chance(0.5) ? uniform(40, limit - 1) : uniform(limit, limit + 6);
            break;
    }
    r.faults = drawFaults(true);
    return r;
}

// Replaces the controller's behaviour as a whole and plans its own next call at the era's end.
// Host state, tokens, settings and open streams carry on across the change.
void World::newEra(TimePoint now)
{
    ++eraNumber_;
    // Starting from defaults ends the last era's rarer faults; token failures, slow token calls
    // and bus restarts are set below only when drawn.
    era_ = Era{};
    era_.end = now + uniformDuration(minutes(10), minutes(90));
    for (int c = 0; c < kCpus; ++c)
    {
        era_.cpu[c] = drawRegime(now, value_[c]);
    }
    // Power reads fail as intermittently as sensor reads.
    era_.power = drawFaults(false);
    era_.posts = drawFaults(false);
    era_.stream = static_cast<StreamMode>(std::uniform_int_distribution<int>(0, 9)(random_));
    // At once in 40% of eras, late in 0.6 * 0.6 = 36% and without effect in the remaining 24%.
    era_.forceOff = chance(0.4) ? ForceOffEffect::atOnce
                                : (chance(0.6) ? ForceOffEffect::late : ForceOffEffect::none);
    era_.forceOffDelay = uniformDuration(seconds(1), seconds(60));
    if (chance(0.1))
    {
        era_.tokenFailure = uniform(0.2, 1);
    }
    if (chance(0.1))
    {
        era_.tokenLatencyMax = uniformDuration(seconds(1), seconds(15));
    }
    era_.wire = drawWire();
    // A restart planned in the last era is still among the actions. Clearing the time keeps
    // tokenAnswer() from counting on it, and the era number captured below makes the old action do
    // nothing when it comes due.
    nextBusRestart_ = kNever;
    if (chance(0.15))
    {
        era_.busRestartEvery = uniformDuration(minutes(1), minutes(15));
        // Must be the very time the action is planned for: tokenAnswer() looks ahead to it to end
        // calls that would still be running then.
        nextBusRestart_ = now + uniformDuration(seconds(0), era_.busRestartEvery);
        at(nextBusRestart_,
           [this, era = eraNumber_](TimePoint t)
           {
               if (era == eraNumber_)
               {
                   busRestart(t);
               }
           });
    }
    trace_.add(
        now, fmt::format("era {}: cpu1 {}{} cpu2 {}{} power{} posts{} stream {} "
                         "forceoff {} token{}{} wire{} bus{}",
                         eraNumber_, shapeName(era_.cpu[0].shape),
                         era_.cpu[0].faults.clean() ? "" : "+faults", shapeName(era_.cpu[1].shape),
                         era_.cpu[1].faults.clean() ? "" : "+faults",
                         era_.power.clean() ? "" : "+faults", era_.posts.clean() ? "" : "+faults",
                         streamModeName(era_.stream), forceOffName(era_.forceOff),
                         era_.tokenFailure > 0 ? "+failing" : "",
                         era_.tokenLatencyMax > seconds(5) ? "+slow" : "",
                         era_.wire.clean() ? "" : "+faults",
                         era_.busRestartEvery > Duration::zero() ? "+restarts" : ""));
    // These two modes act only when a stream is opened, so streams from the last era have to be
    // cut for the listener to meet the refusal.
    if (era_.stream == StreamMode::refused || era_.stream == StreamMode::unauthorized)
    {
        cutStreams(now, false);
    }
    if (chance(0.1))
    {
        at(now + uniformDuration(seconds(0), era_.end - now),
           [this](TimePoint t)
           {
               // Checked when the time comes: if the host is already off, whoever turned it off
               // has planned its return, and no second one is added.
               if (hostOn_)
               {
                   setHost(t, false, "powered off by others");
                   // May fall in a later era. setHost() ignores it if the host is on by then.
                   at(t + uniformDuration(minutes(1), minutes(20)),
                      [this](TimePoint t2) { setHost(t2, true, "powered on by others"); });
               }
           });
    }
    at(era_.end, [this](TimePoint t) { newEra(t); });
}

double World::valueAt(int cpu, TimePoint now)
{
    const CpuRegime& r = era_.cpu[cpu];
    // Drawn before the shape is looked at, so that each call takes this draw, even for the shapes
    // that leave it unused.
    const double noise = uniform(-0.4, 0.4);
    switch (r.shape)
    {
        case Shape::steady:
            return r.base + noise;
        case Shape::ramp:
        {
            // The share of the span gone by, held at 1 afterwards so that the target stays until
            // the era ends. From 60 to 90 over 10 minutes, the value after 5 minutes is 60 + 30 *
            // 0.5 = 75, plus noise. The floor of one second rules out a division by zero.
            const double f =
                std::min(1.0, std::chrono::duration<double>(now - r.from).count() /
                                  std::max(1.0, std::chrono::duration<double>(r.span).count()));
            return r.base + (r.target - r.base) * f + noise;
        }
        case Shape::spikes:
        {
            // A spike lasts one or a few sensor ticks: shorter than the dwell.
            if (value_[cpu] >= effect_.limit && chance(0.6))
            {
                return effect_.limit + r.amplitude + noise;
            }
            return chance(0.03) ? effect_.limit + r.amplitude : r.base + noise;
        }
        case Shape::excursion:
            return (now >= r.from && now < r.from + r.span) ? r.target + noise : r.base + noise;
        case Shape::oscillation:
        {
            const double phase = std::chrono::duration<double>(now - r.from).count() /
                                 std::chrono::duration<double>(r.span).count();
            // Swings around half a degree below the limit. An amplitude of 0.5 just touches the
            // limit; one of 4 runs from 4.5 below to 3.5 above.
            return effect_.limit - 0.5 + r.amplitude * std::sin(2 * std::numbers::pi * phase);
        }
        case Shape::atLimit:
        case Shape::stuck:
            return r.base;
    }
    return r.base;
}

// Moves the temperatures, sends the events and then has the oracle compare the service's health
// with the world. Plans its own next tick.
void World::sensorTick(TimePoint now)
{
    for (int c = 0; c < kCpus; ++c)
    {
        // Two decimals, as the reply shows them: 61.237 becomes 61.24. The comparison below then
        // sees only changes a reader could see.
        const double v = std::round(valueAt(c, now) * 100) / 100;
        if (v != value_[c])
        {
            // Stored before the event goes out, so that a read prompted by the event is answered
            // with the new value.
            value_[c] = v;
            emitEvent(now, cpuPaths()[static_cast<std::size_t>(c)]);
        }
    }
    if (era_.stream == StreamMode::otherSensors || chance(0.05))
    {
        emitEvent(now, "/redfish/v1/Chassis/System.Embedded.1/Sensors/SystemBoardInletTemp");
    }
    // The snapshot that the health document and the metrics are both made
    // from, as the document shows it.
    const HealthSnapshot health = protectionHealth().snapshot();
    HealthSeen seen;
    seen.protection = health.protection;
    for (int i = 0; i < health.watchedCpus; ++i)
    {
        const HealthSnapshot::Cpu& cpu = health.cpus[i];
        HealthSeen::Cpu c;
        if (cpu.reading)
        {
            c.ageSeconds = cpu.ageSeconds.value_or(0);
            c.reading = *cpu.reading;
        }
        // Pushed even without a reading: the position in the list says which CPU it is, and
        // skipping one would shift those after it.
        seen.cpus.push_back(c);
    }
    // Remembered so that the document is traced only at the check that broke the run.
    const bool wasBroken = oracle_.broken();
    oracle_.check(now, seen);
    if (!wasBroken && oracle_.broken())
    {
        trace_.add(now, "health document: " + boost::json::serialize(healthDocument(health)));
    }
    at(now + kSensorTick, [this](TimePoint t) { sensorTick(t); });
}

void World::emitEvent(TimePoint now, const std::string& sensorPath)
{
    // A lost event takes no number, since the id is raised further down. The listener therefore
    // sees no gap in the ids that could tell it something is missing.
    if (era_.stream == StreamMode::silent || (era_.stream == StreamMode::lossy && chance(0.5)))
    {
        return;
    }
    const std::string text =
        eventText(++eventId_, era_.stream == StreamMode::unsendableIds, sensorPath);
    int sent = 0;
    for (auto& weak : streams_)
    {
        // The world holds streams weakly: the connection owns the body, and one that is gone or
        // closed is passed over.
        if (auto body = weak.lock(); body && body->open())
        {
            body->append(text);
            if (era_.stream == StreamMode::duplicates)
            {
                // The same text again, id included.
                body->append(text);
            }
            ++sent;
        }
    }
    if (sent > 0)
    {
        trace_.add(now, "event " + std::to_string(eventId_) + " " + sensorPath);
    }
}

void World::cutStreams(TimePoint now, bool clean)
{
    for (auto& weak : streams_)
    {
        endStream(weak, clean, now);
    }
    streams_.clear();
}

// Safe to call late: a planned end may come due after the client has dropped the stream, and then
// neither ends it again nor adds a trace line. A clean end reaches the client as end of file, the
// other as a reset connection.
void World::endStream(const std::weak_ptr<StreamBody>& weak, bool clean, TimePoint now)
{
    if (auto body = weak.lock(); body && body->open())
    {
        body->end(clean ? endOfStream() : makeError("read body: connection reset by peer"));
        trace_.add(now, clean ? "stream ended" : "stream cut");
    }
}

void World::operatorChange(TimePoint now)
{
    const int what = std::uniform_int_distribution<int>(0, 5)(random_);
    auto pick = [this](std::initializer_list<const char*> values)
    {
        const auto i = std::uniform_int_distribution<std::size_t>(0, values.size() - 1)(random_);
        return std::string(*(values.begin() + static_cast<std::ptrdiff_t>(i)));
    };
    switch (what)
    {
        case 0:
        case 1:
            // Some values are wrong on purpose. "x" is no number and falls back to the default in
            // applySettings(), while "-3" is one and is passed on as -3.
            stored_[kHysteresisKey] = pick({"0", "1", "5", "10", "30", "45", "60", "-3", "x"});
            break;
        case 2:
            stored_[kOffsetKey] = pick({"3", "4", "5", "6", "8", "10", "oops"});
            break;
        case 3:
            stored_[kShutdownOptionKey] = "No";
            // "No" is temporary. If it is set again before this action runs, the first return to
            // "Yes" ends both.
            at(now + uniformDuration(minutes(1), minutes(40)),
               [this](TimePoint t)
               {
                   stored_[kShutdownOptionKey] = "Yes";
                   applySettings(t);
               });
            break;
        case 4:
            stored_.erase(kHysteresisKey);
            break;
        default:
            stored_.erase(kOffsetKey);
            break;
    }
    applySettings(now);
    at(now + uniformDuration(minutes(5), minutes(90)), [this](TimePoint t) { operatorChange(t); });
}

// Works out the settings in force from the stored text, then gives the text to the service through
// the item store and the result to the oracle. Call it after each change to stored_, or the two
// would go by different settings.
void World::applySettings(TimePoint now)
{
    auto number = [this](const char* key, std::int32_t fallback)
    {
        const auto it = stored_.find(key);
        if (it == stored_.end())
        {
            return fallback;
        }
        try
        {
            std::size_t used = 0;
            const int v = std::stoi(it->second, &used);
            // stoi stops at the first character that is no digit, so the length used is compared
            // too: "5x" would give 5 but counts as malformed. Text without a number and values out
            // of range throw and end up at the same fallback.
            return used == it->second.size() ? v : fallback;
        }
        catch (const std::exception&)
        {
            return fallback;
        }
    };
    // The offset is taken off the base, so a larger one lowers the limit: going from 5 to 8 brings
    // it down by 3 degrees.
    effect_.limit = static_cast<std::int32_t>(kBaseThreshold) - number(kOffsetKey, 5);
    effect_.hysteresis = number(kHysteresisKey, 30);
    const auto opt = stored_.find(kShutdownOptionKey);
    effect_.shutdownOptNo = opt != stored_.end() && opt->second == kShutdownOptionOff;
    {
        std::unique_lock<std::shared_mutex> lock(itemStore().mutex);
        Section& section = itemStore().items[kSettingsSection];
        // Keys the operator erased must vanish from the store as well. Clearing and filling under
        // one lock keeps a reader from finding the section half written.
        section.clear();
        for (const auto& [k, v] : stored_)
        {
            section[k] = v;
        }
    }
    trace_.add(now,
               fmt::format("operator: limit {} hysteresis {}{}", effect_.limit, effect_.hysteresis,
                           effect_.shutdownOptNo ? " ShutdownOpt No" : ""));
    oracle_.settings(now, effect_);
}

void World::setHost(TimePoint now, bool on, const std::string& why)
{
    // Repeated orders are dropped here, which lets callers plan a power-on without knowing what
    // else happens to the host meanwhile.
    if (hostOn_ == on)
    {
        return;
    }
    hostOn_ = on;
    trace_.add(now, std::string("host ") + (on ? "on" : "off") + " (" + why + ")");
    oracle_.hostPower(now, on);
}

void World::applyForceOff(TimePoint now)
{
    // The effect and its delay are settled by the era in which the request is taken in, even if a
    // new era starts before the host goes off.
    if (!hostOn_ || era_.forceOff == ForceOffEffect::none)
    {
        return;
    }
    const Duration delay =
        era_.forceOff == ForceOffEffect::atOnce ? Duration::zero() : era_.forceOffDelay;
    // Even an immediate effect goes through the action list, so the host's state does not change
    // in the middle of begin().
    at(now + delay,
       [this](TimePoint t)
       {
           // With two requests pending, the second may find the host already off; it then plans no
           // power-on of its own.
           if (hostOn_)
           {
               setHost(t, false, "forced off");
               at(t + uniformDuration(minutes(2), minutes(15)),
                  [this](TimePoint t2) { setHost(t2, true, "powered on again"); });
           }
       });
}

Exchange World::answerStream(const HttpRequest& request, TimePoint now)
{
    Exchange ex;
    ex.replyAt = now + uniformDuration(milliseconds(5), milliseconds(200));
    ex.what = "stream open";
    // The token is checked before the refusal, so a stale token gets 401 even in an era that
    // refuses streams with 503.
    if (!bearerIs(request.header(kAuthorizationHeader), validToken_) ||
        era_.stream == StreamMode::unauthorized)
    {
        ex.status = 401;
        return ex;
    }
    if (era_.stream == StreamMode::refused)
    {
        ex.status = 503;
        return ex;
    }
    ex.stream = std::make_shared<StreamBody>(*scheduler_);
    // A stream that has ended or was closed never opens again: forget it,
    // so that an event goes through the open ones only.
    std::erase_if(streams_,
                  [](const std::weak_ptr<StreamBody>& weak)
                  {
                      const auto body = weak.lock();
                      return !body || !body->open();
                  });
    streams_.emplace_back(ex.stream);
    // The planned end must not own the body, or it would keep a stream alive after its connection
    // has let it go.
    std::weak_ptr<StreamBody> weak = ex.stream;
    if (era_.stream == StreamMode::cuts || era_.stream == StreamMode::cleanEnds)
    {
        const bool clean = era_.stream == StreamMode::cleanEnds;
        const Duration life = clean ? uniformDuration(seconds(0), minutes(5))
                                    : uniformDuration(seconds(30), minutes(10));
        at(ex.replyAt + life, [this, weak, clean](TimePoint t) { endStream(weak, clean, t); });
    }
    return ex;
}

Duration World::acceptDelay(TimePoint now)
{
    // The delay is drawn at connect time, but begin() charges only what is left of it. Connected
    // at 10 s and accepted 3 s late, a request sent at 11 s waits 2 s more.
    if (released() || !chance(era_.wire.acceptLate))
    {
        return Duration::zero();
    }
    const Duration late = uniformDuration(milliseconds(200), seconds(14));
    trace_.add(now, fmt::format("connection accepted {} ms late",
                                std::chrono::duration_cast<milliseconds>(late).count()));
    return late;
}

// Settles the exchange in advance: what the controller does, whether and when it replies, and how
// the connection fails. The connection then only plays this out, with a sensor's value filled in
// later by answer(). until is the client's deadline; lost means the idle connection closed as the
// request was sent.
Exchange World::begin(const HttpRequest& request, TimePoint now, TimePoint takenInAt,
                      TimePoint until, bool lost)
{
    // A reset that is due now ends the client's read without a wait.
    if (released())
    {
        Exchange ex;
        ex.fate = Exchange::Fate::dropped;
        ex.cut = Exchange::Cut::reset;
        ex.replyAt = now;
        ex.endAt = now;
        return ex;
    }
    // Accepted late: the request waits unread until then.
    const Duration late = std::max(Duration::zero(), takenInAt - now);
    if (request.stream)
    {
        Exchange ex = answerStream(request, now);
        ex.replyAt += late;
        ex.endAt = std::min(ex.replyAt, until);
        trace_.add(now, fmt::format("stream open -> {}", ex.status));
        return ex;
    }
    Exchange ex;
    ex.sentAt = now;
    const std::string& target = request.target;
    const int cpu = watchedCpuOf(target);
    const bool isPost = request.method == "POST";
    const bool isReset = isPost && target == kResetPath;
    const bool isComment = isPost && target == kTqCommentPath;
    // Reads other than those of a CPU, the liquid cooling setting among them, share the power
    // reads' faults.
    const FaultMix& mix = cpu > 0 ? era_.cpu[cpu - 1].faults : isPost ? era_.posts : era_.power;
    ex.what = cpu > 0     ? "GET cpu" + std::to_string(cpu)
              : isReset   ? std::string("POST ForceOff")
              : isComment ? std::string("POST comment")
                          : request.method + " " + target.substr(0, 60);
    ex.readCpu = cpu;
    ex.powerRead = target == kPowerStatePath;
    ex.forceOff = isReset;
    ex.shutdownComment = isComment && request.body.find(kShutdownComment) != std::string::npos;
    ex.announcement = isComment && !ex.shutdownComment;
    // The client sending a read again at once, after its reused connection
    // failed before any reply byte: the same ask.
    ex.key = request.method + " " + target;
    // Both the request and the virtual instant must match. A GET that failed at 812.350 and is
    // sent again at 812.350 continues the same ask; at 812.351 it would be a new one. The mark is
    // cleared at once, so it serves the next non-stream request only.
    ex.continued = sentAgain_ && sentAgain_->first == ex.key && sentAgain_->second == now;
    sentAgain_.reset();
    if (cpu > 0 && !ex.continued)
    {
        oracle_.readAsked(now, cpu);
    }
    if (ex.powerRead && !ex.continued)
    {
        oracle_.powerReadAsked(now);
    }
    // Needs no test for a continued exchange: the connection marks only GET and HEAD as sent
    // again.
    if (ex.forceOff)
    {
        oracle_.forceOffSent(now);
    }
    if (ex.shutdownComment)
    {
        oracle_.shutdownCommentSent(now);
    }
    ex.replyAt = now + late + uniformDuration(milliseconds(2), milliseconds(800));
    if (lost || takenInAt >= until)
    {
        // The connection's close crossed the request, or the controller
        // accepts the connection only after the client gave up: never read.
        ex.fate = lost ? Exchange::Fate::dropped : Exchange::Fate::never;
        ex.cut = lost ? Exchange::Cut::reset : Exchange::Cut::stall;
        ex.replyAt = lost ? now : kNever;
        ex.endAt = lost ? now : until;
        // This path returns before drawReplyWire(), so it reports the time in flight itself. It
        // also returns before an action could be applied: the controller never saw the request.
        oracle_.inFlight(now, ex.endAt, false, ex.continued, ex.announcement);
        trace_.add(now, ex.what + (lost ? " lost: the idle connection closed as it was sent"
                                        : " never read: accepted after the deadline"));
        return ex;
    }
    // Refused before anything is applied, so a ForceOff that meets a 401 does not count as
    // received. A valid token can be refused too, at the era's rate.
    if (!bearerIs(request.header(kAuthorizationHeader), validToken_) || chance(mix.unauthorized))
    {
        ex.status = 401;
        ex.body = "{}";
        drawReplyWire(ex, until);
        trace_.add(now, ex.what + " -> 401");
        return ex;
    }
    // The fate of the exchange.
    bool applied = true;
    // Each fault is tried only if those before it missed. With all four at 0.1 they come out at
    // 10%, 9%, 8.1% and about 7.3%. A drop before leaves the action undone, a hang does it half
    // the time, and a drop after does it but loses the reply.
    if (chance(mix.dropBefore))
    {
        ex.fate = Exchange::Fate::dropped;
        applied = false;
    }
    else if (chance(mix.hang))
    {
        ex.fate = Exchange::Fate::never;
        ex.replyAt = kNever;
        applied = chance(0.5);
    }
    else if (chance(mix.dropAfter))
    {
        ex.fate = Exchange::Fate::dropped;
    }
    else if (chance(mix.slow))
    {
        // Replaces the reply time drawn earlier and does not add to it.
        ex.replyAt = now + late + uniformDuration(seconds(2), seconds(15));
    }
    // Only an exchange that gets a reply can carry an error status; a slow reply can be an error
    // too.
    if (ex.fate == Exchange::Fate::reply)
    {
        if (chance(mix.notFound))
        {
            ex.status = 404;
            applied = false;
        }
        else if (chance(mix.serverError))
        {
            ex.status = chance(0.5) ? 500 : 503;
            applied = false;
        }
    }
    if (isPost)
    {
        // Sent is sent: an action the controller took in counts, whatever
        // became of it.
        const bool takenIn = ex.fate != Exchange::Fate::dropped || applied;
        // Received and applied differ: a ForceOff answered with 500 is reported as received,
        // though the host stays on. Only a connection dropped beforehand means it was not
        // received.
        if (isReset && takenIn)
        {
            oracle_.forceOffReceived(now);
        }
        if (isReset && applied)
        {
            applyForceOff(now);
        }
        if (ex.shutdownComment && takenIn)
        {
            oracle_.shutdownCommentReceived(now);
        }
        ex.body = "{}";
    }
    else if (cpu > 0)
    {
        // The temperature is not taken here: answer() reads it when the reply is due, so a slow
        // reply carries the later value.
        ex.sensorCpu = cpu;
        ex.nonsense = chance(mix.nonsense);
    }
    else if (target == kPowerStatePath)
    {
        // Unlike a temperature, the power state is the one at the time of the request, even if the
        // host changes before the reply goes out.
        ex.powerOn = hostOn_;
        ex.body = std::string("{\"PowerState\":\"") + (hostOn_ ? "On" : "Off") + "\"}";
    }
    else if (target.find(kLiquidCoolSettingAttr) != std::string::npos)
    {
        ex.liquidCooling = liquidCooling_;
        ex.body = std::string("{\"Attributes\":{\"") + kLiquidCoolSettingAttr + "\":\"" +
                  (liquidCooling_ ? "Enabled" : "Disabled") + "\"}}";
    }
    else
    {
        ex.status = 404;
    }
    drawReplyWire(ex, until);
    trace_.add(now, fmt::format("{} received{}{}", ex.what, applied ? "" : " (not applied)",
                                ex.fate == Exchange::Fate::never     ? ", never answered"
                                : ex.fate == Exchange::Fate::dropped ? ", connection dropped"
                                                                     : ""));
    return ex;
}

// Draws how the reply travels and derives endAt, the moment the exchange is over for the client.
// Expects fate, status and replyAt to be final.
void World::drawReplyWire(Exchange& ex, TimePoint until)
{
    Duration span{};
    // A 401 comes whole: the oracle chains the token call and the request
    // sent again to its end.
    if (ex.fate == Exchange::Fate::reply && ex.status != 401)
    {
        if (chance(era_.wire.trickle))
        {
            span = uniformDuration(milliseconds(100), seconds(14));
            // Holds the whole span, not the gap between two bytes; the connection divides it into
            // steps. A trickled reply may also stall or be reset.
            ex.byteGap = span;
        }
        if (chance(era_.wire.stall))
        {
            ex.cut = Exchange::Cut::stall;
            ex.cutAfter = uniform(0.05, 0.95);
        }
        else if (chance(era_.wire.resetMidReply))
        {
            ex.cut = Exchange::Cut::reset;
            ex.cutAfter = uniform(0.05, 0.95);
        }
    }
    else if (ex.fate != Exchange::Fate::reply)
    {
        // Reset before the reply began, or no reply at all.
        ex.cut = ex.fate == Exchange::Fate::dropped ? Exchange::Cut::reset : Exchange::Cut::stall;
    }
    // The trickle spreads the reply's bytes evenly over its span; a reset
    // comes as the last byte before it is due.
    const auto spanUntil = [&](double share)
    {
        // With a span of 10 s and a share of 0.3, this is 3 s after replyAt. Without a trickle the
        // span is zero and the result is replyAt itself, which is also where a dropped exchange
        // gets its reset.
        return ex.replyAt +
               std::chrono::duration_cast<Duration>(std::chrono::duration<double, Duration::period>(
                   static_cast<double>(span.count()) * share));
    };
    switch (ex.cut)
    {
        case Exchange::Cut::none:
            ex.endAt = std::min(spanUntil(1.0), until);
            break;
        case Exchange::Cut::stall:
            // The client waits out its deadline. replyAt must not be used here, as it is kNever
            // for a request that is never answered.
            ex.endAt = until;
            break;
        case Exchange::Cut::reset:
            ex.endAt = std::min(spanUntil(ex.cutAfter), until);
            break;
    }
    // Counts only if the 401 is in before the deadline; otherwise the client has given up and does
    // not see it.
    ex.unauthorized = ex.status == 401 && ex.cut == Exchange::Cut::none && ex.endAt < until;
    // Known from the start, so that a check at the very end of the stall
    // already allows for it.
    oracle_.inFlight(ex.sentAt, ex.endAt, ex.unauthorized, ex.continued, ex.announcement);
}

// Called once the reply is due, not when the request comes in, so that a sensor read gets the
// value of this moment. It also notes in the exchange what was sent, for finish().
Reply World::answer(Exchange& ex, TimePoint)
{
    Reply reply;
    reply.status = ex.status;
    reply.body = ex.body;
    if (released() || ex.stream)
    {
        return reply;
    }
    if (ex.sensorCpu > 0 && ex.status == 200)
    {
        const double v = value_[ex.sensorCpu - 1];
        if (ex.nonsense)
        {
            const char* const nonsense[] = {"1e400", "-1e400", "1e12", "\"hot\"", "null"};
            // One draw more than the list has entries: 5 stands for an object without any reading.
            const auto i = std::uniform_int_distribution<int>(0, 5)(random_);
            reply.body = i == 5 ? "{}" : std::string("{\"Reading\":") + nonsense[i] + "}";
        }
        else
        {
            reply.body = fmt::format("{{\"Reading\":{}}}", v);
            // Set for a real reading only. Nonsense leaves it empty, and finish() then reports the
            // read as ended without a temperature.
            ex.temperature = v;
        }
    }
    ex.body = reply.body;
    return reply;
}

// Reports the end of an exchange to the oracle and the trace. answered means the reply reached the
// client, at least its head; why is used only when it did not.
void World::finish(Exchange& ex, TimePoint now, bool answered, const char* why, bool sentAgain)
{
    if (released())
    {
        return;
    }
    if (!answered)
    {
        trace_.add(now, ex.what + " -> " + why + (sentAgain ? ", sent again" : ""));
        if (sentAgain)
        {
            // The oracle is not told of an end: the ask stays open, and begin() recognises the
            // repeat by this key and time.
            sentAgain_ = std::make_pair(ex.key, now);
        }
        else
        {
            // Status 0 stands for no answer.
            ended(ex, now, 0);
        }
        return;
    }
    if (ex.temperature)
    {
        oracle_.readEnded(now, ex.sensorCpu, ex.status, *ex.temperature);
        // The read has just been reported with its temperature; clearing this keeps ended() from
        // reporting it a second time.
        ex.readCpu = 0;
    }
    ended(ex, now, ex.status);
    trace_.add(now, ex.what + " -> " + std::to_string(ex.status) + " " + ex.body.substr(0, 40));
}

IdleFate World::idleFate(TimePoint now)
{
    IdleFate fate;
    if (released())
    {
        return fate;
    }
    // At most one of the two happens: the close comes up to 30 s later, or else the next request
    // on this connection is lost in begin().
    if (chance(era_.wire.idleClose))
    {
        fate.closedAt = now + uniformDuration(milliseconds(0), seconds(30));
    }
    else if (chance(era_.wire.idleRace))
    {
        fate.crossesNext = true;
    }
    return fate;
}

void World::ended(const Exchange& ex, TimePoint now, int status)
{
    if (ex.readCpu > 0)
    {
        oracle_.readEnded(now, ex.readCpu, status, std::nullopt);
    }
    if (ex.powerRead)
    {
        // The state counts only if the client got it, so with another status the oracle is told of
        // none.
        oracle_.powerReadEnded(now, status, status == 200 ? ex.powerOn : std::nullopt);
    }
    // Asks whether the setting was part of this exchange, not whether it is enabled.
    if (ex.liquidCooling && status == 200)
    {
        oracle_.liquidCoolingAnswered(now, *ex.liquidCooling);
    }
    if (ex.shutdownComment)
    {
        oracle_.shutdownCommentEnded(now, status);
    }
    if (ex.forceOff)
    {
        oracle_.forceOffEnded(now, status);
    }
}

World::TokenAnswer World::tokenCall(TimePoint now)
{
    TokenAnswer a = tokenAnswer(now);
    if (!released())
    {
        // A call slower than its deadline is over for the caller at the deadline, so no more than
        // that is counted.
        oracle_.inFlight(now, now + std::min(a.latency, kTokenCallDeadline));
    }
    return a;
}

void World::tokenCallEnded(TimePoint start, TimePoint now, bool fresh)
{
    if (!released())
    {
        oracle_.tokenRefresh(start, now, fresh);
    }
}

World::TokenAnswer World::tokenAnswer(TimePoint now)
{
    TokenAnswer a;
    if (released())
    {
        a.token = {"", makeError("GetHTTPToken: the service is stopping")};
        return a;
    }
    a.latency = uniformDuration(milliseconds(1), era_.tokenLatencyMax);
    if (now < reregisteredAt_)
    {
        // The daemon closed the connection and the watcher has not
        // registered again yet: the call registers first, sharing its time;
        // while the daemon is still away that fails at once.
        if (now < busUpAt_)
        {
            a.latency = uniformDuration(milliseconds(1), milliseconds(20));
            a.token = {"", makeError("bus connection: Connection refused")};
            trace_.add(now, "token call -> bus away");
            return a;
        }
        a.latency += uniformDuration(milliseconds(5), milliseconds(300));
        // This call does the registering, so calls made after it ends no longer pay for it.
        reregisteredAt_ = now + a.latency;
    }
    // A call begun at 100 s that would take 8 s, with a restart due at 103 s, fails after 3 s.
    if (nextBusRestart_ > now && nextBusRestart_ < now + a.latency)
    {
        // The daemon restarts during the call: the call ends with the
        // connection.
        a.latency = nextBusRestart_ - now;
        a.token = {"", makeError("GetHTTPToken: Connection reset by peer")};
        trace_.add(now, "token call -> bus closed during the call");
        return a;
    }
    if (chance(era_.tokenFailure))
    {
        a.token = {"", makeError("GetHTTPToken: org.freedesktop.DBus.Error.ServiceUnknown")};
        trace_.add(now, "token call -> failure");
    }
    else
    {
        // The token valid when the call starts. If it is rotated while the call is under way, the
        // caller receives a stale one and meets a 401 with it.
        a.token = {validToken_, Error()};
        trace_.add(now, "token call -> " + validToken_);
    }
    return a;
}

void World::busRestart(TimePoint now)
{
    // The daemon is away for a while; the session's watcher tries to
    // register again at once, then every 5 s, and gets through with the
    // first attempt after the daemon is back.
    const Duration away = uniformDuration(milliseconds(200), seconds(12));
    busUpAt_ = now + away;
    const Duration retry = std::chrono::seconds(5);
    // Rounds up to whole retries: away for 7 s needs two and gives 10 s, away for exactly 5 s
    // needs one. The time away is never zero, so there is at least one.
    const auto attempts = (away.count() + retry.count() - 1) / retry.count();
    reregisteredAt_ = now + retry * attempts + uniformDuration(milliseconds(5), milliseconds(300));
    trace_.add(now, fmt::format("bus daemon restarts, back at {}, registered again by {}",
                                secondsText(busUpAt_), secondsText(reregisteredAt_)));
    if (era_.busRestartEvery > Duration::zero())
    {
        // Between 1 s and twice the era's interval, so restarts come at about that interval on
        // average but not regularly.
        const TimePoint next = now + uniformDuration(seconds(1), 2 * era_.busRestartEvery);
        nextBusRestart_ = next;
        at(next,
           [this, era = eraNumber_](TimePoint t)
           {
               if (era == eraNumber_)
               {
                   busRestart(t);
               }
           });
    }
}

void World::rotateToken(TimePoint now)
{
    // The old token stops working at once; requests that carry it get 401 until the client fetches
    // the new one. Streams already open are not touched.
    validToken_ = "token-" + std::to_string(++tokenNumber_);
    trace_.add(now, "token expired, now " + validToken_);
    at(now + uniformDuration(minutes(10), minutes(60)), [this](TimePoint t) { rotateToken(t); });
}

void World::release()
{
    // Nothing here sets this back: a released world stays released.
    released_.store(true);
}

TimePoint World::nextEventAt()
{
    return actions_.empty() ? kNever : actions_.begin()->first;
}

void World::runDue(TimePoint now)
{
    // Checked before each action, so nothing more runs once the oracle is broken or the end is
    // reached, even if it is due.
    while (!actions_.empty() && actions_.begin()->first <= now && !finished())
    {
        // Taken out before it runs, because the action may plan new ones. It is handed its planned
        // time and not now, so trace lines and follow-ups do not drift when it runs late.
        auto node = actions_.extract(actions_.begin());
        node.mapped()(node.key());
    }
}

bool World::finished()
{
    // Before attach() there is no clock to ask, and only a broken oracle ends the run.
    return oracle_.broken() || (scheduler_ != nullptr && scheduler_->now() >= end_);
}

} // namespace tg::sim
