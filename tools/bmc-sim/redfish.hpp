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
// An injected status answers every request before all of the above.
// Every request is written to the timeline with the status it got.

#include "common/clock.hpp"
#include "fakebmc/fake_controller.hpp"
#include "model.hpp"
#include "sse_feed.hpp"
#include "timeline.hpp"
#include "token_service.hpp"

#include <mutex>
#include <optional>

namespace tg::bmcsim
{

class RedfishService
{
  public:
    RedfishService(Clock& clock, HostModel& host, SseFeed& feed, TokenRegistry& tokens,
                   Timeline& timeline);

    fakebmc::Reply handle(const fakebmc::RecordedRequest& request);

    // Answers every request with status for the given time; a zero or
    // negative length answers the next request only.
    void injectStatus(int status, Duration length);
    void clearFaults();

  private:
    fakebmc::Reply route(const fakebmc::RecordedRequest& request);
    std::optional<int> takeInjected();
    bool authorised(const fakebmc::RecordedRequest& request);
    fakebmc::Reply reset(const std::string& body);
    fakebmc::Reply comment(const std::string& body);

    Clock& clock_;
    HostModel& host_;
    SseFeed& feed_;
    TokenRegistry& tokens_;
    Timeline& timeline_;

    std::mutex mutex_; // guards the injected fault
    std::optional<int> injected_;
    bool injectedOnce_ = false;
    TimePoint injectedUntil_{};
};

// Redfish's error reply body for a status and a message.
std::string redfishError(int status, const std::string& message);

} // namespace tg::bmcsim
