/*
 * Turns kinds, outcomes and reply statuses into array indexes and counts there with relaxed
 * atomics. note raises the outcome count and, for a refusal, the count of its status as a second,
 * separate increment, so a concurrent reader may see one without the other.
 */
#include "status/controller_exchanges.hpp"

namespace tg
{

const char* exchangeKindName(ExchangeKind k)
{
    switch (k)
    {
        case ExchangeKind::sensor:
            return "sensor";
        case ExchangeKind::power:
            return "power";
        case ExchangeKind::comment:
            return "comment";
        case ExchangeKind::reset:
            return "reset";
        case ExchangeKind::settings:
            return "settings";
        case ExchangeKind::stream:
            return "stream";
    }
    // Reached only by a value outside the enum; the switch has no default label, so compilers can
    // warn about an enumerator without a case.
    return "settings";
}

const char* exchangeOutcomeName(ExchangeOutcome o)
{
    switch (o)
    {
        case ExchangeOutcome::answered:
            return "answered";
        case ExchangeOutcome::refused:
            return "refused";
        case ExchangeOutcome::transportError:
            return "transport_error";
        case ExchangeOutcome::deadline:
            return "deadline";
    }
    return "transport_error";
}

std::size_t ControllerExchanges::slotOf(int status)
{
    // Status 404 goes to slot 304 and 599 to slot 499; 600 or 0 goes to slot 500, the shared last
    // one.
    if (status < kFirstStatus || status > kLastStatus)
    {
        return kStatusSlots - 1;
    }
    return static_cast<std::size_t>(status - kFirstStatus);
}

void ControllerExchanges::note(ExchangeKind kind, ExchangeOutcome outcome, int status)
{
    // The enumerators serve as indexes, so they must run from 0 without gaps and stay below the
    // array sizes.
    const auto k = static_cast<std::size_t>(kind);
    counts_[k][static_cast<std::size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
    if (outcome == ExchangeOutcome::refused)
    {
        refusals_[k][slotOf(status)].fetch_add(1, std::memory_order_relaxed);
    }
}

std::uint64_t ControllerExchanges::count(ExchangeKind kind, ExchangeOutcome outcome) const
{
    return counts_[static_cast<std::size_t>(kind)][static_cast<std::size_t>(outcome)].load(
        std::memory_order_relaxed);
}

std::uint64_t ControllerExchanges::refusals(ExchangeKind kind, int status) const
{
    // An out-of-range status such as 700 also reads the shared count.
    const std::size_t slot = status == kOtherStatus ? kStatusSlots - 1 : slotOf(status);
    return refusals_[static_cast<std::size_t>(kind)][slot].load(std::memory_order_relaxed);
}

void ControllerExchanges::reset()
{
    // The stores are separate, so an increment made meanwhile may survive.
    for (auto& perKind : counts_)
    {
        for (auto& n : perKind)
        {
            n.store(0, std::memory_order_relaxed);
        }
    }
    for (auto& perKind : refusals_)
    {
        for (auto& n : perKind)
        {
            n.store(0, std::memory_order_relaxed);
        }
    }
}

ControllerExchanges& controllerExchanges()
{
    static ControllerExchanges exchanges;
    return exchanges;
}

} // namespace tg
