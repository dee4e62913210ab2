#pragma once
// BusSession: the service's one owner of its system-bus connection. It
// registers (DbusWatchdogInit), answers token calls, and registers again
// after the bus daemon restarted.
//
// What it promises:
//  - It holds the current connection; nothing else in the service keeps one.
//    The connection is replaced only here, and a replaced (dead) connection
//    is shut down at once: its dispatcher thread is joined.
//  - registerNow() makes one registration attempt unless the session is
//    registered on a connection that is still up. The entry point retries it
//    every 60 s at start-up until it returns no error.
//  - Once registered, a watcher thread notices when the bus daemon closes the
//    connection (our name and object end with it) and registers again at
//    once, then every kReregistrationRetry (through the Clock) until an
//    attempt returns no error. Every attempt prints the registration's lines.
//  - token() calls GetToken on the current connection. When the session is
//    not registered on a live connection it first makes a registration
//    attempt itself and returns that attempt's error if it fails. A token is
//    fetched only when token() is called.
//  - Every wait has a deadline. A registration attempt takes at most
//    registration (kRegistrationDeadline), connecting included. token()
//    returns within token (kTokenCallDeadline) whatever state the session
//    is in: the wait for a registration in progress elsewhere, its own
//    registration attempt and the token call share that time, and what
//    runs out of it fails the call.
//  - Safe from any thread. One registration runs at a time; no lock is held
//    while GetToken waits for the plug-in manager.
//  - Destruction stops the watcher, shuts the connection down and joins
//    every thread it started.

#include "common/clock.hpp"
#include "common/error.hpp"
#include "pluginhelper/bus/bus_connection.hpp"
#include "pluginhelper/bus/vrn.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tg
{

inline constexpr Duration kReregistrationRetry = std::chrono::seconds(5);

// The longest waits of a session.
struct BusDeadlines
{
    Duration registration = kRegistrationDeadline;
    Duration token = kTokenCallDeadline;
};

class BusSession
{
  public:
    BusSession(std::string instanceName, Clock& clock, BusDeadlines deadlines = {});
    BusSession(const BusSession&) = delete;
    BusSession& operator=(const BusSession&) = delete;
    BusSession(BusSession&&) = delete;
    BusSession& operator=(BusSession&&) = delete;
    ~BusSession();

    Error registerNow();
    Result<std::string> token();

    // The current connection (none before the first attempt that connected).
    [[nodiscard]] std::shared_ptr<BusConnection> connection();
    // The plugin bus name that registration requests.
    [[nodiscard]] const std::string& busName() const
    {
        return busName_;
    }

  private:
    enum class State
    {
        starting,   // not registered yet; the entry point retries
        registered, // the current connection holds the registration
        lost,       // the connection closed or a new attempt failed; the watcher retries
        stopping,
    };

    // One registration attempt that ends by deadline (the attempt's own
    // limit unless earlier), the wait for another attempt in progress
    // included.
    Result<std::shared_ptr<BusConnection>> attempt(TimePoint deadline);
    void connectionClosed(const BusConnection* closed);
    void watch();

    const std::string instance_;
    const std::string busName_;
    Clock& clock_;
    const BusDeadlines deadlines_;

    // One registration at a time. Never held by a dispatcher thread.
    std::timed_mutex registerMutex_;
    // Guards state_ and conn_ only; held for no bus call.
    std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::starting;
    std::shared_ptr<BusConnection> conn_;

    Signal stop_;
    std::thread watcher_;
};

} // namespace tg
