#pragma once
// The simulated world around the protection, driven by one seed: the
// controller (CPU temperatures, the host's power, its replies and their
// faults, the event stream), the operator (settings changes through the
// store) and the bus (the token call).
//
// Time is cut into eras of 10 to 90 minutes. Each era draws, per CPU, a
// temperature shape (steady, a ramp, spikes shorter than the dwell, a
// sustained excursion, an oscillation around the limit, a value sitting at
// the limit, a stuck sensor) and a mix of reply faults (latency, replies
// that never come, 401, 404, 5xx, connections dropped before or after the
// request was read, values that are no temperature), and for the whole
// controller a stream mode (lossy, duplicated, silent, cut, ended, refused,
// unsendable ids), what a ForceOff does (at once, late or nothing), and how
// the token call behaves. Sensors are sampled every kSensorTick; a changed
// value is an event on the open streams. The oracle hears every fact.
//
// The world is touched only by the thread holding the scheduler's turn or
// by the scheduler itself while every protection thread is parked. After
// release() it answers every exchange with a failure and changes nothing.

#include "common/clock.hpp"
#include "common/error.hpp"
#include "httpclient/http_client.hpp"
#include "oracle.hpp"
#include "scheduler.hpp"
#include "trace.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tg::sim
{

inline constexpr Duration kSensorTick = std::chrono::seconds(5);
inline constexpr int kCpus = 2;
// The CPU facts the protection starts with: an "Intel" CPU whose upper
// critical threshold reads 100, so the shutdown temperature is 100 minus
// the stored offset (5 unless the operator stores another).
inline constexpr double kBaseThreshold = 100.0;

class StreamBody;

// How one kind of request fares, as probabilities per request.
struct FaultMix
{
    double hang = 0;
    double slow = 0;
    double unauthorized = 0;
    double notFound = 0;
    double serverError = 0;
    double dropBefore = 0;
    double dropAfter = 0;
    double nonsense = 0; // sensor reads only
    [[nodiscard]] bool clean() const;
};

enum class Shape
{
    steady,
    ramp,
    spikes,
    excursion,
    oscillation,
    atLimit,
    stuck,
};

enum class StreamMode
{
    normal,
    lossy,
    duplicates,
    silent,
    cuts,
    cleanEnds,
    refused,
    unauthorized,
    unsendableIds,
    otherSensors,
};

enum class ForceOffEffect
{
    atOnce,
    late,
    none,
};

struct CpuRegime
{
    Shape shape = Shape::steady;
    double base = 60;
    double target = 60;
    TimePoint from{};
    Duration span{};
    double amplitude = 0;
    FaultMix faults;
};

struct Era
{
    TimePoint end{};
    CpuRegime cpu[kCpus];
    FaultMix power;
    FaultMix posts;
    StreamMode stream = StreamMode::normal;
    ForceOffEffect forceOff = ForceOffEffect::atOnce;
    Duration forceOffDelay{};
    double tokenFailure = 0;
    Duration tokenLatencyMax = std::chrono::milliseconds(50);
};

// An exchange the controller has taken in and will answer (or not).
struct Exchange
{
    enum class Fate
    {
        reply,
        never,
        dropped,
    };
    Fate fate = Fate::reply;
    TimePoint sentAt{};
    TimePoint replyAt = kNever;
    int status = 200;
    int readCpu = 0;   // a sensor read, whatever its fate
    int sensorCpu = 0; // a sensor read: answered with the value at reply time
    bool powerRead = false;
    std::optional<bool> powerOn;       // the power state the reply gives
    std::optional<bool> liquidCooling; // the liquid-cooling setting the reply gives
    bool shutdownComment = false;
    bool forceOff = false;
    std::string body;      // otherwise the body
    bool nonsense = false; // the sensor read is answered with no temperature
    std::shared_ptr<StreamBody> stream;
    std::string what; // for the trace
};

struct WorldOptions
{
    std::uint64_t seed = 1;
    Duration length = std::chrono::hours(1);
};

class World final : public WorldEvents
{
  public:
    World(const WorldOptions& options, Trace& trace, Oracle& oracle);

    // The scheduler the stream bodies park on; set before the run starts.
    void attach(Scheduler& scheduler);
    // The initial facts, told to the oracle and the store.
    void start();

    // The controller's side of an exchange, on the thread holding the turn.
    Exchange begin(const HttpRequest& request, TimePoint now);
    Result<HttpResponse> complete(Exchange& exchange, TimePoint now);
    void timedOut(const Exchange& exchange, TimePoint now);

    struct TokenAnswer
    {
        Duration latency{};
        Result<std::string> token;
    };
    TokenAnswer tokenCall(TimePoint now);

    // The run is over: answer everything with a failure from now on.
    void release();
    [[nodiscard]] bool released() const
    {
        return released_.load();
    }

    TimePoint nextEventAt() override;
    void runDue(TimePoint now) override;
    bool finished() override;

    [[nodiscard]] TimePoint end() const
    {
        return end_;
    }

  private:
    using Action = std::function<void(TimePoint)>;
    void at(TimePoint t, Action action);

    double uniform(double lo, double hi);
    Duration uniformDuration(Duration lo, Duration hi);
    bool chance(double p);

    void newEra(TimePoint now);
    CpuRegime drawRegime(TimePoint now, double current);
    FaultMix drawFaults(bool sensor);
    // Tells the oracle how an exchange of the service's ended (status 0: no reply).
    void ended(const Exchange& ex, TimePoint now, int status);
    void sensorTick(TimePoint now);
    double valueAt(int cpu, TimePoint now);
    void operatorChange(TimePoint now);
    void applySettings(TimePoint now);
    void setHost(TimePoint now, bool on, const std::string& why);
    void emitEvent(TimePoint now, const std::string& sensorPath);
    void cutStreams(TimePoint now, bool clean);
    // Ends one stream the controller still holds open (a clean end or a cut).
    void endStream(const std::weak_ptr<StreamBody>& weak, bool clean, TimePoint now);

    Exchange answerStream(const HttpRequest& request, TimePoint now);
    void applyForceOff(TimePoint now);
    void rotateToken(TimePoint now);

    Trace& trace_;
    Oracle& oracle_;
    Scheduler* scheduler_ = nullptr;
    std::mt19937_64 random_;
    const TimePoint end_;
    std::multimap<TimePoint, Action> actions_;
    std::atomic<bool> released_{false};

    Era era_;
    int eraNumber_ = 0;
    double value_[kCpus] = {55, 55};
    bool hostOn_ = true;
    bool liquidCooling_ = true;
    std::uint64_t tokenNumber_ = 1;
    std::string validToken_ = "token-1";
    std::uint64_t eventId_ = 0;
    std::vector<std::weak_ptr<StreamBody>> streams_;
    // The operator's stored settings: key -> text (absent when missing).
    std::map<std::string, std::string> stored_;
    SettingsInEffect effect_;
};

} // namespace tg::sim
