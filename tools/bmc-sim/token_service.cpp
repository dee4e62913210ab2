// Token issue and expiry, and the bus object that hands tokens out.
#include "token_service.hpp"

namespace tg::bmcsim
{
namespace
{
// Hands out expiring tokens over D-Bus through sd-bus. TokenService::start() opens the connection,
// exports the handler and then claims the bus name; from then on onMessage() answers each token
// request from the TokenRegistry, which keeps its counter and deadlines under one mutex.
constexpr const char* kManagerName = "com.orlo.kovra.PluginMgr1";
constexpr const char* kManagerPath = "/com/orlo/kovra/PluginTokenMgr1/Token";
constexpr const char* kManagerInterface = "com.orlo.kovra.gethttptoken";
// Without this flag the bus could queue the request behind the present owner instead of refusing
// it.
constexpr std::uint32_t kDoNotQueue = 4;
constexpr std::uint32_t kPrimaryOwner = 1;
} // namespace

std::string TokenRegistry::issue()
{
    const TimePoint now = clock_.now();
    std::lock_guard<std::mutex> lock(mutex_);
    // Numbering under the lock keeps two callers from getting the same token.
    std::string token = "tok-" + std::to_string(next_++);
    expiry_[token] = now + ttl_;
    return token;
}

bool TokenRegistry::valid(const std::string& token)
{
    const TimePoint now = clock_.now();
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = expiry_.find(token);
    // An unknown token fails the end() check first; a known one is refused from its deadline on.
    return it != expiry_.end() && now < it->second;
}

int TokenRegistry::issued() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return next_ - 1;
}

TokenService::TokenService(Passkey, TokenRegistry& registry,
                           std::function<void(const std::string&)> onIssue) :
    registry_(registry),
    onIssue_(std::move(onIssue))
{
}

Result<std::unique_ptr<TokenService>>
TokenService::start(const std::string& busAddress, TokenRegistry& registry,
                    std::function<void(const std::string&)> onIssue)
{
    auto service = std::make_unique<TokenService>(Passkey{}, registry, std::move(onIssue));
    auto [conn, err] = BusConnection::openAddress(busAddress);
    if (err)
    {
        return {nullptr, err};
    }
    service->conn_ = conn;
    // The handler gets a raw pointer to the service, which stays the same when the unique_ptr is
    // moved to the caller. Exporting before claiming the name means a client that sees the name
    // finds the object in place.
    err = conn->exportHandler(kManagerPath, kManagerInterface, &TokenService::onMessage,
                              service.get());
    if (err)
    {
        return {nullptr, err};
    }
    std::uint32_t code = 0;
    err = conn->call(
        {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName"},
        [](sd_bus_message* m) { return sd_bus_message_append(m, "su", kManagerName, kDoNotQueue); },
        [&code](sd_bus_message* m) {
            return sd_bus_message_read(m, "u", &code) < 0 ? makeError("bad RequestName reply")
                                                          : Error();
        });
    // The call can succeed and still not grant the name, so the reply code is checked apart from
    // err.
    if (!err && code != kPrimaryOwner)
    {
        err = makeError(std::string(kManagerName) + " is owned elsewhere");
    }
    if (err)
    {
        return {nullptr, err};
    }
    return {std::move(service), Error()};
}

int TokenService::onMessage(sd_bus_message* m, void* userdata, sd_bus_error* /*retError*/)
{
    if (sd_bus_message_is_method_call(m, kManagerInterface, "GetHTTPToken") <= 0)
    {
        // Zero tells sd-bus the message was not handled here; a positive result marks it as
        // handled.
        return 0;
    }
    auto* self = static_cast<TokenService*>(userdata);
    const std::string token = self->registry_.issue();
    if (self->onIssue_)
    {
        self->onIssue_(token);
    }
    const int r = sd_bus_reply_method_return(m, "s", token.c_str());
    return r < 0 ? r : 1;
}

} // namespace tg::bmcsim
