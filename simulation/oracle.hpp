#pragma once
// The simulation's invariants, checked against what the simulated controller
// saw and answered, never against what the service says it did:
//
//  - no false power-off: every ForceOff the controller receives follows two
//    temperatures of one CPU, as the controller answered them, whose integer
//    parts are at or over the shutdown temperature in effect, answered at
//    least the hysteresis apart with no hold in effect, and not already used
//    by an earlier ForceOff (so an action sent twice for one decision is
//    caught too; the shutdown comment is held to the same rule);
//  - no missed power-off: while the host is on, no hold is in effect, the
//    controller answers reads and a CPU's temperature stays at or over the
//    limit, a ForceOff is sent within the hysteresis plus kMissedMargin;
//  - readings: under the same conditions every watched CPU is asked for at
//    least every kReadingGapLimit, and once a CPU has had no temperature for
//    longer than that (plus kHealthSlack) the health document does not claim
//    "active".
//
// "In effect" means the settings the operator stored; the limit and the
// hysteresis are worked out here from them, the way the operator's manual
// gives them. A decision may rest on any settings stored during the dwell or
// up to kSettingsSlack before it (the service reads its settings before the
// first reading's request).

#include "common/clock.hpp"
#include "trace.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tg::sim
{

inline constexpr Duration kMissedMargin = std::chrono::seconds(95);
inline constexpr Duration kReadingGapLimit = std::chrono::seconds(65);
inline constexpr Duration kSettingsSlack = std::chrono::seconds(25);
// The health document counts a CPU's reading age from the start of
// monitoring, which may come one settings announcement (a lifecycle-log
// comment, at most one exchange deadline) after the host is on with no hold.
// It starts once the service has seen the host on (a 30 s power poll) and
// announced its settings (a lifecycle-log comment, one exchange deadline).
inline constexpr Duration kHealthSlack = std::chrono::seconds(45);
// An exchange of the loop's that the controller answers slowly or never
// holds every other read back for as long (up to the exchange deadline): the
// reading check wants every CPU read within kAfterBusy of its end.
inline constexpr Duration kAfterBusy = std::chrono::seconds(20);

struct SettingsInEffect
{
    std::int32_t limit = 0;
    std::int32_t hysteresis = 0;
    bool shutdownOptNo = false;
};

class Oracle
{
  public:
    Oracle(int cpus, Trace& trace);

    // The world's facts, each when it happens.
    void settings(TimePoint t, const SettingsInEffect& s);
    void hostPower(TimePoint t, bool on);
    void liquidCooling(TimePoint t, bool enabled);
    // Whether the controller answers the reads monitoring needs for cpu
    // (its sensor, the power state, the token).
    void answering(TimePoint t, int cpu, bool answers);
    // Whether the controller answers power-state reads (a failed one reads
    // as "off", and the service's count of reading ages starts again).
    void powerAnswering(TimePoint t, bool answers);
    // The controller's own value of a CPU's sensor.
    void sampled(TimePoint t, int cpu, double value);
    void readAsked(TimePoint t, int cpu);
    void temperatureAnswered(TimePoint t, int cpu, double value);
    void forceOffReceived(TimePoint t);
    // An exchange of the loop's from sent to answered (or given up): a slow
    // one holds every other read back for as long.
    void exchangeTook(TimePoint sent, TimePoint done);
    // Every ForceOff the service sends, whether or not the controller takes
    // it in (refused as unauthorized, its connection dropped first): the
    // window of the missed power-off check starts again.
    void forceOffSent(TimePoint t);
    void shutdownCommentReceived(TimePoint t);

    // The periodic checks; protection is the health document's "Protection".
    void check(TimePoint t, const std::string& protection);

    [[nodiscard]] bool broken() const
    {
        return !violations_.empty();
    }
    [[nodiscard]] const std::vector<std::string>& violations() const
    {
        return violations_;
    }

  private:
    struct Answer
    {
        TimePoint at;
        std::int64_t integerPart;
        bool usedByForceOff = false;
        bool usedByComment = false;
    };
    struct SettingsChange
    {
        TimePoint at;
        SettingsInEffect s;
    };
    struct Cpu
    {
        double value = 0;
        bool answers = true;
        std::optional<TimePoint> lastAsked;
        std::optional<TimePoint> lastAnswered;
        std::vector<Answer> answers_;
        // Since when the conditions of the checks hold without a break.
        std::optional<TimePoint> watchedSince;
        std::optional<TimePoint> hotSince;
    };

    void fail(TimePoint t, const std::string& what);
    [[nodiscard]] bool held() const;
    void update(TimePoint t);
    // A decision the action may rest on; marks its confirming answer used.
    bool justify(TimePoint t, bool forceOff);
    [[nodiscard]] std::vector<SettingsInEffect> settingsBetween(TimePoint from, TimePoint to) const;

    Trace& trace_;
    std::vector<Cpu> cpus_;
    std::vector<SettingsChange> settings_;
    bool hostOn_ = true;
    bool liquidCooling_ = true;
    bool powerAnswers_ = true;
    // Until when the loop may be held by a slow exchange.
    TimePoint busyUntil_{};
    bool monitoringStarted_ = false;
    // Since when the host is on with no hold, without a break.
    std::optional<TimePoint> monitoredSince_;
    std::vector<std::string> violations_;
};

} // namespace tg::sim
