#include "mgmt/token_provider.hpp"

#include "common/log.hpp"
#include "common/log_line.hpp"
#include "common/text.hpp"
#include "mgmt/messages.hpp"

namespace tg
{

std::string BusTokenProvider::operator()(bool refresh)
{
    if (!refresh)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return token_;
    }
    // The bus call may wait a long time: do not hold the lock meanwhile.
    auto [token, err] = fetch_();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A failed refresh leaves the cache empty.
        token_ = err ? std::string() : token;
    }
    if (err)
    {
        logInfoLine(kTokenRefreshFailed, err);
        return {};
    }
    return token;
}

} // namespace tg
