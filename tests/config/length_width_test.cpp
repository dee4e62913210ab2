// Request bodies whose declared length needs more than 32 bits (on a 32-bit
// controller size_t has 32): a Content-Length or a chunk size of 4 GiB plus
// the length of a small valid body, then that body and the end of the
// request. Kept in 32 bits, the length would wrap to the small body's and the
// post would be stored; the endpoint must see a body over its limit, answer
// 413, store nothing and go on serving.

#include "config_test_support.hpp"

#include <cstdint>
#include <cstdio>

namespace tg::testing
{
namespace
{

class LengthWidthTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        root.makeReady();
    }
    TempRoot root;
    LogCapture log;
    FakeClock clock;
};

std::string hex(std::uint64_t n)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(n));
    return buf;
}

TEST_F(LengthWidthTest, LengthsBeyond32BitsNeverWrap)
{
    InProcessEndpoint endpoint(clock);
    const std::string body = R"({"W":{"k":"wrapped"}})";
    const std::uint64_t wrapsToBody = (std::uint64_t{1} << 32) + body.size();
    struct Case
    {
        const char* name;
        std::string framing; // header lines
        std::string rest;    // after the empty line
    };
    const Case cases[] = {
        {"Content-Length", "Content-Length: " + std::to_string(wrapsToBody) + "\r\n", body},
        {"chunk size", "Transfer-Encoding: chunked\r\n",
         hex(wrapsToBody) + "\r\n" + body + "\r\n0\r\n\r\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        RawClient client(endpointSocketPath(kInstance));
        ASSERT_TRUE(client.send("POST " + configPath() + " HTTP/1.1\r\nHost: x\r\n" + c.framing +
                                "\r\n" + c.rest));
        client.finishSending();
        const RawReply reply = client.readReply();
        EXPECT_EQ(reply.status(), 413) << reply.statusLine;
        EXPECT_EQ(reply.body, "request body larger than 1048576 bytes\n");
        EXPECT_EQ(GetConfigValue("W", "k"), "");
    }
    RawClient client(endpointSocketPath(kInstance));
    EXPECT_EQ(client.roundTrip("POST", configPath(), body).status(), 201);
    EXPECT_EQ(GetConfigValue("W", "k"), "wrapped");
}

} // namespace
} // namespace tg::testing
