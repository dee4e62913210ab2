#pragma once
// One authorised JSON request to the controller, sent again once with a fresh
// token after a 401 reply.
//
//  - GET answered 200: the body parsed as one JSON object (null gives an
//    empty object); anything else that parses is the error
//    "error parsing body <body> to JSON <cause>".
//  - POST answered 200 or 204: no object, no error.
//  - Any other status: an error, and the plugin status tells the user which
//    request failed with which status.
//  - A path that does not form a valid request target fails before anything
//    is sent and before the token provider is asked.
//  - replyStatus, when given, receives the status of the reply that stands
//    (0 when none came).

#include "common/error.hpp"
#include "httpclient/http_client.hpp"
#include "mgmt/token_provider.hpp"

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tg
{

Result<std::optional<boost::json::object>>
sendHttpReqest(HttpClient& client, const TokenProvider& token, std::string_view path,
               std::string_view method, std::optional<std::string> body,
               int* replyStatus = nullptr);

} // namespace tg
