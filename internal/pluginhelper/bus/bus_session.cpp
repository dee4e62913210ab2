/*
 * Keeps one plug-in instance registered on the system bus and fetches tokens over that connection.
 * Callers and the watcher thread both register through attempt(), one at a time under
 * registerMutex_, and it publishes the outcome in conn_ and state_ under mutex_. When a registered
 * connection closes, its dispatcher marks the state lost and wakes the watcher, which shuts the
 * dead connection down and retries until an attempt succeeds.
 */
#include "pluginhelper/bus/bus_session.hpp"

#include "common/duration_text.hpp"
#include "common/log.hpp"
#include "pluginhelper/bus/vrn.hpp"

#include <algorithm>
#include <utility>

namespace tg
{

BusSession::BusSession(std::string instanceName, Clock& clock, BusDeadlines deadlines) :
    instance_(std::move(instanceName)), busName_(pluginBusName(instance_)), clock_(clock),
    deadlines_(deadlines)
{
    watcher_ = std::thread([this] { watch(); });
}

BusSession::~BusSession()
{
    std::shared_ptr<BusConnection> conn;
    {
        std::lock_guard lock(mutex_);
        // Set before the watcher is woken, so it leaves its wait and attempt() stops recording new
        // states.
        state_ = State::stopping;
        conn = conn_;
    }
    changed_.notify_all();
    stop_.give();
    // Ends any call that a registration in progress still waits for.
    if (conn)
    {
        // Called without mutex_: shutdown() joins the dispatcher, which may be waiting for that
        // mutex in connectionClosed().
        conn->shutdown();
    }
    watcher_.join();
    // An attempt in progress may have stored a newer connection after the copy above was taken.
    // Shutting the same one down twice does nothing.
    if (conn_)
    {
        conn_->shutdown();
    }
}

std::shared_ptr<BusConnection> BusSession::connection()
{
    std::lock_guard lock(mutex_);
    return conn_;
}

Result<std::shared_ptr<BusConnection>> BusSession::attempt(TimePoint deadline)
{
    deadline = std::min(deadline, clock_.now() + deadlines_.registration);
    // Another attempt in progress (the watcher's, or another caller's) is
    // waited for only while this one's time lasts.
    std::unique_lock serial(registerMutex_, std::defer_lock);
    if (!serial.try_lock_for(deadline - clock_.now()))
    {
        return {nullptr, makeError("bus registration in progress: no time left within " +
                                   durationText(deadlines_.registration))};
    }
    std::shared_ptr<BusConnection> current;
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::stopping)
        {
            return {nullptr, makeError("bus session is stopping")};
        }
        // Checked after the wait for registerMutex_, so a caller that waited out a successful
        // attempt reuses its connection.
        if (state_ == State::registered && conn_ && conn_->connected())
        {
            return {conn_, Error()};
        }
        current = conn_;
    }

    const Duration left = deadline - clock_.now();
    if (left <= Duration::zero())
    {
        return {current, makeError("bus registration: no time left within " +
                                   durationText(deadlines_.registration))};
    }
    auto [conn, err] = DbusWatchdogInit(instance_, current, left);

    std::shared_ptr<BusConnection> replaced;
    const bool fresh = conn && conn != current;
    bool again = false;
    {
        std::lock_guard lock(mutex_);
        if (fresh)
        {
            // Kept also after a failed attempt: the next one reuses it while
            // it stays connected.
            replaced = std::exchange(conn_, conn);
        }
        if (state_ != State::stopping)
        {
            again = !err && state_ == State::lost;
            if (!err)
            {
                state_ = State::registered;
            }
            else if (state_ == State::registered)
            {
                state_ = State::lost;
            }
        }
    }
    changed_.notify_all();
    if (fresh)
    {
        // Set after conn_ and state_ are published and outside mutex_: if the connection has
        // closed already, the handler runs right here and needs both. It captures a raw pointer,
        // used only for comparison, because a shared_ptr stored in the connection would keep it
        // alive.
        conn->onClosed([this, raw = conn.get()] { connectionClosed(raw); });
    }
    // Only a closed connection is ever replaced: join its dispatcher now.
    if (replaced)
    {
        replaced->shutdown();
    }
    if (again)
    {
        logInfo("registered on the bus again");
    }
    return {conn, err};
}

Error BusSession::registerNow()
{
    return attempt(clock_.now() + deadlines_.registration).err;
}

Result<std::string> BusSession::token()
{
    // Registering again (after the connection dropped) and the token call
    // share the token's time.
    const TimePoint deadline = clock_.now() + deadlines_.token;
    std::shared_ptr<BusConnection> conn;
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::registered && conn_ && conn_->connected())
        {
            conn = conn_;
        }
    }
    if (!conn)
    {
        auto [registered, err] = attempt(deadline);
        if (err)
        {
            return {std::string(), err};
        }
        conn = registered;
    }
    // If the token time were 10 s and registering took 4 s, GetToken would get 6 s.
    const Duration left = deadline - clock_.now();
    if (left <= Duration::zero())
    {
        return {std::string(), makeError("GetHTTPToken: no time left within " +
                                         durationText(deadlines_.token) + " after registering")};
    }
    return GetToken(*conn, left);
}

// On the closed connection's dispatcher thread: only marks the loss.
void BusSession::connectionClosed(const BusConnection* closed)
{
    {
        std::lock_guard lock(mutex_);
        // A late close of a replaced connection must not mark its successor as lost.
        if (state_ != State::registered || conn_.get() != closed)
        {
            return;
        }
        state_ = State::lost;
    }
    changed_.notify_all();
}

void BusSession::watch()
{
    for (;;)
    {
        std::shared_ptr<BusConnection> dead;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock,
                          [this] { return state_ == State::lost || state_ == State::stopping; });
            if (state_ == State::stopping)
            {
                return;
            }
            // The state can be lost while the connection is up, after a failed attempt; such a
            // connection is kept for the next one.
            if (conn_ && !conn_->connected())
            {
                dead = conn_;
            }
        }
        // Once shut down it no longer dispatches, so retries neither log nor shut it down again.
        if (dead && dead->dispatching())
        {
            // Our name and object ended with the connection.
            logInfo("bus connection closed, registering again");
            dead->shutdown();
        }
        if (!registerNow())
        {
            continue;
        }
        // After a failure the state is still lost, so when this pause ends the wait above passes
        // at once and the next attempt starts. The destructor's stop_ signal cuts the pause short.
        if (clock_.waitFor(stop_, kReregistrationRetry))
        {
            return;
        }
    }
}

} // namespace tg
