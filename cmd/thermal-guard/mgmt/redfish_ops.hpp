#pragma once
// The controller requests the service makes, each one sendHttpReqest (two
// exchanges when the first is answered 401) plus the type tests of the
// members it reads. Failures are logged at information level and returned
// as the operation's failure result.

#include "common/error.hpp"
#include "httpclient/http_client.hpp"
#include "mgmt/messages.hpp"
#include "mgmt/token_provider.hpp"

#include <string>
#include <string_view>

namespace tg
{

// The attribute's text, or "Disabled" when the read fails in any way.
std::string getAttrValue(HttpClient& client, const TokenProvider& token,
                         std::string_view pathPrefix, std::string_view name);
Result<std::string> getCPUManufacturer(HttpClient& client, const TokenProvider& token);
// ProcessorSummary.Count truncated toward zero.
Result<long long> getCPUCount(HttpClient& client, const TokenProvider& token);
Result<double> getCPUTempUpperThreshold(HttpClient& client, const TokenProvider& token,
                                        long long cpu);
Result<double> getCPUTemp(HttpClient& client, const TokenProvider& token,
                          std::string_view sensorPath);
// True exactly when PowerState is "On".
Result<bool> isHostPowerUp(HttpClient& client, const TokenProvider& token);
// POST {"ResetType":"ForceOff"}; the reply status, or the failure.
Result<int> shutdownHost(HttpClient& client, const TokenProvider& token);
// POST {"Comment":comment}; the reply status, or the failure (logged).
Result<int> addTQLogComment(HttpClient& client, const TokenProvider& token,
                            std::string_view comment);

} // namespace tg
