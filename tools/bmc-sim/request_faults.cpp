// Matching requests against armed faults, and holding the hung ones.
#include "request_faults.hpp"

#include <algorithm>

namespace tg::bmcsim
{

// Keeps armed rules and the signals of held requests in two lists behind one mutex. take() hands
// back a copy of the first fitting rule, and hold() parks its calling thread on a signal that
// clear() or stop() can give.
RequestFaults::RequestFaults(Clock& clock) : clock_(clock) {}

void RequestFaults::arm(RequestRule rule, Duration length)
{
    const TimePoint now = clock_.now();
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(rules_,
                  [&rule](const Armed& a)
                  {
                      return a.rule.kind == rule.kind && a.rule.method == rule.method &&
                             a.rule.pathPart == rule.pathPart;
                  });
    // A zero or negative length arms a one-shot rule, whose until is never read because take()
    // tests once first.
    const bool once = length <= Duration::zero();
    rules_.push_back({std::move(rule), once, once ? TimePoint{} : now + length});
}

std::optional<RequestRule> RequestFaults::take(std::string_view method, std::string_view target)
{
    const std::string_view path = target.substr(0, target.find('?'));
    const TimePoint now = clock_.now();
    std::lock_guard<std::mutex> lock(mutex_);
    // Expired rules are dropped only here. The end is exclusive: a rule armed at 10 s for 5 s is
    // gone at 15 s.
    std::erase_if(rules_, [now](const Armed& a) { return !a.once && now >= a.until; });
    for (auto it = rules_.begin(); it != rules_.end(); ++it)
    {
        if ((it->rule.method == "*" || it->rule.method == method) &&
            path.find(it->rule.pathPart) != std::string_view::npos)
        {
            // Copied first, because the erase destroys the element it points to.
            RequestRule rule = it->rule;
            if (it->once)
            {
                rules_.erase(it);
            }
            return rule;
        }
    }
    return std::nullopt;
}

bool RequestFaults::hold(Duration time)
{
    auto released = std::make_shared<Signal>();
    {
        // Checking and registering under one lock means stop() is either seen here or finds this
        // signal in held_.
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_)
        {
            return true;
        }
        held_.push_back(released);
    }
    bool early = true;
    if (time > Duration::zero())
    {
        early = clock_.waitFor(*released, time);
    }
    else
    {
        released->wait();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Releasing does not empty held_, so held() counts a request until its thread gets here.
    std::erase(held_, released);
    return early;
}

// The caller must hold mutex_.
void RequestFaults::releaseLocked()
{
    for (const auto& s : held_)
    {
        s->give();
    }
}

void RequestFaults::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.clear();
    releaseLocked();
}

void RequestFaults::stop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    rules_.clear();
    releaseLocked();
}

std::size_t RequestFaults::held()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
}

} // namespace tg::bmcsim
