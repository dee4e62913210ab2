/*
 * Plays one token call in simulated time: the world decides answer and latency, the scheduler
 * parks for that long or until the deadline, and the world is told how the call ended.
 */
#include "bus_token.hpp"

namespace tg::sim
{

Result<std::string> simTokenCall(World& world, Scheduler& scheduler)
{
    scheduler.park(nullptr, scheduler.now());
    const TimePoint start = scheduler.now();
    World::TokenAnswer answer = world.tokenCall(start);
    // A latency equal to the deadline still counts as answered.
    if (answer.latency > kTokenCallDeadline)
    {
        scheduler.park(nullptr, start + kTokenCallDeadline);
        world.tokenCallEnded(start, scheduler.now(), false);
        return {"", makeError("GetHTTPToken: no reply within 10 s")};
    }
    scheduler.park(nullptr, start + answer.latency);
    world.tokenCallEnded(start, scheduler.now(), !answer.token.err);
    return answer.token;
}

} // namespace tg::sim
