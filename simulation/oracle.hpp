#pragma once
// The simulation's obligations, judged at every moment from what the
// service asked and what the simulated controller answered, whatever faults
// are in force. Nothing is judged from what the service says it did.
//
// Allowance: an obligation due at D may be met as late as the end of the
// loop's step in hand at D: the exchange (or bus token call) in flight at D,
// counted up to its 10 s deadline, and the one exchange that follows it back
// to back (a step of the loop is a settings announcement or the power gate's
// read, and the read after it). A request refused with 401 is one exchange
// with its token call and its one sending again (each within its own
// deadline); a read the client sends again on a fresh connection (its
// reused one failed before any reply byte) is one exchange and one ask with
// the first sending. A CPU's ask may also wait for a decision that went ahead of it
// (the other CPU's confirming read, its comment and its ForceOff). Nothing
// else moves a deadline.
//
//  - asking: while the host is on or its power state is unknown (the last
//    power read got no answer), the last power read did not answer "Off",
//    and monitoring is not held (ShutdownOpt "No" stored, or no
//    liquid-cooling read answered "Enabled" yet), each watched CPU's sensor
//    is asked for at least every kAskEvery, counted from the later of its
//    last ask and the moment the conditions began. A failed or unanswered
//    ask counts as an ask. After an answered "Off" the power is read again
//    within kPowerPoll (and kPromptly).
//  - deciding: an answered reading at or over the limit (as the service read
//    the settings just before asking) starts a dwell unless that CPU already
//    has one; the confirming ask goes out the hysteresis after the answer,
//    within kPromptly; confirming reads due together go out one after the
//    other, earliest due first. Rules of their own drop or defer a dwell: a settings
//    read that finds monitoring held drops every dwell; an answered "Off"
//    drops every dwell; a shutdown comment drops every dwell, and the wait
//    after a power-off (30 s from the ForceOff's end) defers every
//    confirmation until the power gate after it passes, which it does on an
//    answered "On" or an unanswered power read (a ForceOff sent to a host
//    that is in fact off does no harm). After an answered confirmation at or
//    over the limit, the shutdown comment goes out within kPromptly; the
//    ForceOff within kPromptly of the comment's end (answer, failure or
//    deadline); either refused with 401 is sent again within kPromptly,
//    after a token refresh that began once the 401 was answered. A token
//    refresh (registering again on the bus included) takes at most
//    kAllowanceCap. The power gate's read goes out within kPromptly of the
//    end of the wait, or, when a hold kept the loop, of the hold's next look
//    at the settings (kHoldStep after the hold ended).
//  - no false power-off: every ForceOff the controller takes in follows two
//    temperatures of one CPU, as the controller answered them, whose integer
//    parts are at or over the shutdown temperature in effect, answered at
//    least the hysteresis apart with no hold in effect, and not already used
//    by an earlier ForceOff (so an action sent twice for one decision is
//    caught too; the shutdown comment is held to the same rule). A decision
//    may rest on any settings stored during the dwell or up to kSettingsSlack
//    before it.
//  - health truth, at every sampling step: "active" only while every watched
//    CPU has an answered reading younger than kAskEvery; "host-off" only
//    when the last power read ended with an answered "Off"; while a CPU is
//    owed asks (above) and has had no answered reading for kAskEvery, the
//    document says "degraded"; each CPU's "AgeSeconds" and "Reading" are
//    those of its last answered reading (whole seconds, rounded down).
//
// The judged share: of the simulated CPU-seconds with the host on, those in
// which the asking rule or a hold was in force (the rest: before any
// liquid-cooling read was answered, while the oracle cannot tell whether the
// service may monitor).

#include "common/clock.hpp"
#include "trace.hpp"

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tg::sim
{

inline constexpr Duration kAskEvery = std::chrono::seconds(65);
inline constexpr Duration kPromptly = std::chrono::seconds(1);
inline constexpr Duration kSettingsSlack = std::chrono::seconds(25);
inline constexpr Duration kAllowanceCap = std::chrono::seconds(10);
inline constexpr Duration kWaitAfterPowerOff = std::chrono::seconds(30);
inline constexpr Duration kHoldStep = std::chrono::seconds(30);
inline constexpr Duration kPowerPoll = std::chrono::seconds(30);

struct SettingsInEffect
{
    std::int32_t limit = 0;
    std::int32_t hysteresis = 0;
    bool shutdownOptNo = false;
};

// The health document as the oracle reads it.
struct HealthSeen
{
    std::string protection;
    struct Cpu
    {
        std::optional<std::int64_t> ageSeconds;
        std::optional<std::int64_t> reading;
    };
    std::vector<Cpu> cpus;
};

class Oracle
{
  public:
    Oracle(int cpus, Trace& trace);

    // The world's facts, each when it happens.
    void settings(TimePoint t, const SettingsInEffect& s);
    void hostPower(TimePoint t, bool on);
    // The service read its settings (the store's shutdown option).
    void settingsRead(TimePoint t);

    // An exchange (or token call) of the service's from sent to its end,
    // known when it is sent; unauthorized: answered with 401; continued: the
    // client sending the exchange that ended at sent again (one exchange);
    // announcement: a settings announcement (a lifecycle-log comment other
    // than the shutdown comment).
    void inFlight(TimePoint sent, TimePoint end, bool unauthorized = false, bool continued = false,
                  bool announcement = false);
    void readAsked(TimePoint t, int cpu);
    // status 0: no reply; temperature: answered with one.
    void readEnded(TimePoint t, int cpu, int status, std::optional<double> temperature);
    // on: answered; nothing: no answer.
    void powerReadAsked(TimePoint t);
    void powerReadEnded(TimePoint t, int status, std::optional<bool> on);
    void liquidCoolingAnswered(TimePoint t, bool enabled);
    void shutdownCommentSent(TimePoint t);
    void shutdownCommentEnded(TimePoint t, int status);
    void forceOffSent(TimePoint t);
    void forceOffEnded(TimePoint t, int status);
    // The controller took the action in.
    void forceOffReceived(TimePoint t);
    void shutdownCommentReceived(TimePoint t);
    // A token refresh over the bus from start to end; fresh: it got a token.
    void tokenRefresh(TimePoint start, TimePoint end, bool fresh);

    // The sampling step: the obligations due and the health document.
    void check(TimePoint t, const HealthSeen& health);

    [[nodiscard]] bool broken() const
    {
        return !violations_.empty();
    }
    [[nodiscard]] const std::vector<std::string>& violations() const
    {
        return violations_;
    }
    // Host-on CPU time, and the part of it that was judged.
    [[nodiscard]] Duration hostOnCpuTime() const
    {
        return hostOnCpuTime_;
    }
    [[nodiscard]] Duration judgedCpuTime() const
    {
        return judgedCpuTime_;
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
    struct Dwell
    {
        TimePoint due;
        bool confirming = false; // its confirming ask is out
    };
    // The last confirming read of a CPU: due at, and its exchange's end (with
    // the request sent again after 401), once it has ended. Also the last read
    // asked for once the CPU had gone unasked too long (due at its ask).
    struct Confirmed
    {
        TimePoint due;
        TimePoint asked;
        std::optional<TimePoint> ended;
    };
    struct Cpu
    {
        std::optional<TimePoint> lastAsked;
        std::optional<TimePoint> lastAnswered;
        std::int64_t lastInteger = 0;
        // The settings the service read before its open ask.
        SettingsInEffect askSettings;
        bool retryComing = false; // refused with 401: sent again
        std::optional<Dwell> dwell;
        std::optional<Confirmed> confirmed;
        std::deque<Answer> answers_;
        // When the last read (not a send again after 401) was asked for, and
        // the last read asked for once the CPU had gone unasked for the
        // service's 60 s: such a read may go ahead of another CPU's due
        // confirmation.
        std::optional<TimePoint> readStarted;
        std::optional<Confirmed> overdueAsk;
    };
    // An action owed by a time.
    struct Owed
    {
        TimePoint due;
        std::string what;
    };
    // A decision that went ahead: from its confirming ask to the end of
    // its ForceOff.
    struct Sequence
    {
        TimePoint start;
        std::optional<TimePoint> end;
    };
    struct Span
    {
        TimePoint sent;
        TimePoint end;
        bool unauthorized = false;
        // After 401: the end of the token call and the request sent again.
        TimePoint chainEnd;
        int links = 0;
        bool announcement = false;
    };

    void fail(TimePoint t, const std::string& what);
    // The latest an obligation due at d may be met.
    [[nodiscard]] TimePoint allowed(TimePoint d) const;
    // Moves latest past what may go ahead of an obligation of cpu: other
    // CPUs' confirming reads (for a confirmation, those due no later than
    // it) and settings announcements, sent from `from` on (the CPU's last
    // ask for the asking rule, the confirmation's due time for a dwell) and
    // before latest, one after the other. waiting: one of them has not
    // ended yet.
    [[nodiscard]] TimePoint wentAhead(const Cpu& cpu, TimePoint from, TimePoint latest,
                                      bool confirmation, bool& waiting) const;
    // Fails an owed action that is overdue at t; true when it was.
    bool overdue(TimePoint t, const std::optional<Owed>& owed);
    // Met at t: fails when late.
    void met(TimePoint t, std::optional<Owed>& owed);
    [[nodiscard]] bool obliged() const;
    // The power gate's read, as owed now.
    [[nodiscard]] std::optional<Owed> gateReadOwed() const;
    // The asking rule and the dwells at t, before a fact changes them.
    void judge(TimePoint t);
    void updateObliged(TimePoint t);
    void dropDwells(TimePoint t, const char* why);
    // A decision the action may rest on; marks its confirming answer used.
    bool justify(TimePoint t, bool forceOff);

    Trace& trace_;
    std::vector<Cpu> cpus_;
    std::vector<SettingsChange> settings_; // in time order
    // The lowest limit of the changes after the first entry, for a quick
    // test before the search.
    std::int32_t lowestLimit_ = std::numeric_limits<std::int32_t>::max();
    SettingsInEffect lastRead_;
    TimePoint lastReadAt_{};
    bool hostOn_ = true;
    // The last power read got no answer.
    bool powerUnknown_ = false;
    bool lastPowerAnsweredOff_ = false;
    bool powerRetryComing_ = false;
    bool liquidCoolingAnswered_ = false;
    std::optional<TimePoint> obligedSince_;
    std::deque<Span> spans_;

    std::optional<Owed> comment_;
    std::optional<Owed> forceOff_;
    int commentAttempts_ = 0;
    int forceOffAttempts_ = 0;
    // When the comment or the ForceOff was refused with 401, and when the
    // last token refresh began: the action goes out again only after one.
    std::optional<TimePoint> commentRefusedAt_;
    std::optional<TimePoint> forceOffRefusedAt_;
    std::optional<TimePoint> lastTokenRefresh_;
    // From the shutdown comment until the power gate after the wait.
    bool inShutdown_ = false;
    std::optional<Sequence> sequence_;
    std::optional<Owed> gateRead_;
    // After an answered "Off": the next power read.
    std::optional<Owed> offPoll_;
    // The ForceOff has ended: the next power read is the gate's.
    bool awaitingGate_ = false;
    TimePoint gatePassed_{};
    TimePoint holdEnded_{};

    TimePoint lastCheck_{};
    Duration hostOnCpuTime_{};
    Duration judgedCpuTime_{};
    std::vector<std::string> violations_;
};

} // namespace tg::sim
