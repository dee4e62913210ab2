/*
 * Checks request building without a connection: which targets newRequest accepts, and how
 * setHeader treats a name already present more than once in different letter case.
 */
#include "httpclient/http_client.hpp"

#include <gtest/gtest.h>

namespace tg
{
namespace
{

TEST(NewRequest, TargetCheck)
{
    // The NUL case gives its length, 4, because a string built from the bare literal would end at
    // the NUL and test "/a" instead.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/redfish/v1/SSE?$filter=(EventType%20eq%20'Other')", true},
        {"/redfish/v1/Chassis/System.Embedded.1/Sensors/CPU1Temp", true},
        {"/x?$select=Thresholds.UpperCritical.Reading", true},
        // Around the plain-character shortcut: what it takes, and what only
        // the full parse may decide.
        {"//a/?b?c/", true},
        {"/@:!$&'()*+,;=-._~", true},
        {"/a%zz", false},
        {"/a%2", false},
        {"/a#frag", false},
        {"/a[b]", false},
        {"/a|b", false},
        {"/a\\b", false},
        {"/x HTTP/1.1\r\nX-Injected: yes", false},
        {"/a b", false},
        {std::string("/a\0b", 4), false},
        {"/caf\xC3\xA9", false},
        {"relative", false},
        {"", false},
    };
    for (const auto& [target, ok] : cases)
    {
        auto [req, err] = newRequest("GET", target);
        EXPECT_EQ(!err, ok) << target;
    }
}

TEST(HttpRequest, SetHeaderReplacesAllValues)
{
    HttpRequest r;
    r.headers.push_back({"last-event-id", "1"});
    r.headers.push_back({"Last-Event-ID", "2"});
    // Both entries match despite their case, so two become one; the empty value is stored and does
    // not remove the header.
    r.setHeader("Last-Event-ID", "");
    ASSERT_EQ(r.headers.size(), 1U);
    EXPECT_EQ(*r.header("last-event-id"), "");
}

} // namespace
} // namespace tg
