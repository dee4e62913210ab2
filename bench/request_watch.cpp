/*
 * Scans a growing request record on its own thread until the first match, then publishes the time
 * under a mutex and ends. The waiting side and the destructor share that mutex with the thread.
 */
#include "request_watch.hpp"

namespace tg::bench
{

RequestWatch::RequestWatch(fakebmc::FakeController& bmc, std::string target) :
    bmc_(bmc), target_(std::move(target)), thread_([this] { run(); })
{
}

RequestWatch::~RequestWatch()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    thread_.join();
}

void RequestWatch::run()
{
    std::size_t checked = 0;
    for (;;)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_)
            {
                return;
            }
        }
        // The 20 ms limit bounds how long the destructor waits for the thread to notice stop_.
        if (!bmc_.waitForRequests(checked + 1, std::chrono::milliseconds(20)))
        {
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        const auto all = bmc_.requests();
        // checked persists across rounds, so each entry is examined once; this relies on the
        // record not being cleared meanwhile.
        for (; checked < all.size(); ++checked)
        {
            if (all[checked].target == target_)
            {
                std::lock_guard<std::mutex> lock(mutex_);
                seen_ = now;
                cv_.notify_all();
                return;
            }
        }
    }
}

std::optional<std::chrono::steady_clock::time_point>
RequestWatch::wait(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // A limit of 0 just checks whether the time is already there.
    cv_.wait_for(lock, limit, [this] { return seen_.has_value(); });
    return seen_;
}

} // namespace tg::bench
