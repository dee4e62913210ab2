/*
 * Holds the one mutation in force for the whole process and translates between mutations and their
 * text names. Code under test asks active() at the point where its behaviour may differ;
 * activate() replaces the previous choice, so two are never in force together.
 */
#include "common/mutation.hpp"

#include <atomic>

namespace tg::mutation
{

namespace
{

std::atomic<Mutation> inForce{Mutation::none};

struct Named
{
    Mutation mutation;
    const char* name;
};

// Both name() and parse() search this table: a mutation without a row cannot be chosen by text and
// is shown as "?".
constexpr Named kNames[] = {
    {Mutation::none, "none"},
    {Mutation::oneSilenceClock, "one-silence-clock"},
    {Mutation::greaterThanLimit, "greater-than-limit"},
    {Mutation::commentHoldsForceOff, "comment-holds-forceoff"},
    {Mutation::postSentAgain, "post-sent-again"},
    {Mutation::nonsenseTemperature, "nonsense-temperature"},
    {Mutation::replyWaitedForever, "reply-waited-forever"},
    {Mutation::confirmLate, "confirm-late"},
    {Mutation::silenceClock70, "silence-clock-70"},
    {Mutation::forceOffUnauthorizedKept, "forceoff-401-not-resent"},
    {Mutation::exchangeDeadline20, "exchange-deadline-20"},
    {Mutation::ageFromAsk, "age-from-ask"},
    {Mutation::hysteresisReadOnce, "hysteresis-read-once"},
    {Mutation::coolConfirmDropsAll, "cool-confirm-drops-all"},
    {Mutation::failedPowerReadHostOff, "failed-power-read-host-off"},
    {Mutation::clientPostSentAgain, "client-post-sent-again"},
};

} // namespace

bool active(Mutation m)
{
    // Relaxed order is enough, as only the value itself is compared and no other data is read on
    // the strength of it.
    return inForce.load(std::memory_order_relaxed) == m;
}

void activate(Mutation m)
{
    inForce.store(m);
}

const char* name(Mutation m)
{
    for (const Named& n : kNames)
    {
        if (n.mutation == m)
        {
            return n.name;
        }
    }
    return "?";
}

// The match is exact, case included; on false, out is left unchanged.
bool parse(std::string_view text, Mutation& out)
{
    for (const Named& n : kNames)
    {
        if (text == n.name)
        {
            out = n.mutation;
            return true;
        }
    }
    return false;
}

} // namespace tg::mutation
