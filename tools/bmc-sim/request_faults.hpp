#pragma once
// Faults aimed at requests by method and path: a request read and never
// answered (held), answered with a status, or answered with a huge body.
// Thread-safe: requests are matched on the controller's connection threads.
//
// Promises:
//  - A rule matches a request whose method equals its method ("*": any) and
//    whose path (the target before "?") contains its path part. Armed for
//    a length, it applies to every match before now + length; without one,
//    to the next match only. The first armed rule that matches applies.
//  - Arming a rule replaces an armed one of the same kind, method and path
//    part; clear() disarms every rule and releases every held request.
//  - hold() keeps the calling connection thread (and with it the
//    connection, open and silent) for the given time, or with a zero time
//    until release(), clear() or stop(); after stop() it returns at once.

#include "common/clock.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tg::bmcsim
{

enum class RequestFaultKind : unsigned char
{
    hang,      // read, never answered
    fail,      // answered with status
    hugeReply, // answered 200 with a body of about bytes
};

struct RequestRule
{
    RequestFaultKind kind = RequestFaultKind::hang;
    std::string method; // "*": any
    std::string pathPart;
    int status = 0;          // fail
    std::uint64_t bytes = 0; // hugeReply
    Duration hold{};         // hang: how long; zero: until released
};

class RequestFaults
{
  public:
    explicit RequestFaults(Clock& clock);

    void arm(RequestRule rule, Duration length);
    std::optional<RequestRule> take(std::string_view method, std::string_view target);
    // true when the request was released before its time.
    bool hold(Duration time);
    void clear();
    void stop();
    [[nodiscard]] std::size_t held();

  private:
    struct Armed
    {
        RequestRule rule;
        bool once = true;
        TimePoint until{};
    };
    void releaseLocked();

    Clock& clock_;
    std::mutex mutex_;
    std::vector<Armed> rules_;
    std::vector<std::shared_ptr<Signal>> held_;
    bool stopped_ = false;
};

} // namespace tg::bmcsim
