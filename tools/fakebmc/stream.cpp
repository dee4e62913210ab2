// The test-driven streamed body: a queue of actions between the test's
// thread and the connection thread that carries them out.
#include "fakebmc/stream.hpp"

namespace tg::fakebmc
{

std::uint64_t Stream::push(Action a)
{
    std::uint64_t place = 0;
    {
        // One condition variable serves next(), waitStarted() and waitFlushed(), so every change
        // is made under the mutex and followed by notify_all; waking a single waiter could pick
        // one whose predicate is still false.
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(a));
        ++pending_;
        place = ++pushed_;
    }
    cv_.notify_all();
    return place;
}

std::uint64_t Stream::write(std::string data)
{
    return push({ActionKind::Write, std::move(data)});
}

void Stream::end()
{
    push({ActionKind::End, {}});
}

void Stream::drop()
{
    push({ActionKind::Drop, {}});
}

bool Stream::waitStarted(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return started_; });
}

bool Stream::waitFlushed(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // pending_ also counts an action already taken by next() but not yet reported, so an empty
    // queue alone is not flushed. An abort ends the wait early, and what is left in pending_ then
    // makes the result false.
    const bool settled = cv_.wait_for(lock, timeout, [this] { return pending_ == 0 || aborted_; });
    return settled && pending_ == 0 && !failed_;
}

std::size_t Stream::pending()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_;
}

std::uint64_t Stream::sent()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

void Stream::markStarted()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        started_ = true;
    }
    cv_.notify_all();
}

Stream::Action Stream::next()
{
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return aborted_ || !queue_.empty(); });
    // Abort is checked before the queue, so actions still queued are abandoned and stay counted in
    // pending_.
    if (aborted_)
    {
        return {ActionKind::Abort, {}};
    }
    Action a = std::move(queue_.front());
    queue_.pop_front();
    if (a.kind == ActionKind::Write)
    {
        lastWriteTaken_ = std::chrono::steady_clock::now();
    }
    return a;
}

std::optional<std::chrono::steady_clock::time_point> Stream::lastWriteTaken()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastWriteTaken_;
}

void Stream::done(bool ok)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pending_ > 0)
        {
            --pending_;
        }
        // The first failure is permanent and freezes sent_: after outcomes true, false, true,
        // sent_ is 1 while pending_ has dropped by 3.
        failed_ = failed_ || !ok;
        if (!failed_)
        {
            ++sent_;
        }
    }
    cv_.notify_all();
}

void Stream::abort()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        aborted_ = true;
    }
    cv_.notify_all();
}

} // namespace tg::fakebmc
