// Token issue and expiry.
#include "token_registry.hpp"

namespace tg::bmcsim
{

// Hands out numbered tokens and stores a deadline for each, with counter and map under one mutex;
// valid() compares the clock with that deadline, and expired entries stay in the map.
std::string TokenRegistry::issue()
{
    const TimePoint now = clock_.now();
    std::lock_guard<std::mutex> lock(mutex_);
    std::string token = "tok-" + std::to_string(next_++);
    expiry_[token] = now + ttl_;
    return token;
}

bool TokenRegistry::valid(const std::string& token)
{
    const TimePoint now = clock_.now();
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = expiry_.find(token);
    return it != expiry_.end() && now < it->second;
}

int TokenRegistry::issued() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return next_ - 1;
}

} // namespace tg::bmcsim
