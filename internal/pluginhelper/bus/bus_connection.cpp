/*
 * Gives many threads the use of one sd_bus by letting a single dispatcher thread touch it. Other
 * threads queue closures under queueMutex_ and write to an eventfd, which ends the dispatcher's
 * poll so that it runs them. A method call's result comes back through a promise, fulfilled by the
 * reply callback, by a failed send or by shutdown. The pending calls and exports need no lock
 * because they belong to the dispatcher until shutdown() has joined it. Opening happens earlier,
 * on the caller's thread, and hands over a connection that is already authenticated and named.
 */
#include "pluginhelper/bus/bus_connection.hpp"

#include "common/duration_text.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <system_error>

namespace tg
{
namespace
{

// First part of an ExportKey, so a vtable and a handler under the same path and interface have
// different keys and do not replace each other.
enum ExportKind : int
{
    vtableExport = 0,
    handlerExport = 1,
};

// A connection still opening is closed without a flush: a flush would wait
// for a daemon that does not answer, for as long as sd-bus's own 90 s.
struct OpeningBusUnref
{
    void operator()(sd_bus* bus) const
    {
        sd_bus_close_unref(bus);
    }
};
using OpeningBusPtr = std::unique_ptr<sd_bus, OpeningBusUnref>;

struct MessageUnref
{
    void operator()(sd_bus_message* m) const
    {
        sd_bus_message_unref(m);
    }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// Takes either sign, because sd-bus returns negative errno values while errno itself is positive:
// -5 and 5 both give the text of EIO.
Error errnoError(int errnoValue)
{
    return makeError(std::system_category().message(errnoValue < 0 ? -errnoValue : errnoValue));
}

// Where the system bus is when DBUS_SYSTEM_BUS_ADDRESS does not say.
constexpr const char* kDefaultSystemBusAddress = "unix:path=/run/dbus/system_bus_socket";

std::uint64_t monotonicNowUsec()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole microseconds, with the rest cut off: 12 s and 345678901 ns give 12345678.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000U +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000U;
}

// sd_bus_get_timeout gives an absolute CLOCK_MONOTONIC time; poll wants the
// milliseconds from now, rounded up, or -1 for none.
int pollTimeoutMs(std::uint64_t deadlineUsec)
{
    if (deadlineUsec == UINT64_MAX)
    {
        return -1;
    }
    const std::uint64_t now = monotonicNowUsec();
    if (deadlineUsec <= now)
    {
        // A deadline already passed makes poll return at once, so the next processAll() lets
        // sd-bus act on it.
        return 0;
    }
    // Rounding down would wake poll before the deadline and spin: 1500 µs left gives 2499 / 1000 =
    // 2 ms, and 1 µs gives 1 ms. The cap of 60000 keeps the cast within int; waking early is
    // harmless, since the dispatcher computes the wait again.
    const std::uint64_t ms = (deadlineUsec - now + 999U) / 1000U;
    return ms > 60000U ? 60000 : static_cast<int>(ms);
}

} // namespace

// State of one call between send and reply. sd-bus holds only a raw pointer to it, so the entry in
// pending_ is what keeps it alive until the callback. owner lets the static onReply find that
// table, and member and timeout are kept for the text of a timeout error.
struct BusConnection::PendingCall
{
    std::promise<Error> done;
    Reader read;
    std::string member;
    std::optional<Duration> timeout;
    BusConnection* owner = nullptr;
    std::uint64_t id = 0;
    SlotPtr slot;
};

namespace
{

// sd-bus's timeout argument: UINT64_MAX for none (0 would mean the bus's
// default), at least 1 µs otherwise.
std::uint64_t timeoutUsec(const std::optional<Duration>& timeout)
{
    if (!timeout)
    {
        return UINT64_MAX;
    }
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(*timeout).count();
    // A duration shorter than a microsecond casts to 0, which sd-bus would read as its default, so
    // zero and negative values become 1.
    return us > 0 ? static_cast<std::uint64_t>(us) : 1U;
}

} // namespace

// Prefers the error's message, then its name, and falls back to errnoValue when the error is null
// or unset.
Error BusConnection::busError(const sd_bus_error* error, int errnoValue)
{
    if (error != nullptr && sd_bus_error_is_set(error) != 0)
    {
        if (error->message != nullptr && *error->message != '\0')
        {
            return makeError(error->message);
        }
        return makeError(error->name);
    }
    return errnoError(errnoValue);
}

Result<std::shared_ptr<BusConnection>> BusConnection::openSystem(Duration within)
{
    // Not sd_bus_open_system(): it waits for authentication and the Hello
    // itself, for up to sd-bus's own 90 s, before finishOpen can apply the
    // caller's limit.
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return openAddress(address != nullptr && *address != '\0' ? address : kDefaultSystemBusAddress,
                       within);
}

Result<std::shared_ptr<BusConnection>> BusConnection::openAddress(const std::string& address,
                                                                  Duration within)
{
    sd_bus* raw = nullptr;
    int r = sd_bus_new(&raw);
    if (r < 0)
    {
        return {nullptr, errnoError(r)};
    }
    OpeningBusPtr bus(raw);
    r = sd_bus_set_address(raw, address.c_str());
    if (r >= 0)
    {
        r = sd_bus_set_bus_client(raw, 1);
    }
    if (r >= 0)
    {
        r = sd_bus_start(raw);
    }
    if (r < 0)
    {
        return {nullptr, errnoError(r)};
    }
    // Ownership passes to finishOpen, which wraps the pointer again at once, so its early returns
    // also close the bus.
    return finishOpen(bus.release(), within);
}

// Drives authentication and Hello to completion on the opening thread, before
// the dispatcher exists, so that a connection is returned only once usable,
// and gives up when within has passed.
Result<std::shared_ptr<BusConnection>> BusConnection::finishOpen(sd_bus* raw, Duration within)
{
    OpeningBusPtr bus(raw);
    // With this setting on, sd-bus would end the process when the daemon hangs up; here a lost
    // connection has to be survivable.
    sd_bus_set_exit_on_disconnect(raw, 0);
    const std::uint64_t deadline = monotonicNowUsec() + timeoutUsec(within);
    // Calls without a timeout of their own (the Hello) get the same limit.
    int r = sd_bus_set_method_call_timeout(raw, timeoutUsec(within));
    // Each round asks for readiness, then processes one step. A step that made progress repeats at
    // once; otherwise the deadline is checked before waiting, so deadline - now cannot wrap below
    // zero. A negative result from any of the three calls ends the loop as an error, and a wait
    // that times out is caught in the next round.
    while (r >= 0)
    {
        r = sd_bus_is_ready(raw);
        if (r != 0)
        {
            break;
        }
        r = sd_bus_process(raw, nullptr);
        if (r > 0)
        {
            continue;
        }
        const std::uint64_t now = monotonicNowUsec();
        if (now >= deadline)
        {
            return {nullptr, makeError("bus connection: no answer within " + durationText(within))};
        }
        if (r == 0)
        {
            r = sd_bus_wait(raw, deadline - now);
        }
    }
    if (r < 0)
    {
        return {nullptr, errnoError(r)};
    }
    const char* unique = nullptr;
    r = sd_bus_get_unique_name(raw, &unique);
    if (r < 0)
    {
        return {nullptr, errnoError(r)};
    }
    // Non-blocking, so neither a write to a full counter nor a read of an empty one can stall a
    // thread.
    const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0)
    {
        return {nullptr, errnoError(errno)};
    }
    // unique points into memory owned by the bus. release() does not free it, and the
    // constructor's std::string parameter takes a copy.
    auto conn = std::make_shared<BusConnection>(Passkey{}, bus.release(), wakeFd, unique);
    return {conn, Error()};
}

BusConnection::BusConnection(Passkey, sd_bus* bus, int wakeFd, std::string uniqueName) :
    bus_(bus), wakeFd_(wakeFd), uniqueName_(std::move(uniqueName))
{
    // Started in the body, when the other members are initialised, since dispatch() uses them
    // immediately.
    dispatcher_ = std::thread([this] { dispatch(); });
    dispatcherId_.store(dispatcher_.get_id());
}

// The eventfd is closed only after shutdown(), because the dispatcher polls it until it is joined.
BusConnection::~BusConnection()
{
    shutdown();
    close(wakeFd_);
}

// The order matters: refuse new closures, wake and join the dispatcher, and only then touch the
// tables and the bus from this thread. A second caller waits on shutdownMutex_, finds the thread
// no longer joinable and returns.
void BusConnection::shutdown()
{
    std::lock_guard guard(shutdownMutex_);
    if (!dispatcher_.joinable())
    {
        return;
    }
    {
        std::lock_guard lock(queueMutex_);
        // Set under the queue's lock, so a concurrent post() is either queued before this and
        // still run, or refused.
        stopping_ = true;
    }
    wake();
    dispatcher_.join();
    dispatching_.store(false);
    // Set directly and not through noticeClosed(), so a deliberate shutdown does not itself run
    // the onClosed() handler.
    connected_.store(false);
    // The dispatcher has ended: this thread is now the bus's only user.
    failPending();
    // The slots are released while bus_ is still valid, before the bus is flushed and closed.
    exports_.clear();
    sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
}

void BusConnection::onClosed(std::function<void()> handler)
{
    {
        std::lock_guard lock(queueMutex_);
        // Checking and storing under one lock closes the gap with noticeClosed(): a close seen
        // before this runs the handler below, a later one finds it stored. In both functions it
        // runs outside the lock, so it may take queueMutex_ itself.
        if (!closedSeen_)
        {
            onClosed_ = std::move(handler);
            return;
        }
    }
    if (handler)
    {
        handler();
    }
}

void BusConnection::noticeClosed()
{
    std::function<void()> handler;
    {
        std::lock_guard lock(queueMutex_);
        closedSeen_ = true;
        // The swap empties onClosed_, so the stored handler cannot run twice.
        handler.swap(onClosed_);
    }
    if (handler)
    {
        handler();
    }
}

bool BusConnection::connected() const
{
    return connected_.load();
}

bool BusConnection::dispatching() const
{
    return dispatching_.load();
}

const std::string& BusConnection::uniqueName() const
{
    return uniqueName_;
}

// False means fn was dropped and will not run. The closure is queued before the wake, so a
// dispatcher woken by it finds the work.
bool BusConnection::post(std::function<void()> fn)
{
    {
        std::lock_guard lock(queueMutex_);
        if (stopping_)
        {
            return false;
        }
        queue_.push_back(std::move(fn));
    }
    wake();
    return true;
}

void BusConnection::wake() const
{
    const std::uint64_t one = 1;
    // A full counter already means "wake up"; nothing else can fail here.
    [[maybe_unused]] const auto n = write(wakeFd_, &one, sizeof one);
}

bool BusConnection::runOnBus(const std::function<void(sd_bus*)>& fn)
{
    // The dispatcher would wait for itself if it queued the closure, so it runs fn directly.
    if (std::this_thread::get_id() == dispatcherId_.load())
    {
        fn(bus_);
        return true;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    // Capturing by reference is sound because this function does not return before the closure has
    // run; dispatch() empties the queue before it ends.
    if (!post(
            [this, &fn, &done]
            {
                fn(bus_);
                done.set_value();
            }))
    {
        return false;
    }
    finished.wait();
    return true;
}

Error BusConnection::call(const MethodCall& call, const Appender& append, const Reader& read)
{
    auto pending = std::make_shared<PendingCall>();
    pending->read = read;
    pending->member = call.member;
    pending->timeout = call.timeout;
    pending->owner = this;
    auto reply = pending->done.get_future();
    // The closure owns copies of call and append and shares pending, so nothing in it refers to
    // the caller's arguments. The wait below has no limit of its own: it relies on startCall,
    // onReply or failPending fulfilling the promise.
    if (!post([this, call, append, pending] { startCall(call, append, pending); }))
    {
        return makeError("bus connection is closing");
    }
    return reply.get();
}

void BusConnection::startCall(const MethodCall& call, const Appender& append,
                              const std::shared_ptr<PendingCall>& pending)
{
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &raw, call.destination.c_str(), call.path.c_str(),
                                           call.interface.c_str(), call.member.c_str());
    MessagePtr message(raw);
    if (r >= 0 && append)
    {
        r = append(raw);
    }
    sd_bus_slot* slot = nullptr;
    if (r >= 0)
    {
        // The raw pending pointer is handed over before the call is in pending_. That works
        // because the callback runs from sd_bus_process on this same thread, so not before this
        // function has returned.
        r = sd_bus_call_async(bus_, &slot, raw, &BusConnection::onReply, pending.get(),
                              timeoutUsec(call.timeout));
    }
    if (r < 0)
    {
        // A failed build, append or send is answered here; the call never enters pending_, so the
        // promise is not set twice.
        pending->done.set_value(errnoError(r));
        return;
    }
    pending->slot.reset(slot);
    pending->id = nextCallId_++;
    pending_.emplace(pending->id, pending);
}

int BusConnection::onReply(sd_bus_message* reply, void* userdata, sd_bus_error* /*retError*/)
{
    auto* call = static_cast<PendingCall*>(userdata);
    auto& table = call->owner->pending_;
    const auto it = table.find(call->id);
    if (it == table.end())
    {
        return 0;
    }
    // Keep the call alive for this function; sd-bus holds its own reference
    // to the slot while the callback runs.
    const std::shared_ptr<PendingCall> keep = it->second;
    table.erase(it);

    Error err;
    const sd_bus_error* replyError = sd_bus_message_get_error(reply);
    if (replyError != nullptr)
    {
        err = busError(replyError, EIO);
        // sd-bus reports an expired timeout as an error reply with this name. With a 10 s limit
        // the text becomes "<member>: no reply within 10 s: " and the bus's text; a call without a
        // limit keeps the bus's text alone.
        if (keep->timeout && sd_bus_error_has_name(replyError, SD_BUS_ERROR_NO_REPLY) != 0)
        {
            err = makeError(keep->member + ": no reply within " + durationText(*keep->timeout) +
                            ": " + err.text());
        }
    }
    else if (keep->read)
    {
        err = keep->read(reply);
    }
    // Let go of the slot here, on the dispatcher thread: once the promise is
    // fulfilled the caller may drop the last reference to the call at any
    // moment, and unreferencing a slot from another thread would touch the
    // bus's tables while this thread dispatches.
    keep->slot.reset();
    keep->done.set_value(std::move(err));
    return 0;
}

// Called after the dispatcher is joined. Each slot goes before its promise is set, since the
// waiting caller may continue from that moment.
void BusConnection::failPending()
{
    for (auto& [id, call] : pending_)
    {
        call->slot.reset();
        call->done.set_value(makeError("bus connection closed"));
    }
    pending_.clear();
}

Error BusConnection::replaceExport(const ExportKey& key,
                                   const std::function<int(sd_bus_slot**)>& add)
{
    Error err;
    const bool ran = runOnBus(
        [&](sd_bus*)
        {
            // Erased first, because sd-bus refuses a second vtable for the same path and
            // interface. If add then fails, the key has no export: the earlier one is not put
            // back.
            exports_.erase(key);
            sd_bus_slot* slot = nullptr;
            const int r = add(&slot);
            if (r < 0)
            {
                err = errnoError(r);
                return;
            }
            exports_.emplace(key, SlotPtr(slot));
        });
    if (!ran)
    {
        return makeError("bus connection is closing");
    }
    return err;
}

Error BusConnection::exportInterface(const std::string& path, const std::string& interface,
                                     const sd_bus_vtable* vtable, void* userdata)
{
    return replaceExport({vtableExport, path, interface},
                         [&](sd_bus_slot** slot)
                         {
                             return sd_bus_add_object_vtable(bus_, slot, path.c_str(),
                                                             interface.c_str(), vtable, userdata);
                         });
}

Error BusConnection::exportHandler(const std::string& path, const std::string& interface,
                                   sd_bus_message_handler_t handler, void* userdata)
{
    return replaceExport({handlerExport, path, interface},
                         [&](sd_bus_slot** slot) {
                             return sd_bus_add_object(bus_, slot, path.c_str(), handler, userdata);
                         });
}

void BusConnection::runPosted()
{
    std::vector<std::function<void()>> work;
    {
        std::lock_guard lock(queueMutex_);
        // Taking the whole batch lets closures run without the lock. One that posts again fills
        // the fresh queue_, and its wake keeps the next poll from sleeping.
        work.swap(queue_);
    }
    for (auto& fn : work)
    {
        fn();
    }
}

void BusConnection::processAll()
{
    for (;;)
    {
        const int r = sd_bus_process(bus_, nullptr);
        if (r == 0)
        {
            break;
        }
        if (r < 0)
        {
            // Not fatal: a single message may fail (for example GetMachineId
            // without a machine id). A closed bus stops polling below.
            logDebug(lineStyle("bus dispatch:", errnoError(r)));
            break;
        }
    }
    // The exchange makes this true once per connection, so later rounds on a closed bus do not
    // report the loss again.
    if (sd_bus_is_open(bus_) <= 0 && connected_.exchange(false))
    {
        noticeClosed();
    }
}

void BusConnection::waitForWork()
{
    pollfd fds[2] = {};
    fds[0].fd = wakeFd_;
    fds[0].events = POLLIN;
    nfds_t count = 1;
    int timeoutMs = -1;
    const int events = sd_bus_get_events(bus_);
    const int busFd = sd_bus_get_fd(bus_);
    std::uint64_t deadline = UINT64_MAX;
    // On a closed bus these calls fail, leaving only the eventfd and no timeout: the thread then
    // sleeps until a closure is posted or shutdown() wakes it.
    if (events >= 0 && busFd >= 0 && sd_bus_get_timeout(bus_, &deadline) >= 0)
    {
        fds[1].fd = busFd;
        fds[1].events = static_cast<short>(events);
        count = 2;
        timeoutMs = pollTimeoutMs(deadline);
    }
    if (poll(fds, count, timeoutMs) > 0 && (fds[0].revents & POLLIN) != 0)
    {
        std::uint64_t value = 0;
        // Reading resets the counter to 0, so several wakes before this cost one round. Without it
        // poll would return at once for ever.
        [[maybe_unused]] const auto n = read(wakeFd_, &value, sizeof value);
    }
}

void BusConnection::dispatch()
{
    dispatcherId_.store(std::this_thread::get_id());
    for (;;)
    {
        processAll();
        runPosted();
        {
            std::lock_guard lock(queueMutex_);
            // Ends only when stopping and drained, so closures that post() accepted have run and
            // no runOnBus() caller is left waiting.
            if (stopping_ && queue_.empty())
            {
                break;
            }
        }
        // Closures may have queued messages; flush before sleeping.
        processAll();
        waitForWork();
    }
}

} // namespace tg
