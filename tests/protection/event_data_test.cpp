/*
 * Checks decodeEventData on event texts, reading both halves of its result: an optional path and a
 * message. Most cases sit in a table whose rows hold the text to decode and what must come back,
 * and one loop compares them. A good event gives the path and no message, an empty event list
 * gives neither, and malformed data gives a message without a path. A separate test covers a path
 * whose bytes are not valid UTF-8.
 */
#include "protection/event_data.hpp"
#include "sensor_paths.hpp"

#include <gtest/gtest.h>

namespace tg
{
namespace
{

struct DecodeCase
{
    const char* name;
    std::string data;
    std::optional<std::string> path;
    std::string message; // exact, or a prefix when prefixOnly
    bool prefixOnly = false;
};

TEST(EventData, DecodesTheFirstRecordsOrigin)
{
    // kCpu1 goes between the raw string pieces unescaped, so it must hold no quote or backslash.
    const std::string one =
        R"({"Events":[{"OriginOfCondition":{"@odata.id":")" + std::string(kCpu1) + R"("}}]})";
    // Messages are compared whole unless the row sets prefixOnly, so even "expecting objec" must
    // match letter for letter.
    const DecodeCase cases[] = {
        {"one record", one, kCpu1, ""},
        {"first of several",
         R"({"Events":[{"OriginOfCondition":{"@odata.id":"/a"}},{"OriginOfCondition":{"@odata.id":"/b"}}]})",
         "/a", ""},
        {"first record decides even when the second is fine",
         R"({"Events":[{"OriginOfCondition":{}},{"OriginOfCondition":{"@odata.id":"/b"}}]})",
         std::nullopt, "error parsing body, expecting string"},
        {"empty Events", R"({"Events":[]})", std::nullopt, ""},
        {"no Events", R"({"Other":1})", std::nullopt,
         "error parsing body, expecting []interface{}"},
        {"Events null", R"({"Events":null})", std::nullopt,
         "error parsing body, expecting []interface{}"},
        {"Events object", R"({"Events":{}})", std::nullopt,
         "error parsing body, expecting []interface{}"},
        {"data null", "null", std::nullopt, "error parsing body, expecting []interface{}"},
        {"record not object", R"({"Events":[1]})", std::nullopt,
         "error parsing body, expecting objec"},
        {"origin missing", R"({"Events":[{}]})", std::nullopt,
         "error parsing body, expecting objec"},
        {"origin a string", R"({"Events":[{"OriginOfCondition":"/x"}]})", std::nullopt,
         "error parsing body, expecting objec"},
        {"id a number", R"({"Events":[{"OriginOfCondition":{"@odata.id":5}}]})", std::nullopt,
         "error parsing body, expecting string"},
        {"id null", R"({"Events":[{"OriginOfCondition":{"@odata.id":null}}]})", std::nullopt,
         "error parsing body, expecting string"},
        {"not JSON", "hello", std::nullopt, "Failed to parse message  ", true},
        {"truncated JSON", R"({"Events":[)", std::nullopt, "Failed to parse message  ", true},
        {"array data", "[1,2]", std::nullopt, "Failed to parse message  ", true},
        {"empty data", "", std::nullopt, "Failed to parse message  ", true},
        {"white space around", "  " + one + "\n", kCpu1, ""},
        {"escapes decoded", R"({"Events":[{"OriginOfCondition":{"@odata.id":"/a\u0020b"}}]})",
         "/a b", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const DecodedEvent d = decodeEventData(c.data);
        EXPECT_EQ(d.path, c.path);
        if (c.prefixOnly)
        {
            // With start 0, rfind can match only at index 0, which makes this a starts-with test.
            EXPECT_EQ(d.message.rfind(c.message, 0), 0U) << d.message;
            EXPECT_GT(d.message.size(), c.message.size()) << "the parse error follows";
        }
        else
        {
            EXPECT_EQ(d.message, c.message);
        }
    }
}

TEST(EventData, InvalidUtf8InThePathIsReplaced)
{
    // This literal is not raw, so \xff is one byte, a value that valid UTF-8 never contains.
    const DecodedEvent d =
        decodeEventData("{\"Events\":[{\"OriginOfCondition\":{\"@odata.id\":\"/a\xff\"}}]}");
    ASSERT_TRUE(d.path);
    // EF BF BD is U+FFFD, the replacement character, here in place of the single bad byte.
    EXPECT_EQ(*d.path, "/a\xef\xbf\xbd");
}

} // namespace
} // namespace tg
