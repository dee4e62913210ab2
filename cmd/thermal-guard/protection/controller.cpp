/*
 * Forwards each RedfishController operation to the free function of the same name, handing it the
 * held client and token provider; results and errors pass back unchanged.
 */
#include "protection/controller.hpp"

#include "mgmt/messages.hpp"
#include "mgmt/redfish_ops.hpp"

namespace tg
{

bool isLiquidCoolingSet(HttpClient& client, const TokenProvider& token)
{
    return getAttrValue(client, token, kSystemManagerAttributes, kLiquidCoolSettingAttr) ==
           kAttributeEnabled;
}

Result<bool> RedfishController::isHostPowerUp()
{
    // The tg:: is needed: unqualified, the name would find this member, which takes no arguments.
    return tg::isHostPowerUp(client_, token_);
}

Result<double> RedfishController::getCPUTemp(std::string_view sensorPath)
{
    return tg::getCPUTemp(client_, token_, sensorPath);
}

Result<int> RedfishController::addTQLogComment(std::string_view comment)
{
    return tg::addTQLogComment(client_, token_, comment);
}

Result<int> RedfishController::shutdownHost()
{
    return tg::shutdownHost(client_, token_);
}

bool RedfishController::isLiquidCoolingSet()
{
    return tg::isLiquidCoolingSet(client_, token_);
}

} // namespace tg
