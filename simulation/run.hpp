#pragma once
// One simulated run: the protection's production code (the listener with its
// event source and stream reader, the monitoring loop, the reading watchdog,
// the settings refresh over the store, the management operations, the token
// handling) against the world one seed draws, for a given simulated time.

#include "common/clock.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tg::sim
{

struct RunOptions
{
    std::uint64_t seed = 1;
    Duration length = std::chrono::hours(1);
    bool keepTrace = false;
    // The exchange deadline the simulated transport applies; none: for ever.
    std::optional<Duration> exchangeDeadline = std::chrono::seconds(10);
};

struct RunResult
{
    std::uint64_t seed = 0;
    std::string digest;
    std::vector<std::string> violations;
    std::vector<std::string> trace; // when kept
    Duration simulated{};
    std::uint64_t traceLines = 0;
    std::uint64_t turns = 0;
    int forceOffs = 0;
    // Simulated CPU time with the host on, and the part the oracle judged.
    Duration hostOnCpuTime{};
    Duration judgedCpuTime{};
};

// Runs one seed in this process. Not reentrant: the protection's records are
// process-wide.
RunResult runSeed(const RunOptions& options);

} // namespace tg::sim
