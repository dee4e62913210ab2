/*
 * Turns text into a Boost.JSON value and narrows such values to a double, a kind name or a member
 * map. Failure shows in the Error or as nullopt, beside a null or empty value.
 */
#include "common/json_in.hpp"

#include "common/utf8.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

#include <algorithm>

namespace tg
{

Result<boost::json::value> parseJson(std::string_view text, boost::json::storage_ptr sp)
{
    // Only text with bytes past ASCII can hold invalid UTF-8 to replace.
    const bool ascii = std::all_of(text.begin(), text.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Must outlive the parse, whose view points into it; ASCII text is parsed in place, uncopied.
    const std::string clean = ascii ? std::string() : sanitizeUtf8(text);
    boost::json::parse_options opts;
    // Raises Boost's default of 32; deeper nesting comes back as an error.
    opts.max_depth = 1024;
    boost::system::error_code ec;
    boost::json::value v =
        boost::json::parse(ascii ? text : std::string_view(clean), ec, std::move(sp), opts);
    if (ec)
    {
        return {boost::json::value(), makeError(ec.message())};
    }
    return {std::move(v), Error()};
}

std::optional<double> numberAsDouble(const boost::json::value& v)
{
    if (v.is_double())
    {
        return v.get_double();
    }
    if (v.is_int64())
    {
        // Beyond 2^53 this may round: 9007199254740993 becomes 9007199254740992.
        return static_cast<double>(v.get_int64());
    }
    if (v.is_uint64())
    {
        return static_cast<double>(v.get_uint64());
    }
    return std::nullopt;
}

std::string_view jsonKindName(const boost::json::value& v, std::string_view booleanWord)
{
    // Covers three Boost kinds, which to_string would name int64, uint64 and double.
    if (v.is_number())
    {
        return "number";
    }
    if (v.is_bool())
    {
        return booleanWord;
    }
    return boost::json::to_string(v.kind());
}

Result<boost::json::object> readIntoObject(boost::json::value v)
{
    if (v.is_object())
    {
        // v is this function's own, so its members are moved out, not copied.
        return {std::move(v.get_object()), Error()};
    }
    if (v.is_null())
    {
        return {boost::json::object(), Error()};
    }
    return {boost::json::object(),
            makeError("cannot read a JSON " + std::string(jsonKindName(v, "bool")) +
                      " into an object")};
}

} // namespace tg
