#pragma once
// JSON input through Boost.JSON, the way the service reads it: bytes that are
// not part of valid UTF-8 are replaced by U+FFFD (one per invalid byte) before
// parsing, duplicate member names resolve to the last value, and nothing
// throws. Numbers are read as doubles by the callers (numberAsDouble).

#include "common/error.hpp"

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tg
{

// Parses one JSON value (white space may surround it, nothing else may follow),
// its storage from sp (the default resource unless given).
Result<boost::json::value> parseJson(std::string_view text, boost::json::storage_ptr sp = {});

// Every JSON number as a double; nullopt for any other kind of value.
std::optional<double> numberAsDouble(const boost::json::value& v);

// The word messages use for the kind of a JSON value: "number" for every
// number, booleanWord for true and false, and Boost's own name for the rest
// ("null", "string", "array", "object").
std::string_view jsonKindName(const boost::json::value& v,
                              std::string_view booleanWord = "boolean");

// A JSON value read into a map of members: an object as it is, null as an
// empty object. Any other value is the error
// "cannot read a JSON <kind> into an object" (true and false: "bool").
Result<boost::json::object> readIntoObject(boost::json::value v);

} // namespace tg
