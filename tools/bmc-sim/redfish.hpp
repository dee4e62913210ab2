#pragma once
// The Redfish service of the simulated controller, as a request handler for
// the fake controller's HTTPS server.
//
// Resources (GET, "$select" honoured, bearer token required):
//   /redfish/v1/Chassis/System.Embedded.1/Sensors/CPU<n>Temp        Sensor
//   /redfish/v1/Systems/System.Embedded.1                            ComputerSystem
//   /redfish/v1/Systems/System.Embedded.1/Processors/CPU.Socket.<n>  Processor
//   /redfish/v1/Managers/<Kovra|System>.Embedded.1/Attributes        manager attributes
//   /redfish/v1/SSE?$filter=...                                      event stream
// Actions (POST, JSON body):
//   .../Actions/ComputerSystem.Reset {"ResetType": "ForceOff"|"On"|...}       -> 204
//   .../OrloTQService.InsertCommentInTQLog {"Comment": "..."}                  -> 204
// An unknown path is 404, a known path with another method 405, a missing or
// unknown or expired token 401; every error reply has a Redfish error body.
// An injected status answers every request before all of the above; an
// injected stream status answers the event path only (REST unaffected).
// An action whose reply is to be dropped is carried out (the host is reset,
// the comment kept) and then its connection is cut without a reply.
// Every request is written to the timeline with the status it got (0: none,
// the connection was cut); every stream opened is noted ("stream") with the
// Last-Event-ID it was asked for ("opened on connection 7, Last-Event-ID 56").

#include "bulk_body.hpp"
#include "common/clock.hpp"
#include "fakebmc/fake_controller.hpp"
#include "model.hpp"
#include "request_faults.hpp"
#include "sse_feed.hpp"
#include "timed_fault.hpp"
#include "timeline.hpp"
#include "token_registry.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tg::bmcsim
{

// The controller's actions, for faults that pick one.
enum class ActionKind : unsigned char
{
    reset,   // ComputerSystem.Reset
    comment, // InsertCommentInTQLog
    any,
};

class RedfishService
{
  public:
    RedfishService(Clock& clock, HostModel& host, SseFeed& feed, TokenRegistry& tokens,
                   Timeline& timeline);

    fakebmc::Reply handle(const fakebmc::RecordedRequest& request);

    // Answers every request with status for the given time; a zero or
    // negative length answers the next request only.
    void injectStatus(int status, Duration length);
    // The same for requests of the event path only.
    void injectStreamStatus(int status, Duration length, std::string reason = {});
    // Cuts the connection of the next action (zero or negative length), or
    // of every action for the given time, after carrying it out.
    void dropActionReplies(ActionKind which, Duration length);
    // Arms a fault for requests matching the rule (request_faults.hpp).
    void injectRequestFault(RequestRule rule, Duration length);
    // Every event stream opened in the given time (zero: the next one) is
    // answered 200 and ended at once, and its connection closed.
    void endStreamsAtOnce(Duration length);
    // Every reply in the given time (zero: the next one) closes its connection.
    void closeEachReply(Duration length);
    // Forgets every injected status, request fault and dropped reply, and
    // lets held requests go.
    void clearFaults();
    // Lets every held request go, for good, and ends every huge reply.
    void stop();
    [[nodiscard]] std::size_t heldRequests()
    {
        return requestFaults_.held();
    }

  private:
    fakebmc::Reply route(const fakebmc::RecordedRequest& request);
    // An injected status and its reason phrase (empty: the standard one).
    std::optional<std::pair<int, std::string>> takeInjected(bool stream);
    bool takeDrop(ActionKind kind);
    bool takeEndAtOnce();
    bool authorised(const fakebmc::RecordedRequest& request);
    fakebmc::Reply action(const fakebmc::RecordedRequest& request, ActionKind kind);
    fakebmc::Reply reset(const std::string& body);
    fakebmc::Reply comment(const std::string& body);
    fakebmc::Reply applyRequestFault(const fakebmc::RecordedRequest& request,
                                     const RequestRule& rule);
    fakebmc::Reply hugeReply(const fakebmc::RecordedRequest& request, std::uint64_t bytes);

    Clock& clock_;
    HostModel& host_;
    SseFeed& feed_;
    TokenRegistry& tokens_;
    Timeline& timeline_;

    std::mutex mutex_; // guards the faults below
    TimedFault status_;
    int statusCode_ = 0;
    TimedFault streamStatus_;
    int streamStatusCode_ = 0;
    std::string streamReason_; // empty: the standard phrase
    TimedFault dropReset_;
    TimedFault dropComment_;
    TimedFault endAtOnce_;
    TimedFault closeEach_;
    RequestFaults requestFaults_;
    BulkWriter bulk_;
};

// Redfish's error reply body for a status and a message.
std::string redfishError(int status, const std::string& message);

} // namespace tg::bmcsim
