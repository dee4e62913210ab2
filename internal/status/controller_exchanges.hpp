#pragma once
// How the service's exchanges with the controller went, for the endpoint's
// metrics: one process-wide record of counters by kind of exchange and
// outcome, and the refusals by reply status. Counting is a relaxed atomic
// increment: it takes no lock and never waits, so any thread may count
// while it talks to the controller.
//
// An exchange is one request and its reply (a request sent again with a
// fresh token after 401 is a second exchange). Its outcome is one of:
//  - answered: a 2xx reply, read to its end (an event stream: once opened);
//  - refused: a reply with another status, counted by that status;
//  - transport error: no usable reply (connecting, TLS, the connection lost,
//    a reply that could not be read);
//  - deadline: no whole reply within the exchange deadline.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tg
{

enum class ExchangeKind
{
    sensor,   // a CPU temperature sensor or its threshold
    power,    // the host's power state
    comment,  // the lifecycle-log comment
    reset,    // the ForceOff reset
    settings, // manager attributes and the CPU facts read at start
    stream,   // opening the event stream
};

enum class ExchangeOutcome
{
    answered,
    refused,
    transportError,
    deadline,
};

inline constexpr std::size_t kExchangeKinds = 6;
inline constexpr std::size_t kExchangeOutcomes = 4;

const char* exchangeKindName(ExchangeKind k);
const char* exchangeOutcomeName(ExchangeOutcome o);

class ControllerExchanges
{
  public:
    // Refusals are counted per status from kFirstStatus to kLastStatus; any
    // other status (a peer may send 0 to 999) shares one count.
    static constexpr int kFirstStatus = 100;
    static constexpr int kLastStatus = 599;
    static constexpr std::size_t kStatusSlots = kLastStatus - kFirstStatus + 2;
    static constexpr int kOtherStatus = -1;

    // status is read for refusals only.
    void note(ExchangeKind kind, ExchangeOutcome outcome, int status = 0);

    [[nodiscard]] std::uint64_t count(ExchangeKind kind, ExchangeOutcome outcome) const;
    // Refusals of kind with status (kOtherStatus: the shared count).
    [[nodiscard]] std::uint64_t refusals(ExchangeKind kind, int status) const;
    // Calls f(status, count) for every status with refusals of kind, in
    // ascending order, the shared count (status kOtherStatus) last.
    template <typename F> void forEachRefusal(ExchangeKind kind, F&& f) const
    {
        const auto& slots = refusals_[static_cast<std::size_t>(kind)];
        for (std::size_t i = 0; i < kStatusSlots; ++i)
        {
            const std::uint64_t n = slots[i].load(std::memory_order_relaxed);
            if (n > 0)
            {
                f(i + 1 == kStatusSlots ? kOtherStatus : kFirstStatus + static_cast<int>(i), n);
            }
        }
    }

    // For tests: every count back to 0.
    void reset();

  private:
    static std::size_t slotOf(int status);

    std::array<std::array<std::atomic<std::uint64_t>, kExchangeOutcomes>, kExchangeKinds> counts_{};
    std::array<std::array<std::atomic<std::uint64_t>, kStatusSlots>, kExchangeKinds> refusals_{};
};

// The process-wide record.
ControllerExchanges& controllerExchanges();

} // namespace tg
