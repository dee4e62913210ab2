#pragma once
// The controller paths the protection tests watch and set.

#include "mgmt/messages.hpp"
#include "protection/messages.hpp"

#include <string>

namespace tg
{

inline const std::string kCpu1 = "/redfish/v1/Chassis/System.Embedded.1/Sensors/CPU1Temp";
inline const std::string kCpu2 = "/redfish/v1/Chassis/System.Embedded.1/Sensors/CPU2Temp";
// The attribute that says whether the host is cooled by liquid.
inline const std::string kLiquidPath =
    std::string(kSystemManagerAttributes) + kLiquidCoolSettingAttr;

} // namespace tg
