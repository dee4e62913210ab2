// A reply body other than the event stream's is bounded as sent: whatever a
// peer declares or sends (a huge length, chunk extensions, trailers), the
// client holds at most the bound, fails saying so and drops the connection.
#include "transport_fixture.hpp"

#include <cstdio>
#include <thread>

namespace tg::testing
{
namespace
{

using fakebmc::Reply;
using fakebmc::Stream;

constexpr std::size_t kMiB = std::size_t{1} << 20;

enum class Framing
{
    Length,    // Content-Length
    Chunked,   // one chunk, then the last chunk
    UntilClose // no length: the body ends with the TLS close
};

// Queues a reply for target whose body is sent raw after the head.
std::shared_ptr<Stream> rawReply(fakebmc::FakeController& bmc, const std::string& target,
                                 const std::string& header = {}, const std::string& value = {})
{
    auto stream = std::make_shared<Stream>(Stream::Framing::CloseDelimited);
    Reply r = Reply::eventStream(stream);
    if (!header.empty())
    {
        r.with(header, value);
    }
    bmc.queueReply(target, r);
    return stream;
}

TEST_F(TransportTest, ReplyBodyIsBoundedAsSent)
{
    struct Case
    {
        const char* what;
        Framing framing;
        std::size_t size;
        bool fits;
    };
    // Chunked framing counts: a one-chunk body of n bytes is sent as
    // n + 14 bytes here ("100000\r\n", "\r\n", "0\r\n\r\n").
    const std::vector<Case> cases = {
        {"length, at the bound", Framing::Length, kMiB, true},
        {"length, one byte over", Framing::Length, kMiB + 1, false},
        {"until close, at the bound", Framing::UntilClose, kMiB, true},
        {"until close, one byte over", Framing::UntilClose, kMiB + 1, false},
        {"chunked, framing within the bound", Framing::Chunked, kMiB - 14, true},
        {"chunked, framing past the bound", Framing::Chunked, kMiB - 13, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string body(c.size, 'x');
        bmc->clearRequests();
        if (c.framing == Framing::Length)
        {
            bmc->queueReply("/r", Reply::json(body));
        }
        else
        {
            const bool chunked = c.framing == Framing::Chunked;
            auto s =
                rawReply(*bmc, "/r", chunked ? "Transfer-Encoding" : "", chunked ? "chunked" : "");
            s->write(chunked ? hex(c.size) + "\r\n" + body + "\r\n0\r\n\r\n" : body);
            s->end();
        }
        auto [res, err] = client->send(get("/r"));
        std::string text;
        if (!err)
        {
            auto read = readAll(*res.body);
            text = std::move(read.value);
            err = read.err;
        }
        if (c.fits)
        {
            ASSERT_FALSE(err) << err.text();
            EXPECT_EQ(text.size(), c.size);
        }
        else
        {
            ASSERT_TRUE(err);
            EXPECT_NE(err.text().find("read body: reply body over 1048576 bytes"),
                      std::string::npos)
                << err.text();
        }
    }
}

// What a peer can make the client wait for or hold beyond the body proper.
TEST_F(TransportTest, DeclaredLengthsChunkExtensionsAndTrailersAreBounded)
{
    const std::string manyExtensions = []
    {
        // 1 data byte per chunk, each with a 1000-byte extension: 2 MB sent
        // for a 2000-byte body.
        std::string s;
        for (int i = 0; i < 2000; ++i)
        {
            s += "1;e=" + std::string(1000, 'e') + "\r\nx\r\n";
        }
        return s + "0\r\n\r\n";
    }();
    const std::string bigTrailer = "0\r\nX-T: " + std::string(2 * kMiB, 't') + "\r\n\r\n";
    struct Case
    {
        const char* what;
        std::string header;
        std::string value;
        std::string sent;     // raw body bytes
        bool endless = false; // a 100 MiB chunk extension, sent while read
        std::string expect;   // in the error text
    };
    const std::vector<Case> cases = {
        {"Content-Length 2^63", "Content-Length", "9223372036854775808", "{}", false,
         "read body: reply body over 1048576 bytes"},
        {"chunk size 2^63", "Transfer-Encoding", "chunked", "8000000000000000\r\n{}", false,
         "read body: reply body over 1048576 bytes"},
        {"small chunks, big extensions", "Transfer-Encoding", "chunked", manyExtensions, false,
         "read body: reply body over 1048576 bytes"},
        {"a 2 MiB trailer", "Transfer-Encoding", "chunked", bigTrailer, false,
         "read body: chunk size line or trailer block over 65536 bytes"},
        {"a 100 MiB chunk extension",
         "Transfer-Encoding",
         "chunked",
         {},
         true,
         "read body: chunk size line or trailer block over 65536 bytes"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        client->closeIdleConnections();
        const auto connections = bmc->connectionCount();
        auto s = rawReply(*bmc, "/r", c.header, c.value);
        if (!c.endless)
        {
            s->write(c.sent);
            s->end();
        }
        std::jthread writer(
            [&]
            {
                if (!c.endless)
                {
                    return;
                }
                // Sent a MiB at a time, for as long as the client reads.
                s->write("1;e=");
                for (int i = 0; i < 100 && s->waitFlushed(); ++i)
                {
                    s->write(std::string(kMiB, 'e'));
                }
            });
        auto [res, err] = client->send(get("/r"));
        std::string text;
        if (!err)
        {
            auto read = readAll(*res.body);
            text = std::move(read.value);
            err = read.err;
        }
        writer.join();
        ASSERT_TRUE(err);
        EXPECT_NE(err.text().find(c.expect), std::string::npos) << err.text();
        EXPECT_LE(text.size(), kMaxReplyBodyBytes);
        // The connection is dropped.
        bmc->setDefaultReply("/next", Reply::json("{}"));
        EXPECT_EQ(fetch("/next"), "{}");
        EXPECT_EQ(bmc->connectionCount(), connections + 2);
    }
}

// readAll bounds any body reader, a stream's included.
TEST_F(TransportTest, ReadAllStopsAtItsLimit)
{
    for (const std::size_t size : {std::size_t{1000}, std::size_t{1001}})
    {
        SCOPED_TRACE(size);
        auto s = std::make_shared<Stream>();
        bmc->queueReply("/sse", Reply::eventStream(s));
        HttpRequest req = get("/sse");
        req.stream = true;
        auto res = exchange(req);
        ASSERT_TRUE(res.body);
        s->write(std::string(size, 'd'));
        s->end();
        auto [text, err] = readAll(*res.body, 1000);
        if (size <= 1000)
        {
            EXPECT_FALSE(err) << err.text();
            EXPECT_EQ(text.size(), size);
        }
        else
        {
            ASSERT_TRUE(err);
            EXPECT_EQ(err.text(), "read body: reply body over 1000 bytes");
        }
    }
}

} // namespace
} // namespace tg::testing
