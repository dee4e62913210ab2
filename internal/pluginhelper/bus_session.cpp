#include "pluginhelper/bus_session.hpp"

namespace tg
{

BusSession::BusSession(std::shared_ptr<BusConnection> registered, Register registerAgain) :
    register_(std::move(registerAgain)), conn_(std::move(registered))
{}

std::shared_ptr<BusConnection> BusSession::connection()
{
    std::lock_guard lock(mutex_);
    return conn_;
}

Result<std::shared_ptr<BusConnection>> BusSession::usableConnection()
{
    std::lock_guard lock(mutex_);
    if (registered_ && conn_ && conn_->connected())
    {
        return {conn_, Error()};
    }
    // The bus daemon went away and came back (or an earlier attempt failed):
    // our name and object ended with the old connection, so register again.
    auto [conn, err] = register_();
    if (conn)
    {
        // Kept also after a failed attempt: the next one reuses it while it
        // stays connected.
        conn_ = conn;
    }
    registered_ = !err;
    if (err)
    {
        return {nullptr, err};
    }
    return {conn_, Error()};
}

Result<std::string> BusSession::token()
{
    auto [conn, err] = usableConnection();
    if (err)
    {
        return {std::string(), err};
    }
    return GetToken(*conn);
}

} // namespace tg
