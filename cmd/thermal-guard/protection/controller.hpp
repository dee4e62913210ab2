#pragma once
// The controller as the protection sees it: the five resource operations that
// the settings refresh and the monitoring loop use, behind one narrow
// interface so both can be driven by a fake in tests. RedfishController is
// the real one, calling the management client's resource operations.

#include "common/error.hpp"
#include "httpclient/http_client.hpp"
#include "mgmt/token_provider.hpp"
#include "protection/messages.hpp"

#include <string_view>

namespace tg
{

class Controller
{
  public:
    Controller() = default;
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;
    Controller(Controller&&) = delete;
    Controller& operator=(Controller&&) = delete;
    virtual ~Controller() = default;

    // True when the controller answered that the host is on, false when it
    // answered anything else; an error when the power state could not be
    // read (then it is unknown, not off).
    virtual Result<bool> isHostPowerUp() = 0;
    // The sensor's reading, or an error (the event is then dropped).
    virtual Result<double> getCPUTemp(std::string_view sensorPath) = 0;
    // Adds a lifecycle-log comment; the controller's reply status, or the
    // failure.
    virtual Result<int> addTQLogComment(std::string_view comment) = 0;
    // Forces the host off; the controller's reply status, or the failure.
    virtual Result<int> shutdownHost() = 0;
    // True exactly when the controller's liquid-cooling setting is "Enabled".
    virtual bool isLiquidCoolingSet() = 0;
};

// True exactly when "ThermalConfig.1.LiquidCoolSetting" reads "Enabled"; an
// unreadable attribute counts as not set.
bool isLiquidCoolingSet(HttpClient& client, const TokenProvider& token);

class RedfishController final : public Controller
{
  public:
    // client and token must outlive this object.
    RedfishController(HttpClient& client, const TokenProvider& token) :
        client_(client), token_(token)
    {
    }

    Result<bool> isHostPowerUp() override;
    Result<double> getCPUTemp(std::string_view sensorPath) override;
    Result<int> addTQLogComment(std::string_view comment) override;
    Result<int> shutdownHost() override;
    bool isLiquidCoolingSet() override;

  private:
    HttpClient& client_;
    const TokenProvider& token_;
};

} // namespace tg
