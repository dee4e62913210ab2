#pragma once
// BusConnection: one client connection to a D-Bus bus daemon.
//
// What it promises:
//  - Opening connects, authenticates and completes the bus's Hello before it
//    returns, within the time it is given (kBusOpenDeadline unless told); a
//    connection that fails at any stage or runs out of time is closed and an
//    error is returned instead ("bus connection: no answer within 10 s").
//  - One dispatcher thread is the only user of the underlying sd_bus. It
//    answers incoming calls (the Peer methods, exported handlers and
//    interfaces) at all times, also while other threads wait for replies.
//  - call() may be used from any thread. It returns when the reply arrives,
//    the connection ends or the call's timeout (if it has one) passes; the
//    last two with an error ("<member>: no reply within 10 s").
//  - Reply readers, appenders and exported handlers run on the dispatcher
//    thread.
//  - Exports are keyed by path and interface; exporting the same key again
//    replaces the earlier export. Exports live as long as the connection.
//  - When the bus daemon closes the connection (it hung up or was
//    restarted), the dispatcher marks it not connected and runs the handler
//    given to onClosed() once.
//  - shutdown() (also run by destruction) stops and joins the dispatcher
//    thread, fails any call still waiting, and flushes and closes the
//    connection. Afterwards calls and exports fail at once.

#include "common/clock.hpp"
#include "common/error.hpp"

#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace tg
{

// The longest that connecting, authenticating and the bus's Hello may take
// together: a bus daemon that accepts and never answers must not hold its
// caller for ever.
inline constexpr Duration kBusOpenDeadline = std::chrono::seconds(10);
// The longest a method call waits for its reply unless it is told otherwise.
inline constexpr Duration kBusCallDeadline = std::chrono::seconds(10);

struct MethodCall
{
    std::string destination;
    std::string path;
    std::string interface;
    std::string member;
    // The longest the reply may take (kBusCallDeadline unless told);
    // nullopt, no limit, is for tests only.
    std::optional<Duration> timeout = kBusCallDeadline;
};

class BusConnection
{
  public:
    // Adds the call's arguments; returns a negative errno on failure.
    using Appender = std::function<int(sd_bus_message*)>;
    // Reads a (non-error) reply; returns the error that the reply amounts to.
    using Reader = std::function<Error(sd_bus_message*)>;

    // The system bus: DBUS_SYSTEM_BUS_ADDRESS, or the default socket.
    static Result<std::shared_ptr<BusConnection>> openSystem(Duration within = kBusOpenDeadline);
    // A bus at an explicit address such as "unix:path=/x/socket".
    static Result<std::shared_ptr<BusConnection>> openAddress(const std::string& address,
                                                              Duration within = kBusOpenDeadline);

    BusConnection(const BusConnection&) = delete;
    BusConnection& operator=(const BusConnection&) = delete;
    BusConnection(BusConnection&&) = delete;
    BusConnection& operator=(BusConnection&&) = delete;
    ~BusConnection();

    // False once the bus daemon has closed the connection, or after shutdown().
    [[nodiscard]] bool connected() const;
    // True until shutdown() has joined the dispatcher thread.
    [[nodiscard]] bool dispatching() const;
    // The unique name that the bus daemon gave this connection (":1.42").
    [[nodiscard]] const std::string& uniqueName() const;

    // Sends a method call and waits for its reply. An error reply becomes an
    // error with the bus's message text (its name when there is no message).
    Error call(const MethodCall& call, const Appender& append = {}, const Reader& read = {});

    // Exports an sd-bus vtable (which must outlive the connection).
    Error exportInterface(const std::string& path, const std::string& interface,
                          const sd_bus_vtable* vtable, void* userdata);
    // Exports a raw object handler for one path; it sees every message sent to
    // the path first and returns 0 for those it leaves to normal dispatch.
    // interface is the key under which the handler replaces an earlier one.
    Error exportHandler(const std::string& path, const std::string& interface,
                        sd_bus_message_handler_t handler, void* userdata);

    // Runs fn on the dispatcher thread and waits for it (runs it at once when
    // called on the dispatcher thread). Returns false when the connection is
    // being destroyed and fn did not run.
    bool runOnBus(const std::function<void(sd_bus*)>& fn);

    // Runs handler once when the bus daemon closes the connection: on the
    // dispatcher thread, or at once on this thread when it is closed already.
    // The handler must not wait for this connection. One handler; a later
    // one replaces an earlier one that has not run yet.
    void onClosed(std::function<void()> handler);

    // Stops and joins the dispatcher thread, fails waiting calls and closes
    // the connection. Idempotent; never call it on the dispatcher thread.
    void shutdown();

    // Error text from an sd-bus error, or from errno when the error is unset.
    static Error busError(const sd_bus_error* error, int errnoValue);

  private:
    struct PendingCall;
    struct SlotUnref
    {
        void operator()(sd_bus_slot* slot) const
        {
            sd_bus_slot_unref(slot);
        }
    };
    using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;
    using ExportKey = std::tuple<int, std::string, std::string>;
    struct Passkey
    {
    };

  public:
    BusConnection(Passkey, sd_bus* bus, int wakeFd, std::string uniqueName);

  private:
    static Result<std::shared_ptr<BusConnection>> finishOpen(sd_bus* bus, Duration within);
    static int onReply(sd_bus_message* reply, void* userdata, sd_bus_error* retError);

    bool post(std::function<void()> fn);
    void wake() const;
    void dispatch();
    void runPosted();
    void processAll();
    void waitForWork();
    void startCall(const MethodCall& call, const Appender& append,
                   const std::shared_ptr<PendingCall>& pending);
    Error replaceExport(const ExportKey& key, const std::function<int(sd_bus_slot**)>& add);
    void failPending();
    void noticeClosed();

    sd_bus* bus_;
    int wakeFd_;
    std::string uniqueName_;
    std::atomic<bool> connected_{true};
    std::atomic<bool> dispatching_{true};
    std::atomic<std::thread::id> dispatcherId_;

    std::mutex queueMutex_;
    std::vector<std::function<void()>> queue_;
    bool stopping_ = false;
    bool closedSeen_ = false;
    std::function<void()> onClosed_;

    // Serialises shutdown() with itself.
    std::mutex shutdownMutex_;

    // Dispatcher thread only.
    std::map<std::uint64_t, std::shared_ptr<PendingCall>> pending_;
    std::uint64_t nextCallId_ = 1;
    std::map<ExportKey, SlotPtr> exports_;

    std::thread dispatcher_;
};

} // namespace tg
