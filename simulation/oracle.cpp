#include "oracle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tg::sim
{

namespace
{

double secondsOf(Duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Truncates toward zero, so 89.9 counts as 89 and stays below a limit of 90.
std::int64_t integerPartOf(double v)
{
    return static_cast<std::int64_t>(std::trunc(v));
}

// Answers older than this no longer justify anything.
constexpr Duration kAnswerMemory = std::chrono::minutes(30);
// Exchanges that ended longer ago than this no longer move a deadline that
// is still open.
constexpr Duration kSpanMemory = std::chrono::minutes(2);
// The longest a request refused with 401 holds the loop: the exchange, the
// token call and the request sent again.
constexpr Duration kLongestChain = 3 * kAllowanceCap;
// How long the service lets a CPU go unasked before its read goes ahead of
// everything but a shutdown in progress (its ask clock).
constexpr Duration kOverdueAsk = std::chrono::seconds(60);
// The exchanges of one step of the loop: the power gate's read or a
// settings announcement, and the read after it.
constexpr int kStepExchanges = 2;

} // namespace

Oracle::Oracle(int cpus, Trace& trace) : trace_(trace), cpus_(static_cast<std::size_t>(cpus))
{
    // settings_.back() is read without an emptiness check, so one entry must exist from the start.
    // Its default time places it before the changes that follow.
    settings_.push_back({TimePoint{}, SettingsInEffect{}});
}

void Oracle::fail(TimePoint t, const std::string& what)
{
    const std::string text = "INVARIANT BROKEN: " + what;
    trace_.add(t, text);
    violations_.push_back(secondsText(t) + " " + what);
}

// Takes the furthest chain end among exchanges in flight at d, then at most one exchange starting
// exactly there. With d at 105, an exchange from 100 to 108 and another from 108 to 110, the
// result is 110. With nothing in flight it is d itself.
TimePoint Oracle::allowed(TimePoint d) const
{
    TimePoint latest = d;
    // Spans are stored in sending order, so the backward search can stop at the first one sent
    // kLongestChain or more before d: its chain cannot reach past d.
    for (auto s = spans_.rbegin(); s != spans_.rend() && s->sent + kLongestChain > d; ++s)
    {
        // An exchange that ends exactly at d no longer counts as in flight, while one sent exactly
        // at d does.
        if (s->sent <= d && d < s->chainEnd)
        {
            latest = std::max(latest, s->chainEnd);
        }
    }
    if (latest == d)
    {
        return d;
    }
    // The rest of the loop's step in hand: exchanges that follow back to
    // back (a settings announcement, then the read it goes before).
    for (int more = 0; more < kStepExchanges - 1; ++more)
    {
        // Back to back means equal times, not close ones: a gap of any length between the two
        // exchanges ends the allowance.
        const auto next = std::find_if(spans_.rbegin(), spans_.rend(),
                                       [latest](const Span& n) { return n.sent == latest; });
        if (next == spans_.rend())
        {
            break;
        }
        latest = next->chainEnd;
    }
    return latest;
}

TimePoint Oracle::wentAhead(const Cpu& cpu, TimePoint from, TimePoint latest, bool confirmation,
                            bool& waiting) const
{
    // Another CPU's read that went ahead, from its ask to its end.
    const auto wentBefore = [from, &latest, &waiting](const std::optional<Confirmed>& r)
    {
        if (!r || r->asked < from || r->asked > latest || (r->ended && *r->ended <= latest))
        {
            return false;
        }
        waiting = !r->ended;
        latest = r->ended.value_or(latest);
        return true;
    };
    for (bool moved = true; moved && !waiting;)
    {
        moved = false;
        for (const Cpu& other : cpus_)
        {
            if (&other == &cpu)
            {
                continue;
            }
            // Before a confirmation: another CPU's read asked for once it
            // had gone unasked for 60 s, whatever it answers.
            if (confirmation && wentBefore(other.overdueAsk))
            {
                moved = true;
            }
            // Another CPU's confirming read, whatever it answers (before a
            // confirmation, one that fell due no later).
            const bool dueLater = confirmation && other.confirmed && other.confirmed->due > from;
            if (!dueLater && wentBefore(other.confirmed))
            {
                moved = true;
            }
        }
        // The settings refresh before every read announces new values
        // first (with its token call and sending again after 401).
        for (const Span& s : spans_)
        {
            if (s.announcement && s.sent >= from && s.sent <= latest && s.chainEnd > latest)
            {
                latest = s.chainEnd;
                moved = true;
            }
        }
    }
    return latest;
}

bool Oracle::overdue(TimePoint t, const std::optional<Owed>& owed)
{
    if (owed && t > owed->due && t > allowed(owed->due))
    {
        fail(t, fmt::format("{} not sent by {}", owed->what, secondsText(owed->due)));
        return true;
    }
    return false;
}

void Oracle::met(TimePoint t, std::optional<Owed>& owed)
{
    if (owed && !overdue(t, owed))
    {
        owed.reset();
    }
}

bool Oracle::obliged() const
{
    // After an answered "Off" the loop waits for its next power read.
    return (hostOn_ || powerUnknown_) && !lastPowerAnsweredOff_ &&
           !settings_.back().s.shutdownOptNo && liquidCoolingAnswered_;
}

// Sets the start only when the conditions begin. While they go on holding, later facts leave it
// alone, so they cannot push the asking deadline back.
void Oracle::updateObliged(TimePoint t)
{
    if (!obliged())
    {
        obligedSince_.reset();
    }
    else if (!obligedSince_)
    {
        obligedSince_ = t;
    }
}

void Oracle::judge(TimePoint t)
{
    if (broken())
    {
        return;
    }
    for (std::size_t i = 0; i < cpus_.size(); ++i)
    {
        const Cpu& cpu = cpus_[i];
        const int n = static_cast<int>(i + 1);
        // Each allowance only ever moves a time limit later: before the
        // limit itself nothing is late, and the allowances need no look.
        if (obligedSince_ &&
            t > std::max(*obligedSince_, cpu.lastAsked.value_or(TimePoint{})) + kAskEvery)
        {
            const TimePoint since = std::max(*obligedSince_, cpu.lastAsked.value_or(TimePoint{}));
            bool waiting = false;
            TimePoint latest = wentAhead(cpu, since, allowed(since + kAskEvery), false, waiting);
            // A decision that went ahead: its confirming read, comment and
            // ForceOff.
            if (sequence_ && sequence_->start <= latest &&
                sequence_->start + kLongestChain >= since + kAskEvery)
            {
                waiting = waiting || !sequence_->end;
                latest = std::max(latest, sequence_->end.value_or(latest));
            }
            if (!waiting && t > latest)
            {
                fail(t, fmt::format("CPU {} not asked for {:.1f} s", n, secondsOf(t - since)));
                return;
            }
        }
        if (cpu.dwell && !cpu.dwell->confirming && !inShutdown_ &&
            t > std::max(cpu.dwell->due, gatePassed_) + kPromptly)
        {
            bool waiting = false;
            const TimePoint latest = wentAhead(
                cpu, cpu.dwell->due, allowed(std::max(cpu.dwell->due, gatePassed_) + kPromptly),
                true, waiting);
            if (!waiting && t > latest)
            {
                fail(t, fmt::format("CPU {} confirming read due at {} not sent", n,
                                    secondsText(cpu.dwell->due)));
                return;
            }
        }
    }
    if (overdue(t, comment_) || overdue(t, forceOff_) || overdue(t, offPoll_))
    {
        return;
    }
    if (!settings_.back().s.shutdownOptNo)
    {
        const std::optional<Owed> gate = gateReadOwed();
        overdue(t, gate);
    }
}

void Oracle::dropDwells(TimePoint t, const char* why)
{
    for (Cpu& cpu : cpus_)
    {
        if (cpu.dwell)
        {
            trace_.add(t, std::string("oracle: dwells dropped (") + why + ")");
            cpu.dwell.reset();
        }
    }
}

void Oracle::settings(TimePoint t, const SettingsInEffect& s)
{
    judge(t);
    if (settings_.back().s.shutdownOptNo && !s.shutdownOptNo)
    {
        holdEnded_ = t;
    }
    settings_.push_back({t, s});
    lowestLimit_ = std::min(lowestLimit_, s.limit);
    updateObliged(t);
}

void Oracle::hostPower(TimePoint t, bool on)
{
    judge(t);
    hostOn_ = on;
    updateObliged(t);
}

void Oracle::settingsRead(TimePoint t)
{
    judge(t);
    // Keeps the settings as the service saw them. They can lag behind the stored ones, and a
    // reading has to be judged by what the service knew when it asked.
    lastRead_ = settings_.back().s;
    lastReadAt_ = t;
    if (lastRead_.shutdownOptNo)
    {
        dropDwells(t, "hold");
    }
}

void Oracle::inFlight(TimePoint sent, TimePoint end, bool unauthorized, bool continued,
                      bool announcement)
{
    const TimePoint capped = std::min(end, sent + kAllowanceCap);
    if (continued)
    {
        // Sent again within the same deadline: the exchange goes on.
        for (auto s = spans_.rbegin(); s != spans_.rend() && s->sent + kLongestChain > sent; ++s)
        {
            if (s->chainEnd == sent)
            {
                s->chainEnd = capped;
                s->end = capped;
                // Refused with 401 once sent again: the token call and the
                // request sent once more go on from here as well.
                if (unauthorized && !s->unauthorized)
                {
                    s->unauthorized = true;
                    s->links = 0;
                }
            }
        }
    }
    // A request refused with 401 goes on with the token call and the
    // request sent again, each starting as the one before it ends.
    for (auto s = spans_.rbegin(); s != spans_.rend() && s->sent + kLongestChain > sent; ++s)
    {
        if (s->unauthorized && s->links < 2 && s->chainEnd == sent)
        {
            s->chainEnd = capped;
            ++s->links;
        }
    }
    spans_.push_back({sent, capped, unauthorized, capped, 0, announcement});
    while (!spans_.empty() && sent - spans_.front().chainEnd > kSpanMemory)
    {
        spans_.pop_front();
    }
}

void Oracle::readAsked(TimePoint t, int cpu)
{
    judge(t);
    Cpu& c = cpus_.at(static_cast<std::size_t>(cpu - 1));
    c.lastAsked = t;
    if (c.retryComing)
    {
        return; // the same read sent again after 401
    }
    if (c.readStarted && t - *c.readStarted >= kOverdueAsk)
    {
        c.overdueAsk = Confirmed{t, t, std::nullopt};
    }
    c.readStarted = t;
    c.askSettings = lastRead_;
    // The loop reads its settings before each read: a read whose handling
    // began before the confirmation was due is not the confirming one.
    if (c.dwell && lastReadAt_ >= c.dwell->due && !inShutdown_)
    {
        c.dwell->confirming = true;
        c.confirmed = Confirmed{c.dwell->due, t, std::nullopt};
    }
}

void Oracle::readEnded(TimePoint t, int cpu, int status, std::optional<double> temperature)
{
    judge(t);
    Cpu& c = cpus_.at(static_cast<std::size_t>(cpu - 1));
    if (status == 401 && !c.retryComing)
    {
        c.retryComing = true;
        return;
    }
    c.retryComing = false;
    if (c.overdueAsk && !c.overdueAsk->ended)
    {
        c.overdueAsk->ended = t;
    }
    const bool confirming = c.dwell && c.dwell->confirming;
    if (confirming)
    {
        c.dwell.reset();
        c.confirmed->ended = t;
    }
    if (!temperature)
    {
        return;
    }
    const std::int64_t integer = integerPartOf(*temperature);
    c.lastAnswered = t;
    c.lastInteger = integer;
    c.answers_.push_back({t, integer});
    while (!c.answers_.empty() && t - c.answers_.front().at > kAnswerMemory)
    {
        c.answers_.pop_front();
    }
    const bool hot = !c.askSettings.shutdownOptNo && integer >= c.askSettings.limit;
    if (!hot)
    {
        return;
    }
    if (confirming)
    {
        sequence_ = Sequence{c.confirmed->asked, std::nullopt};
        comment_ = Owed{t + kPromptly, fmt::format("shutdown comment for CPU {}", cpu)};
        commentAttempts_ = 0;
    }
    else if (!c.dwell)
    {
        c.dwell = Dwell{t + std::chrono::seconds(std::max(0, c.askSettings.hysteresis))};
    }
}

// Works on a copy and leaves gateRead_ as it was, since a later hold can still move the deadline.
// A ForceOff ended at 100 gives 131; a hold lifted at 120 makes it 151, one lifted at 90 changes
// nothing.
std::optional<Oracle::Owed> Oracle::gateReadOwed() const
{
    std::optional<Owed> gate = gateRead_;
    if (gate)
    {
        // A hold keeps the loop in its settings read, which looks again
        // every kHoldStep.
        gate->due = std::max(gate->due, holdEnded_ + kHoldStep + kPromptly);
    }
    return gate;
}

void Oracle::powerReadAsked(TimePoint t)
{
    judge(t);
    met(t, offPoll_);
    if (awaitingGate_)
    {
        std::optional<Owed> gate = gateReadOwed();
        met(t, gate);
        gateRead_.reset();
    }
}

void Oracle::powerReadEnded(TimePoint t, int status, std::optional<bool> on)
{
    judge(t);
    if (status == 401 && !powerRetryComing_)
    {
        powerRetryComing_ = true; // sent again: the state stays as it was
        return;
    }
    powerRetryComing_ = false;
    powerUnknown_ = !on;
    lastPowerAnsweredOff_ = on && !*on;
    if (lastPowerAnsweredOff_)
    {
        dropDwells(t, "host seen off");
        // The host may have come on meanwhile: the loop's next power poll
        // finds out, and the asks are owed from the answer on.
        obligedSince_.reset();
        offPoll_ = Owed{t + kPowerPoll + kPromptly, "power read after an answered \"Off\""};
    }
    if (awaitingGate_)
    {
        awaitingGate_ = false;
        inShutdown_ = false;
        gatePassed_ = t;
    }
    updateObliged(t);
}

void Oracle::liquidCoolingAnswered(TimePoint t, bool enabled)
{
    judge(t);
    // Latched: once a read has answered enabled, a later answer to the contrary does not end the
    // obligation.
    liquidCoolingAnswered_ = liquidCoolingAnswered_ || enabled;
    updateObliged(t);
}

void Oracle::tokenRefresh(TimePoint start, TimePoint end, bool fresh)
{
    judge(end);
    // The start is kept, not the end: a refresh already under way when a 401 came does not count
    // as a reaction to it.
    lastTokenRefresh_ = start;
    if (end - start > kAllowanceCap)
    {
        fail(end, fmt::format("token refresh took {:.1f} s{}", secondsOf(end - start),
                              fresh ? "" : " and failed"));
    }
}

void Oracle::shutdownCommentSent(TimePoint t)
{
    judge(t);
    met(t, comment_);
    // commentAttempts_ is raised only further down, so 1 here means this is the second sending. A
    // refresh that began at the very moment of the refusal is accepted.
    if (commentRefusedAt_ && commentAttempts_ == 1 &&
        (!lastTokenRefresh_ || *lastTokenRefresh_ < *commentRefusedAt_))
    {
        fail(t, "shutdown comment sent again after 401 with no token refresh");
    }
    commentRefusedAt_.reset();
    // Only the first sending enters the shutdown state. From here confirming reads are not
    // demanded until the gate's read has ended.
    if (++commentAttempts_ == 1)
    {
        dropDwells(t, "shutdown sequence");
        inShutdown_ = true;
        awaitingGate_ = false;
        gateRead_.reset();
    }
}

void Oracle::shutdownCommentEnded(TimePoint t, int status)
{
    judge(t);
    if (status == 401 && commentAttempts_ == 1)
    {
        commentRefusedAt_ = t;
        comment_ = Owed{t + kPromptly, "shutdown comment sent again with a fresh token"};
        return;
    }
    // Reached on success, failure and a second 401 alike: the ForceOff is owed however the comment
    // fared.
    forceOff_ = Owed{t + kPromptly, "ForceOff"};
    forceOffAttempts_ = 0;
}

void Oracle::forceOffSent(TimePoint t)
{
    judge(t);
    met(t, forceOff_);
    if (forceOffRefusedAt_ && forceOffAttempts_ == 1 &&
        (!lastTokenRefresh_ || *lastTokenRefresh_ < *forceOffRefusedAt_))
    {
        fail(t, "ForceOff sent again after 401 with no token refresh");
    }
    forceOffRefusedAt_.reset();
    ++forceOffAttempts_;
}

void Oracle::forceOffEnded(TimePoint t, int status)
{
    judge(t);
    if (status == 401 && forceOffAttempts_ == 1)
    {
        forceOffRefusedAt_ = t;
        forceOff_ = Owed{t + kPromptly, "ForceOff sent again with a fresh token"};
        return;
    }
    awaitingGate_ = true;
    // Closing the decision gives the other CPUs' asks a fixed deadline again; judge suspends them
    // while it is open.
    if (sequence_ && !sequence_->end)
    {
        sequence_->end = t;
    }
    gateRead_ = Owed{t + kWaitAfterPowerOff + kPromptly, "power read after the wait"};
}

bool Oracle::justify(TimePoint t, bool forceOff)
{
    const auto settingsByTime = [](TimePoint at, const SettingsChange& change)
    { return at < change.at; };
    for (Cpu& cpu : cpus_)
    {
        std::deque<Answer>& answers = cpu.answers_;
        if (answers.empty())
        {
            continue;
        }
        // An answer under every limit set since the start justifies nothing;
        // the settings before the first change count only for answers in the
        // first moments of the run.
        const auto underEveryLimit = [this](const Answer& a)
        { return a.integerPart < lowestLimit_ && a.at - kSettingsSlack >= TimePoint{}; };
        // The settings in effect at the oldest answer less the slack are the
        // earliest any pair may rest on.
        const TimePoint oldest = answers.front().at - kSettingsSlack;
        const bool noEarlyAnswer = oldest >= TimePoint{};
        // No settings ever had a lower limit: an answer under it is no part
        // of any pair.
        const std::int32_t floorLimit = std::min(lowestLimit_, settings_.front().s.limit);
        // The highest answer up to each one that may be a pair's first.
        std::vector<std::int64_t> bestFirst(answers.size());
        std::int64_t best = std::numeric_limits<std::int64_t>::min();
        for (std::size_t i = 0; i < answers.size(); ++i)
        {
            if (!underEveryLimit(answers[i]) && answers[i].integerPart >= floorLimit)
            {
                best = std::max(best, answers[i].integerPart);
            }
            bestFirst[i] = best;
        }
        const auto byAt = [](const Answer& a, TimePoint at) { return a.at < at; };
        const auto atBy = [](TimePoint at, const Answer& a) { return at < a.at; };
        // Answers are in time order: the firsts that may pair with a second
        // under one setting are those before it in the list, no later than
        // the dwell before the second, and earlier than the next change plus
        // the slack (a pair rests on the settings in effect at its first
        // answer less the slack, and on every change after that up to its
        // second).
        for (std::size_t j = answers.size(); j-- > 1;)
        {
            Answer& second = answers[j];
            const bool used = forceOff ? second.usedByForceOff : second.usedByComment;
            if (second.at > t || used || (noEarlyAnswer && underEveryLimit(second)) ||
                second.integerPart < floorLimit)
            {
                continue;
            }
            const auto end =
                std::upper_bound(settings_.begin(), settings_.end(), second.at, settingsByTime);
            for (auto change = end; change != settings_.begin();)
            {
                const auto next = change;
                --change;
                if (next != end && next->at <= oldest)
                {
                    break; // in effect before every first this list holds
                }
                const SettingsInEffect& s = change->s;
                if (s.shutdownOptNo || second.integerPart < s.limit)
                {
                    continue;
                }
                auto firsts = static_cast<std::size_t>(
                    std::upper_bound(
                        answers.begin(), answers.begin() + static_cast<std::ptrdiff_t>(j),
                        second.at - std::chrono::seconds(std::max(0, s.hysteresis)), atBy) -
                    answers.begin());
                if (next != end)
                {
                    firsts = std::min(
                        firsts,
                        static_cast<std::size_t>(
                            std::lower_bound(answers.begin(),
                                             answers.begin() + static_cast<std::ptrdiff_t>(j),
                                             next->at + kSettingsSlack, byAt) -
                            answers.begin()));
                }
                if (firsts > 0 && bestFirst[firsts - 1] >= s.limit)
                {
                    (forceOff ? second.usedByForceOff : second.usedByComment) = true;
                    return true;
                }
            }
        }
    }
    return false;
}

void Oracle::forceOffReceived(TimePoint t)
{
    if (!justify(t, true))
    {
        fail(t, "false power-off: no two unused answers at or over the limit, the dwell apart");
    }
}

void Oracle::shutdownCommentReceived(TimePoint t)
{
    if (!justify(t, false))
    {
        fail(t, "shutdown comment without a decision of its own");
    }
}

void Oracle::check(TimePoint t, const HealthSeen& health)
{
    judge(t);
    const Duration step = t - lastCheck_;
    lastCheck_ = t;
    if (hostOn_)
    {
        const auto n = static_cast<Duration::rep>(cpus_.size());
        hostOnCpuTime_ += step * n;
        // While the host is answered off, what is judged is the next
        // power read.
        if (obliged() || settings_.back().s.shutdownOptNo || offPoll_)
        {
            judgedCpuTime_ += step * n;
        }
    }
    if (broken())
    {
        return;
    }
    const std::string& p = health.protection;
    if (p == "host-off" && !lastPowerAnsweredOff_)
    {
        fail(t, "health says host-off with no answered \"Off\" as the last power read");
        return;
    }
    for (std::size_t i = 0; i < cpus_.size(); ++i)
    {
        const Cpu& cpu = cpus_[i];
        const int n = static_cast<int>(i + 1);
        const bool answered = cpu.lastAnswered.has_value();
        const Duration age = answered ? t - *cpu.lastAnswered : Duration::max();
        if (p == "active" && age >= kAskEvery)
        {
            fail(t, answered ? fmt::format("health says active with CPU {}'s reading {:.1f} s old",
                                           n, secondsOf(age))
                             : fmt::format("health says active with no reading of CPU {}", n));
            return;
        }
        if (obligedSince_ && p != "degraded")
        {
            const TimePoint since =
                std::max(*obligedSince_, cpu.lastAnswered.value_or(TimePoint{}));
            if (t - since >= kAskEvery)
            {
                fail(t, fmt::format("health says {} while CPU {} has had no reading for {:.1f} s",
                                    p, n, secondsOf(t - since)));
                return;
            }
        }
        if (i < health.cpus.size())
        {
            const HealthSeen::Cpu& seen = health.cpus[i];
            // The expected values are kept as plain numbers beside the
            // answered flag, so that the message never reads an empty optional.
            const std::int64_t wholeSeconds =
                answered ? std::chrono::duration_cast<std::chrono::seconds>(age).count() : 0;
            const std::int64_t lastReading = answered ? cpu.lastInteger : 0;
            const auto whole = answered ? std::optional<std::int64_t>(wholeSeconds) : std::nullopt;
            const auto reading = answered ? std::optional<std::int64_t>(lastReading) : std::nullopt;
            if (seen.ageSeconds != whole || seen.reading != reading)
            {
                fail(t, fmt::format("health gives CPU {} reading {} age {} s; the last answer was "
                                    "{} age {} s",
                                    n, seen.reading ? std::to_string(*seen.reading) : "null",
                                    seen.ageSeconds ? std::to_string(*seen.ageSeconds) : "null",
                                    answered ? std::to_string(lastReading) : "null",
                                    answered ? std::to_string(wholeSeconds) : "null"));
                return;
            }
        }
    }
}

} // namespace tg::sim
