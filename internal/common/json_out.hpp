#pragma once
// The JSON output form of everything the service writes (settings file,
// endpoint replies, request bodies): compact, object members in ascending
// byte order of their names, strings escaped as JSON requires (\" \\ \n \r \t,
// other characters below U+0020 as \u00xx in lower-case hex) and in addition
// <, >, & as \u003c, \u003e, \u0026 and U+2028, U+2029 as \u2028, \u2029.
// Everything else is written as it is. No trailing line feed.

#include "common/item.hpp"

#include <boost/json/value.hpp>

#include <map>
#include <string>
#include <string_view>

namespace tg
{

// Appends s as a JSON string (with its quotation marks).
void appendJsonString(std::string& out, std::string_view s);
std::string jsonString(std::string_view s);
// {"k":"v",...}
std::string encodeStringMap(const std::map<std::string, std::string>& m);
// {"section":{"k":"v"},...}
std::string encodeItem(const Item& item);
// Any JSON value in the same form. Numbers: integers in decimal, doubles in
// the shortest form that reads back the same (non-finite ones as null).
std::string encodeJson(const boost::json::value& v);

} // namespace tg
