#include "sim_client.hpp"

#include <chrono>

namespace tg::sim
{

namespace
{

// As the bus call's own.
constexpr Duration kTokenCallDeadline = std::chrono::seconds(10);

long long wholeSeconds(Duration d)
{
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

} // namespace

Result<HttpResponse> SimClient::send(const HttpRequest& request)
{
    // Take the turn before touching the world: a thread that has just
    // started runs beside the others until its first park.
    scheduler_.park(nullptr, scheduler_.now());
    const TimePoint start = scheduler_.now();
    Exchange ex = world_.begin(request, start);
    const TimePoint limit = deadline_ ? start + *deadline_ : kNever;
    if (ex.replyAt > limit)
    {
        scheduler_.park(nullptr, limit);
        world_.timedOut(ex, scheduler_.now());
        return {{},
                makeError("read response: no reply within " +
                          std::to_string(wholeSeconds(*deadline_)) + " s")};
    }
    scheduler_.park(nullptr, ex.replyAt);
    return world_.complete(ex, scheduler_.now());
}

Result<std::string> simTokenCall(World& world, Scheduler& scheduler)
{
    scheduler.park(nullptr, scheduler.now());
    const TimePoint start = scheduler.now();
    World::TokenAnswer answer = world.tokenCall(start);
    if (answer.latency > kTokenCallDeadline)
    {
        scheduler.park(nullptr, start + kTokenCallDeadline);
        return {"", makeError("GetHTTPToken: no reply within 10 s")};
    }
    scheduler.park(nullptr, start + answer.latency);
    return answer.token;
}

} // namespace tg::sim
