#pragma once
// Scenario actions and scenario files.
//
// One action per line; the same words work live through `bmc-sim ctl ROOT`:
//
//   cpu1 60                      CPU 1 reads 60 from now on
//   cpu1 ramp 96 over 3s         a straight ramp from the current reading
//   cpu1 spike 97 for 2s         97 for 2 s, then the earlier profile again
//   power on | power off         "off" stays off until "power on"
//   event cpu1                   send a sensor event for CPU 1 now
//   fault stream-end             end every event stream cleanly
//   fault stream-drop            cut every event stream
//   fault status 401             answer the next request with 401
//   fault status 503 5s          answer every request with 503 for 5 s
//   fault stream-status 503 80s  answer the event path (only) with 503 for 80 s;
//                                without a length, its next request only;
//                                "reason TEXT..." after it sends TEXT (its words
//                                joined by one space) as the reason phrase
//   fault stream-silent 80s      every event stream, open or opened meanwhile,
//                                stays open and writes nothing for 80 s
//   fault raw-id cr | nul        send a CPU 1 event whose id holds a raw CR or
//                                NUL ("id: 7\r7"), then cut every stream
//   fault action-drop [reset|comment] [20s]
//                                carry out the next action (or every one for
//                                20 s), then cut its connection unanswered
//   fault socket-off 4s          remove the controller's socket for 4 s
//   fault cert-foreign 12s       serve a leaf from an unknown CA for 12 s
//                                (open connections are cut), then the first again
//   fault hang GET CPU2Temp [20s] [for 30s]
//                                the next GET whose path holds "CPU2Temp" (or
//                                every one for 30 s) is read and never
//                                answered: held 20 s (without a time, until
//                                `fault clear`), then its connection is cut;
//                                "*" matches any method
//   fault fail GET CPU2Temp 500 [for 30s]
//                                the same requests answered with a status
//   fault huge-reply GET CPU1Temp 300MiB [for 30s]
//                                the same requests answered 200 with a chunked
//                                JSON body holding a 300 MiB string of spaces
//   fault huge-line 300MiB       every open event stream gets one 300 MiB
//                                "data:" line (events wait until it is out)
//   fault stream-end-at-once 10s every event stream opened in 10 s is
//                                answered 200 and ended at once
//   fault close-each 60s         every reply for 60 s closes its connection
//   fault events-only cpu1 [every 20s]
//                                sensor events (on a change, and periodic:
//                                every 20 s, or the usual period) go out for
//                                CPU 1 only; `event cpu2` still sends one
//   flood 10000 30s              10,000 events/s, malformed ones mixed in, for 30 s
//   fault clear                  forget injected statuses, request faults (held
//                                requests are let go), dropped replies, stream
//                                faults, closing replies, per-CPU events and
//                                a stream silence
//   fault bus-restart            restart the system bus daemon (every bus
//                                connection ends; the plug-in manager comes back)
//   fault manager-off 10s        the plug-in manager leaves the bus for 10 s
//   attr System.Embedded.1 ThermalConfig.1.LiquidCoolSetting Disabled
//   manufacturer AMD | threshold 100
//   mark some text               a line in the timeline
//
// A scenario file holds lines "at <time> <action>", with blank lines and
// lines starting with "#" ignored. Times and lengths are a number with
// "ms", "s" or "m" (a bare number is seconds): "at 1.5s cpu2 ramp 80 over 10s".
// Steps run in time order, steps with equal times in file order.

#include "common/clock.hpp"
#include "common/error.hpp"
#include "request_faults.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tg::bmcsim
{

struct Action
{
    enum class Kind
    {
        cpuSet,
        cpuRamp,
        cpuSpike,
        powerOn,
        powerOff,
        event,
        faultStreamEnd,
        faultStreamDrop,
        faultStatus,
        faultStreamStatus,
        faultStreamSilent,
        faultRawId,
        faultActionDrop,
        faultSocketOff,
        faultCertForeign,
        flood,
        faultBusRestart,
        faultManagerOff,
        faultClear,
        faultRequest,
        faultHugeLine,
        faultStreamEndAtOnce,
        faultCloseEach,
        faultEventsOnly,
        attribute,
        manufacturer,
        threshold,
        mark,
    };
    Kind kind = Kind::mark;
    int cpu = 0;
    double value = 0;
    Duration length{};
    int status = 0;
    std::string manager;
    std::string name;
    std::string text;    // raw-id: "cr" or "nul"; action-drop: "reset", "comment" or empty (both);
                         // stream-status: the reason phrase (empty: the standard one)
    RequestRule request; // faultRequest
    std::uint64_t bytes = 0; // faultHugeLine
};

struct Step
{
    Duration at{};
    Action action;
    std::string source; // the line as written, for the timeline
};

std::vector<std::string> splitWords(std::string_view line);
Result<Action> parseAction(const std::vector<std::string>& words);
Result<Duration> parseDuration(std::string_view text);
Result<std::vector<Step>> parseScenario(std::string_view text);

// Hands out the steps of a scenario as they fall due.
class ScenarioPlayer
{
  public:
    void start(std::vector<Step> steps, TimePoint now);
    // The steps due at now that were not handed out yet, in order.
    std::vector<Step> due(TimePoint now);
    [[nodiscard]] bool finished() const
    {
        return next_ >= steps_.size();
    }

  private:
    std::vector<Step> steps_;
    std::size_t next_ = 0;
    TimePoint start_{};
};

} // namespace tg::bmcsim
