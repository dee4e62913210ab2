// Reply bodies whose declared length needs more than 32 bits (on a 32-bit
// controller size_t has 32): a Content-Length or a chunk size of 4 GiB plus
// the length of a small body, then that body and a clean close. Kept in 32
// bits, the length would wrap to the small body's and the reply would read
// as complete; the client must report the body cut short instead. Only a
// stream's body may be that long: the requests are streams.
#include "transport_fixture.hpp"

#include <cstdint>
#include <cstdio>

namespace tg::testing
{
namespace
{

using fakebmc::Reply;
using fakebmc::Stream;

TEST_F(TransportTest, ReplyLengthsBeyond32BitsNeverWrap)
{
    const std::string body = R"({"Reading":42})";
    const std::uint64_t wrapsToBody = (std::uint64_t{1} << 32) + body.size();

    // Content-Length: the body, then close_notify.
    Reply declared = Reply::json(body).with("Content-Length", std::to_string(wrapsToBody));
    declared.closeAfter = true;
    bmc->queueReply("/length", declared);
    // Chunked: one chunk that claims 4 GiB more than it holds, the last
    // chunk, then close_notify.
    auto stream = std::make_shared<Stream>(Stream::Framing::CloseDelimited);
    bmc->queueReply("/chunk", Reply::eventStream(stream).with("Transfer-Encoding", "chunked"));
    stream->write(hex(wrapsToBody) + "\r\n" + body + "\r\n0\r\n\r\n");
    stream->end();

    for (const char* target : {"/length", "/chunk"})
    {
        SCOPED_TRACE(target);
        HttpRequest req = get(target);
        req.stream = true;
        auto res = exchange(req);
        ASSERT_TRUE(res.body);
        auto [text, err] = readAll(*res.body);
        ASSERT_TRUE(err) << "read as complete: " << text;
        EXPECT_FALSE(err.is(endOfStream()));
        EXPECT_EQ(err.text().rfind("read body: ", 0), 0U) << err.text();
    }
}

} // namespace
} // namespace tg::testing
