/*
 * Builds compact JSON text by appending to one output string that is handed down through the
 * calls. Member names and string values alike pass through appendJsonString, so escaping is
 * decided in one place. String maps and items are written straight from their own containers,
 * while encodeJson walks a Boost.JSON value recursively and sorts object members on the way. The
 * encode functions own the string and return it when finished.
 */
#include "common/json_out.hpp"

#include "common/text.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tg
{

void appendJsonString(std::string& out, std::string_view s)
{
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0; // start of the pending run of bytes written as they are
    auto flush = [&](std::size_t i) { out.append(s.data() + run, i - run); };
    for (std::size_t i = 0; i < s.size(); ++i)
    {
        const auto b = static_cast<unsigned char>(s[i]);
        const char* esc = nullptr;
        char buf[7];
        std::size_t skip = 1;
        if (b == '"')
        {
            esc = "\\\"";
        }
        else if (b == '\\')
        {
            esc = "\\\\";
        }
        else if (b == '\n')
        {
            esc = "\\n";
        }
        else if (b == '\r')
        {
            esc = "\\r";
        }
        else if (b == '\t')
        {
            esc = "\\t";
        }
        else if (b < 0x20 || b == '<' || b == '>' || b == '&')
        {
            buf[0] = '\\';
            buf[1] = 'u';
            buf[2] = '0';
            buf[3] = '0';
            buf[4] = hex[b >> 4];
            buf[5] = hex[b & 0xF];
            buf[6] = '\0';
            esc = buf;
        }
        else if (b == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                  static_cast<unsigned char>(s[i + 2]) == 0xA9))
        {
            // U+2028 is the bytes E2 80 A8 and U+2029 ends in A9, so the third byte picks the
            // escape and all three are consumed.
            esc = static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            skip = 3;
        }
        if (esc != nullptr)
        {
            flush(i);
            out += esc;
            // The loop's own ++i adds the last step: with skip 3 at index 5, i becomes 7, run
            // becomes 8 and the scan resumes at 8.
            i += skip - 1;
            run = i + 1;
        }
    }
    flush(s.size());
    out += '"';
}

std::string jsonString(std::string_view s)
{
    std::string out;
    appendJsonString(out, s);
    return out;
}

namespace
{

void appendStringMap(std::string& out, const std::map<std::string, std::string>& m)
{
    out += '{';
    bool first = true;
    // std::map iterates in ascending key order, so no sort is needed here, unlike for the objects
    // in appendJson.
    for (const auto& [k, v] : m)
    {
        if (!first)
        {
            out += ',';
        }
        first = false;
        appendJsonString(out, k);
        out += ':';
        appendJsonString(out, v);
    }
    out += '}';
}

} // namespace

std::string encodeStringMap(const std::map<std::string, std::string>& m)
{
    std::string out;
    appendStringMap(out, m);
    return out;
}

std::string encodeItem(const Item& item)
{
    std::string out = "{";
    bool first = true;
    for (const auto& [name, section] : item)
    {
        if (!first)
        {
            out += ',';
        }
        first = false;
        appendJsonString(out, name);
        out += ':';
        appendStringMap(out, section);
    }
    out += '}';
    return out;
}

namespace
{

void appendJson(std::string& out, const boost::json::value& v)
{
    switch (v.kind())
    {
        case boost::json::kind::null:
            out += "null";
            return;
        case boost::json::kind::bool_:
            out += v.get_bool() ? "true" : "false";
            return;
        case boost::json::kind::int64:
            out += std::to_string(v.get_int64());
            return;
        case boost::json::kind::uint64:
            out += std::to_string(v.get_uint64());
            return;
        case boost::json::kind::double_:
            // JSON has no notation for infinity or NaN, so these become null and do not read back
            // as numbers.
            out += std::isfinite(v.get_double()) ? formatFloat(v.get_double()) : "null";
            return;
        case boost::json::kind::string:
            appendJsonString(out, v.get_string());
            return;
        case boost::json::kind::array:
        {
            out += '[';
            bool first = true;
            for (const auto& e : v.get_array())
            {
                if (!first)
                {
                    out += ',';
                }
                first = false;
                appendJson(out, e);
            }
            out += ']';
            return;
        }
        case boost::json::kind::object:
        {
            // Boost.JSON does not keep members sorted by name. Sorting pointers leaves the const
            // value untouched and copies no members.
            std::vector<const boost::json::key_value_pair*> members;
            for (const auto& m : v.get_object())
            {
                members.push_back(&m);
            }
            std::sort(members.begin(), members.end(),
                      [](const auto* a, const auto* b) { return a->key() < b->key(); });
            out += '{';
            bool first = true;
            for (const auto* m : members)
            {
                if (!first)
                {
                    out += ',';
                }
                first = false;
                appendJsonString(out, m->key());
                out += ':';
                appendJson(out, m->value());
            }
            out += '}';
            return;
        }
    }
}

} // namespace

std::string encodeJson(const boost::json::value& v)
{
    std::string out;
    appendJson(out, v);
    return out;
}

} // namespace tg
