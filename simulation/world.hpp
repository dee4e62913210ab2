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
// the token call and the bus behave. Each era also draws how the wire under
// the real client behaves (see sim_connection.hpp): replies one byte per
// read, stalled or reset partway, connections closed while idle in the pool
// or accepted late. Sensors are sampled every kSensorTick; a changed value
// is an event on the open streams. The oracle hears every fact.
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
// As the bus session's: a token refresh, registering again included.
inline constexpr Duration kTokenCallDeadline = std::chrono::seconds(10);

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

// How the wire under the client behaves, as probabilities per exchange (per
// connection for acceptLate, per connection going idle for the closes).
struct WireFaults
{
    double trickle = 0;       // the reply comes one byte per read
    double stall = 0;         // the reply stops partway, for good
    double resetMidReply = 0; // the connection is reset partway through the reply
    double idleClose = 0;     // closed while idle in the pool, seen before reuse
    double idleRace = 0;      // closed as the next request arrives: that request is lost
    double acceptLate = 0;    // a new connection is accepted late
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
    WireFaults wire;
    // The bus daemon restarts (closing the service's connection) this often
    // on average; zero: never in this era.
    Duration busRestartEvery{};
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
    // A lifecycle-log comment that is not the shutdown comment: the
    // settings refresh announcing new values.
    bool announcement = false;
    bool forceOff = false;
    std::string body;                  // otherwise the body
    bool nonsense = false;             // the sensor read is answered with no temperature
    std::optional<double> temperature; // the one answered, once the reply is made
    std::shared_ptr<StreamBody> stream;
    std::string what; // for the trace

    // On the wire, drawn when the controller takes the request in.
    enum class Cut
    {
        none,  // the whole reply
        stall, // nothing after cutAfter bytes
        reset, // reset after cutAfter bytes
    };
    Cut cut = Cut::none;
    double cutAfter = 0;       // the share of the reply's bytes sent before the cut
    Duration byteGap{};        // non-zero: one byte per read, each this long after the last
    TimePoint endAt{};         // when the client sees the exchange end (its deadline at the latest)
    bool unauthorized = false; // answered 401 whole
    std::string key;           // method and target
    bool continued = false;    // the client's sending again of the exchange before
};

// The reply as the controller sends it.
struct Reply
{
    int status = 200;
    std::string body;
};

// What becomes of a connection that goes back to the client's pool.
struct IdleFate
{
    std::optional<TimePoint> closedAt; // the controller closes it then
    bool crossesNext = false;          // its close crosses the next request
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
    // A new connection: how late the controller accepts it.
    Duration acceptDelay(TimePoint now);
    // A request written whole at now on a connection the controller takes
    // in at takenInAt; the client gives up at until. lost: the connection's
    // close crossed it, the controller never reads it.
    Exchange begin(const HttpRequest& request, TimePoint now, TimePoint takenInAt, TimePoint until,
                   bool lost = false);
    // The reply, made when its first byte is due.
    Reply answer(Exchange& exchange, TimePoint now);
    // The client has the whole reply (answered) or saw the exchange fail;
    // sentAgain: the client sends the request again at once (the oracle
    // takes the two for one exchange).
    void finish(Exchange& exchange, TimePoint now, bool answered, const char* why,
                bool sentAgain = false);
    // The exchange was answered whole on a keep-alive connection.
    IdleFate idleFate(TimePoint now);

    struct TokenAnswer
    {
        Duration latency{};
        Result<std::string> token;
    };
    // A token call over the bus starting at now (the session's model: the
    // bus may be away or restart during the call).
    TokenAnswer tokenCall(TimePoint now);
    // The token call that started at start ended at now; fresh: with a token.
    void tokenCallEnded(TimePoint start, TimePoint now, bool fresh);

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
    // A fault's probability: none (twice as likely), rare, some or often.
    double faultLevel();
    FaultMix drawFaults(bool sensor);
    WireFaults drawWire();
    // Draws how the reply travels and tells the oracle when the exchange ends.
    void drawReplyWire(Exchange& ex, TimePoint until);
    void busRestart(TimePoint now);
    TokenAnswer tokenAnswer(TimePoint now);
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
    // The bus: the service's connection is closed at a daemon restart and
    // registered again by the session's watcher at reregisteredAt_.
    // The read the client is about to send again (method and target), and when.
    std::optional<std::pair<std::string, TimePoint>> sentAgain_;
    TimePoint reregisteredAt_{};
    TimePoint busUpAt_{};
    TimePoint nextBusRestart_ = kNever;
    // The operator's stored settings: key -> text (absent when missing).
    std::map<std::string, std::string> stored_;
    SettingsInEffect effect_;
};

} // namespace tg::sim
