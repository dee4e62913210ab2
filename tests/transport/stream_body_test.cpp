// Streamed reply bodies (the event stream) through the management client:
// pieces delivered as they are written, the clean end as the end-of-stream
// value itself, a cut connection as an error, and close() from another
// thread ending a blocked read.
#include "transport_fixture.hpp"

#include <thread>

namespace tg::testing
{
namespace
{

using fakebmc::Reply;
using fakebmc::Stream;

// Reads until n bytes came or an error; returns what came.
std::string readExactly(BodyReader& body, std::size_t n)
{
    std::string out;
    char buf[4096];
    while (out.size() < n)
    {
        auto [got, err] = body.read(buf, std::min(sizeof buf, n - out.size()));
        if (err)
        {
            ADD_FAILURE() << "read: " << err.text();
            break;
        }
        out.append(buf, got);
    }
    return out;
}

TEST_F(TransportTest, StreamedPiecesArriveAsWrittenAndEndIsEndOfStream)
{
    for (auto framing : {Stream::Framing::Chunked, Stream::Framing::CloseDelimited})
    {
        SCOPED_TRACE(framing == Stream::Framing::Chunked ? "chunked" : "close-delimited");
        auto stream = std::make_shared<Stream>(framing);
        bmc->queueReply("/redfish/v1/SSE", Reply::eventStream(stream));
        auto res = exchange(get("/redfish/v1/SSE"));
        ASSERT_EQ(res.status, 200);
        ASSERT_NE(res.header("Content-Type"), nullptr);
        EXPECT_EQ(*res.header("Content-Type"), "text/event-stream");
        // Each piece is read before the next is written: nothing waits for
        // a buffer to fill.
        for (const std::string piece : {"id: 1\ndata: {\"a\":1}\n\n", "data: 2\n\n", ":\n"})
        {
            stream->write(piece);
            EXPECT_EQ(readExactly(*res.body, piece.size()), piece);
        }
        stream->end();
        char buf[16];
        auto [n, err] = res.body->read(buf, sizeof buf);
        EXPECT_EQ(n, 0U);
        EXPECT_EQ(err, endOfStream()); // by identity
        EXPECT_EQ(res.body->read(buf, sizeof buf).err, endOfStream());
        EXPECT_FALSE(res.body->close());
    }
    // The chunked stream ended cleanly on a keep-alive connection and was
    // reused by the second exchange; the close-delimited one was not.
    EXPECT_EQ(bmc->connectionCount(), 1U);
    bmc->setDefaultReply("/a", Reply::json("{}"));
    EXPECT_EQ(fetch("/a"), "{}");
    EXPECT_EQ(bmc->connectionCount(), 2U);
}

TEST_F(TransportTest, CutStreamIsAnErrorNotTheEnd)
{
    auto stream = std::make_shared<Stream>();
    bmc->queueReply("/sse", Reply::eventStream(stream));
    auto res = exchange(get("/sse"));
    stream->write("data: 1\n\n");
    EXPECT_EQ(readExactly(*res.body, 9), "data: 1\n\n");
    stream->drop();
    char buf[64];
    auto [n, err] = res.body->read(buf, sizeof buf);
    EXPECT_EQ(n, 0U);
    ASSERT_TRUE(err);
    EXPECT_FALSE(err.is(endOfStream()));
    EXPECT_EQ(err.text().rfind("read body: ", 0), 0U) << err.text();
    // The failure sticks, and the next exchange gets a fresh connection.
    EXPECT_EQ(res.body->read(buf, sizeof buf).err, err);
    bmc->setDefaultReply("/a", Reply::json("{}"));
    EXPECT_EQ(fetch("/a"), "{}");
    EXPECT_EQ(bmc->connectionCount(), 2U);
}

TEST_F(TransportTest, CloseFromAnotherThreadEndsABlockedRead)
{
    auto stream = std::make_shared<Stream>();
    bmc->queueReply("/sse", Reply::eventStream(stream));
    auto res = exchange(get("/sse"));
    Error readErr;
    std::jthread reader(
        [&]
        {
            char buf[64];
            readErr = res.body->read(buf, sizeof buf).err;
        });
    // Give the reader a moment to block; the outcome is the same either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(res.body->close());
    reader.join();
    EXPECT_EQ(readErr, errBodyClosed());
    EXPECT_FALSE(res.body->close());
    // The aborted connection is not pooled.
    bmc->setDefaultReply("/a", Reply::json("{}"));
    EXPECT_EQ(fetch("/a"), "{}");
    EXPECT_EQ(bmc->connectionCount(), 2U);
}

TEST_F(TransportTest, ControllerShutdownEndsAnOpenStream)
{
    auto stream = std::make_shared<Stream>();
    bmc->queueReply("/sse", Reply::eventStream(stream));
    auto res = exchange(get("/sse"));
    ASSERT_TRUE(stream->waitStarted());
    bmc.reset(); // aborts the stream's connection and joins its thread
    char buf[64];
    auto [n, err] = res.body->read(buf, sizeof buf);
    EXPECT_EQ(n, 0U);
    EXPECT_TRUE(err);
    EXPECT_FALSE(err.is(endOfStream()));
}

} // namespace
} // namespace tg::testing
