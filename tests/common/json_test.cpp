/*
 * Checks both directions of the JSON code: the exact bytes the writer gives for strings, items and
 * mixed values, and how the reader takes bad UTF-8, repeated members, trailing text and values of
 * the wrong kind. The two meet in a round trip, where written text goes back through parseJson.
 * Written texts are compared whole, so the order of members, the spacing and the case of hex
 * digits all count.
 */
#include "common/json_in.hpp"
#include "common/json_out.hpp"
#include "common/utf8.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include <limits>

namespace tg
{
namespace
{

struct StringCase
{
    std::string in;
    std::string out;
};

TEST(JsonOut, StringEscapesTable)
{
    const std::vector<StringCase> cases = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\n\r\t", "\"\\n\\r\\t\""},
        {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
        {"\b\f", "\"\\u0008\\u000c\""},
        {"<a>&", "\"\\u003ca\\u003e\\u0026\""},
        {"\xE2\x80\xA8x\xE2\x80\xA9", "\"\\u2028x\\u2029\""},
        {"\xE2\x80\xA7", "\"\xE2\x80\xA7\""}, // U+2027 is written as it is
        {"caf\xC3\xA9 \xF0\x9F\x94\xA5", "\"caf\xC3\xA9 \xF0\x9F\x94\xA5\""},
        {"\x7F/", "\"\x7F/\""},
        {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(jsonString(c.in), c.out) << "input: " << c.in;
    }
}

TEST(JsonOut, ItemIsCompactAndByteOrdered)
{
    Item item;
    item["a"]["z"] = "1";
    item["a"]["B"] = "2";
    // A group without members is still written, as {}. Upper case sorts first by byte value, so B
    // comes before a at both levels.
    item["B"] = {};
    item["b"]["k"] = "<&>";
    EXPECT_EQ(encodeItem(item), R"({"B":{},"a":{"B":"2","z":"1"},"b":{"k":"\u003c\u0026\u003e"}})");
    EXPECT_EQ(encodeItem({}), "{}");
    EXPECT_EQ(encodeStringMap({{"PluginStatus", "NOT-CONFIGURED"}}),
              R"({"PluginStatus":"NOT-CONFIGURED"})");
}

TEST(JsonOut, AnyValueSortedCompactAndEscaped)
{
    boost::json::object o;
    o["b"] = boost::json::array{1, -2, 2.5, nullptr, true};
    o["a<"] = boost::json::object{{"z", "x&y"}, {"Z", std::numeric_limits<double>::infinity()}};
    // 2^64 - 1 fits neither a signed 64-bit integer nor, exactly, a double, so these digits come
    // out right only if it is written as unsigned.
    o["B"] = std::uint64_t{18446744073709551615ULL};
    EXPECT_EQ(encodeJson(o), R"({"B":18446744073709551615,"a\u003c":{"Z":null,"z":"x\u0026y"},)"
                             R"("b":[1,-2,2.5,null,true]})");
}

TEST(JsonOut, RoundTripsThroughTheReader)
{
    std::string all;
    for (int b = 1; b < 0x80; ++b)
    {
        all += static_cast<char>(b);
    }
    all += "\xE2\x80\xA8\xE2\x80\xA9\xC3\xA9";
    auto [v, err] = parseJson(jsonString(all));
    ASSERT_FALSE(err);
    ASSERT_TRUE(v.is_string());
    EXPECT_EQ(std::string(v.get_string()), all);
}

TEST(JsonIn, InvalidUtf8BecomesReplacementPerByte)
{
    // The literal is split because a b right after \xFF would be read as one more hex digit of the
    // escape.
    EXPECT_EQ(sanitizeUtf8("a\xFF"
                           "b"),
              "a\xEF\xBF\xBD"
              "b");
    // A lead byte with nothing after it counts as one bad byte. Where a whole sequence is refused,
    // as with the surrogate below, each of its three bytes gets its own replacement.
    EXPECT_EQ(sanitizeUtf8("\xC3"), "\xEF\xBF\xBD");
    EXPECT_EQ(sanitizeUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"); // surrogate
    EXPECT_EQ(sanitizeUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");                 // overlong
    EXPECT_EQ(sanitizeUtf8("\xF0\x9F\x94\xA5"), "\xF0\x9F\x94\xA5");

    auto [v, err] = parseJson("{\"k\":\"x\xFFy\"}");
    ASSERT_FALSE(err);
    EXPECT_EQ(std::string(v.at("k").get_string()), "x\xEF\xBF\xBDy");
}

TEST(JsonIn, DuplicatesLastWinsNumbersAsDoubleTrailingTextFails)
{
    auto [v, err] = parseJson(R"( {"a":1,"a":2.5} )");
    ASSERT_FALSE(err);
    EXPECT_EQ(numberAsDouble(v.at("a")), 2.5);
    EXPECT_EQ(numberAsDouble(boost::json::value(45)), 45.0);
    // Text that holds digits is not converted: only JSON numbers give a value.
    EXPECT_EQ(numberAsDouble(boost::json::value("45")), std::nullopt);
    EXPECT_TRUE(parseJson("{} x").err);
    EXPECT_TRUE(parseJson("").err);
}

// The endpoint says "boolean", the controller replies' errors say "bool".
TEST(JsonIn, KindNamesInMessages)
{
    const std::pair<const char*, const char*> cases[] = {
        {"null", "null"},    {"true", "boolean"}, {"1", "number"},
        {"-1", "number"},    {"1.5", "number"},   {"18446744073709551615", "number"},
        {"\"s\"", "string"}, {"[]", "array"},     {"{}", "object"},
    };
    for (const auto& [json, name] : cases)
    {
        const auto v = parseJson(json).value;
        EXPECT_EQ(jsonKindName(v), name) << json;
        EXPECT_EQ(jsonKindName(v, "bool"), v.is_bool() ? "bool" : name) << json;
    }
}

// Controller replies and sensor event data are read into a map of members.
TEST(JsonIn, ReadIntoObjectTakesObjectsAndNullOnly)
{
    struct Case
    {
        const char* json;
        const char* members; // what is read when there is no error
        const char* error;   // "" = none
    };
    const Case cases[] = {
        {R"({"a":1})", R"({"a":1})", ""},
        {"null", "{}", ""},
        {"42", "{}", "cannot read a JSON number into an object"},
        {"-1.5", "{}", "cannot read a JSON number into an object"},
        {"false", "{}", "cannot read a JSON bool into an object"},
        {R"("s")", "{}", "cannot read a JSON string into an object"},
        {"[{}]", "{}", "cannot read a JSON array into an object"},
    };
    for (const Case& c : cases)
    {
        auto [members, err] = readIntoObject(parseJson(c.json).value);
        // An error without text reads "<nil>", which the table writes as an empty string. The
        // members are compared on failure too: they must then be empty.
        EXPECT_EQ(err.text(), *c.error == '\0' ? "<nil>" : c.error) << c.json;
        EXPECT_EQ(members, parseJson(c.members).value.as_object()) << c.json;
    }
}

} // namespace
} // namespace tg
