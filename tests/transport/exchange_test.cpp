// The management client against the fake controller over real TLS on a
// real Unix socket: what goes on the wire, what comes back, connection reuse
// and the refusals (trust, name, missing socket, bad CA file).
#include "httpclient/messages.hpp"
#include "transport_fixture.hpp"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

namespace tg::testing
{
namespace
{

using fakebmc::Reply;

// Each request is compared with what the controller recorded: method, target, body and the full
// header list. A header that the client adds, drops, merges or reorders fails the test.
TEST_F(TransportTest, RequestAndReplyGoOverTheWireExactly)
{
    struct Case
    {
        std::string method;
        std::string target;
        std::string body;
        // Passed to newRequest as its own flag, so an empty body and no body can be told apart.
        // The last case is a POST without a body and still expects a Content-Length of 0, while
        // the GET expects no such header.
        bool hasBody;
        // The complete list in wire order, not a subset.
        std::vector<HttpHeader> expectedHeaders;
    };
    // The 24 in the second case is the byte count of {"ResetType":"ForceOff"}: 2 braces, 11 for
    // the quoted key, 1 colon and 10 for the quoted value. A changed body needs a changed length
    // here.
    const std::vector<Case> cases = {
        {"GET",
         "/redfish/v1/SSE?$filter=(EventType%20eq%20'Other')",
         "",
         false,
         {{"Host", "localhost"}, {"Authorization", "Bearer tok"}, {"X-Dup", "1"}, {"X-Dup", "2"}}},
        {"POST",
         "/redfish/v1/Systems/System.Embedded.1/Actions/ComputerSystem.Reset",
         R"({"ResetType":"ForceOff"})",
         true,
         {{"Host", "localhost"},
          {"Authorization", "Bearer tok"},
          {"X-Dup", "1"},
          {"X-Dup", "2"},
          {"Content-Length", "24"}}},
        {"POST",
         "/empty",
         "",
         false,
         {{"Host", "localhost"},
          {"Authorization", "Bearer tok"},
          {"X-Dup", "1"},
          {"X-Dup", "2"},
          {"Content-Length", "0"}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.method + " " + c.target);
        // Forgets the previous case's request, so that exactly one is recorded per round and
        // recorded[0] is this case's.
        bmc->clearRequests();
        bmc->queueReply(c.target, Reply::json(R"({"a":1})", 200).with("X-Reply", "r"));
        auto [req, rerr] = newRequest(c.method, c.target, c.body, c.hasBody);
        ASSERT_FALSE(rerr);
        // Only these three headers are set by the test. Host, expected before them, and
        // Content-Length, expected after them, have to come from the code under test.
        req.headers.push_back({"Authorization", "Bearer tok"});
        req.headers.push_back({"X-Dup", "1"});
        req.headers.push_back({"X-Dup", "2"});
        auto res = exchange(req);
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.reason, "OK");
        // The reply was given "X-Reply", so finding it as "x-reply" shows that the lookup ignores
        // case. The null check must be an ASSERT because the next line dereferences the result.
        ASSERT_NE(res.header("x-reply"), nullptr);
        EXPECT_EQ(*res.header("X-Reply"), "r");
        ASSERT_NE(res.header("Content-Type"), nullptr);
        EXPECT_EQ(*res.header("Content-Type"), "application/json");
        auto [body, berr] = readAll(*res.body);
        EXPECT_FALSE(berr);
        EXPECT_EQ(body, R"({"a":1})");

        auto recorded = bmc->requests();
        ASSERT_EQ(recorded.size(), 1U);
        EXPECT_EQ(recorded[0].method, c.method);
        EXPECT_EQ(recorded[0].target, c.target);
        EXPECT_EQ(recorded[0].body, c.body);
        EXPECT_EQ(recorded[0].serverName, "localhost");
        // Stops here on a different count, since the loop below indexes both lists by the same i.
        ASSERT_EQ(recorded[0].headers.size(), c.expectedHeaders.size());
        // Comparing by position also shows that the two X-Dup headers arrive as separate lines, 1
        // before 2.
        for (std::size_t i = 0; i < c.expectedHeaders.size(); ++i)
        {
            EXPECT_EQ(recorded[0].headers[i].name, c.expectedHeaders[i].name);
            EXPECT_EQ(recorded[0].headers[i].value, c.expectedHeaders[i].value);
        }
    }
}

TEST_F(TransportTest, ReasonPhraseIsKeptAsReceived)
{
    // Status code, reason given to the controller, expected statusText(). With an empty reason the
    // 401 still reads "Unauthorized", the standard phrase for that code. 299 has no standard
    // phrase, so "Odd" can only come from the reply.
    const std::vector<std::tuple<int, std::string, std::string>> cases = {
        {403, "Go Away Please", "403 Go Away Please"},
        {401, "", "401 Unauthorized"},
        {503, "Busy", "503 Busy"},
        {299, "Odd", "299 Odd"},
    };
    for (const auto& [code, reason, text] : cases)
    {
        bmc->queueReply("/r", Reply::plain(code, reason));
        auto res = exchange(get("/r"));
        EXPECT_EQ(res.status, code);
        EXPECT_EQ(res.statusText(), text);
        auto [body, err] = readAll(*res.body);
        EXPECT_FALSE(err);
        EXPECT_EQ(body, "");
    }
}

// Pins the order in which the fake controller picks a reply, which other tests here build on:
// queued replies for the target first, then the target's default, then the handler.
TEST_F(TransportTest, ScriptedRepliesThenDefault)
{
    bmc->queueReply("/t", Reply::plain(401));
    bmc->queueReply("/t", Reply::json("{}", 200));
    bmc->setDefaultReply("/t", Reply::plain(204));
    // Reached only by "/other", because "/t" still has its default once the queue is used up.
    bmc->setHandler([](const fakebmc::RecordedRequest&) { return Reply::plain(418); });
    std::vector<int> statuses;
    for (const std::string target : {"/t", "/t", "/t", "/t", "/other"})
    {
        auto res = exchange(get(target));
        statuses.push_back(res.status);
        // The body is read to its end even though only the status matters, because an exchange
        // left unfinished costs its connection.
        readAll(*res.body);
    }
    // The first two "/t" requests use up the queue (401, 200), the next two get the default (204
    // twice), and "/other" falls to the handler (418).
    EXPECT_EQ(statuses, (std::vector<int>{401, 200, 204, 204, 418}));
}

TEST_F(TransportTest, SequentialRequestsReuseOneConnection)
{
    bmc->setDefaultReply("/a", Reply::json(R"({"x":1})"));
    EXPECT_EQ(fetch("/a"), R"({"x":1})");
    EXPECT_EQ(fetch("/a"), R"({"x":1})");
    auto recorded = bmc->requests();
    ASSERT_EQ(recorded.size(), 2U);
    EXPECT_EQ(recorded[0].connection, recorded[1].connection);
    // Counts the connections accepted so far, not those open now, so 1 means that the second fetch
    // dialled nothing.
    EXPECT_EQ(bmc->connectionCount(), 1U);
}

TEST_F(TransportTest, ConcurrentRequestsUseTwoConnectionsThenBothAreReused)
{
    // Each reply waits until both requests are in, so the two exchanges are
    // open at the same time.
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    // The handler holds references to this test's locals, so no request may arrive after the test
    // body ends.
    bmc->setHandler(
        [&](const fakebmc::RecordedRequest&)
        {
            std::unique_lock<std::mutex> lock(m);
            ++arrived;
            cv.notify_all();
            // The time limit keeps a client that sends one request at a time from hanging the
            // test: the first reply goes out after 5 s and the connection check below fails
            // instead. Once arrived has reached 2 the wait ends at once, so the later fetches are
            // not delayed.
            cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived >= 2; });
            return Reply::json("{}");
        });
    std::string bodies[2];
    {
        // Both threads join at the end of this block, so bodies and arrived are read below only
        // after both exchanges are over.
        std::jthread t1([&] { bodies[0] = fetch("/c"); });
        std::jthread t2([&] { bodies[1] = fetch("/c"); });
    }
    EXPECT_EQ(bodies[0], "{}");
    EXPECT_EQ(bodies[1], "{}");
    EXPECT_EQ(arrived, 2);
    auto recorded = bmc->requests();
    ASSERT_EQ(recorded.size(), 2U);
    EXPECT_NE(recorded[0].connection, recorded[1].connection);
    EXPECT_EQ(fetch("/c"), "{}");
    EXPECT_EQ(fetch("/c"), "{}");
    // Still 2 after four requests: both later fetches ran on pooled connections.
    EXPECT_EQ(bmc->connectionCount(), 2U);
}

TEST_F(TransportTest, ConnectionIsNotReusedWhenItCannotBe)
{
    // A reply that closes the connection, and connections the controller cut
    // while idle: the next request goes on a fresh connection and succeeds.
    bmc->queueReply("/a",
                    []
                    {
                        Reply r = Reply::json("{}");
                        // The first fetch gets this queued reply and the second the default, so
                        // the second has to dial connection 2.
                        r.closeAfter = true;
                        return r;
                    }());
    bmc->setDefaultReply("/a", Reply::json("{}"));
    EXPECT_EQ(fetch("/a"), "{}");
    EXPECT_EQ(fetch("/a"), "{}");
    EXPECT_EQ(bmc->connectionCount(), 2U);
    // The cut hits connection 2 while it sits idle in the pool. The fetch must still succeed, on
    // connection 3.
    bmc->dropConnections();
    EXPECT_EQ(fetch("/a"), "{}");
    EXPECT_EQ(bmc->connectionCount(), 3U);
    // Here the client itself empties its pool, so the next fetch dials connection 4.
    client->closeIdleConnections();
    EXPECT_EQ(fetch("/a"), "{}");
    EXPECT_EQ(bmc->connectionCount(), 4U);
}

// The queue is consumed in order across both halves of the test: the first fetch takes one reply,
// the second takes two (the hang-up and its retry), and the last send takes the final hang-up.
TEST_F(TransportTest, PooledConnectionThatFailsBeforeTheReplyIsRetriedOnceFresh)
{
    bmc->queueReply("/a", Reply::json("{}"));
    bmc->queueReply("/a", Reply::hangUpNow()); // on the pooled connection: retried
    bmc->queueReply("/a", Reply::json(R"({"second":1})"));
    bmc->queueReply("/a", Reply::hangUpNow()); // on a fresh connection: an error
    EXPECT_EQ(fetch("/a"), "{}");
    EXPECT_EQ(fetch("/a"), R"({"second":1})");
    auto recorded = bmc->requests();
    // Two fetches but three requests: the second fetch was sent on the pooled connection, cut off,
    // and sent again on a fresh one.
    ASSERT_EQ(recorded.size(), 3U);
    EXPECT_EQ(recorded[0].connection, recorded[1].connection);
    EXPECT_NE(recorded[1].connection, recorded[2].connection);

    // Without this the next GET would go out on the pooled connection, where a hang-up is retried,
    // and the error expected below would not be tested.
    client->closeIdleConnections();
    auto [res, err] = client->send(get("/a"));
    ASSERT_TRUE(err);
    // rfind with position 0 tests for a prefix. The text after it, the cause of the failed read,
    // is left open.
    EXPECT_EQ(err.text().rfind("GET \"https://localhost/a\": read response: ", 0), 0U)
        << err.text();
    // One more than the 3 above, so the request on the fresh connection was not repeated.
    EXPECT_EQ(bmc->requestCount(), 4U);
}

TEST_F(TransportTest, BodyClosedEarlyDiscardsItsConnection)
{
    // A body of 1 MiB, so that the read of at most 100 bytes below leaves nearly all of it unread.
    bmc->queueReply("/big", Reply::json(std::string(1 << 20, 'x')));
    bmc->setDefaultReply("/small", Reply::json("{}"));
    auto res = exchange(get("/big"));
    char buf[100];
    auto [n, err] = res.body->read(buf, sizeof buf);
    ASSERT_FALSE(err);
    EXPECT_GT(n, 0U);
    EXPECT_FALSE(res.body->close());
    EXPECT_FALSE(res.body->close()); // idempotent
    EXPECT_EQ(res.body->read(buf, sizeof buf).err, errBodyClosed());
    EXPECT_EQ(fetch("/small"), "{}");
    // The unread rest of "/big" would otherwise be taken for the start of the "/small" reply, so
    // the second fetch must use a new connection.
    EXPECT_EQ(bmc->connectionCount(), 2U);
}

// A stream's body has no size bound.
TEST_F(TransportTest, StreamBodyLargerThanEightMebibytesIsReadWhole)
{
    // 9 MiB and 7 bytes, 9437191 in all, so the size is not a multiple of any usual buffer size.
    std::string big(9 * 1024 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
    {
        // The pattern repeats every 23 bytes. As 23 divides no power of two, a lost or doubled
        // block of such a size shifts the letters and shows up in the comparison.
        big[i] = static_cast<char>('a' + i % 23);
    }
    bmc->queueReply("/big", Reply::json(big));
    HttpRequest req = get("/big");
    // Lifts the 1 MiB bound that the client puts on other reply bodies.
    req.stream = true;
    auto res = exchange(req);
    ASSERT_TRUE(res.body);
    // readAll has its own limit, which a body may reach but not pass, so the exact size is enough.
    auto [text, err] = readAll(*res.body, big.size());
    EXPECT_FALSE(err) << err.text();
    // Compared as a bool, so that a failure reports the length rather than printing both 9 MiB
    // strings.
    EXPECT_TRUE(text == big) << "read " << text.size() << " bytes";
}

TEST_F(TransportTest, ReplyHeaderBlockUpToTheLimitIsRead)
{
    struct Case
    {
        const char* what;
        std::size_t fields;
        std::size_t fieldSize;
        bool fits;
    };
    // The bound of 65536 bytes covers the whole block, not one field. 60 fields of 1000 bytes make
    // 60000 plus their names and fit. Two fields of 35 KiB are each below the bound but come to
    // 71680 bytes together, as do 70 fields of 1 KiB.
    const std::vector<Case> cases = {
        {"one 60 KiB field", 1, 60 * 1024, true},
        {"60 fields of 1000 bytes", 60, 1000, true},
        {"two 35 KiB fields", 2, 35 * 1024, false},
        {"70 fields of 1 KiB", 70, 1024, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Reply r = Reply::json(R"({"ok":1})");
        for (std::size_t i = 0; i < c.fields; ++i)
        {
            r.with("X-Big-" + std::to_string(i), std::string(c.fieldSize, 'h'));
        }
        bmc->queueReply("/h", r);
        auto [res, err] = client->send(get("/h"));
        if (c.fits)
        {
            ASSERT_FALSE(err) << err.text();
            ASSERT_NE(res.header("X-Big-0"), nullptr);
            EXPECT_EQ(res.header("X-Big-0")->size(), c.fieldSize);
            EXPECT_EQ(readAll(*res.body).value, R"({"ok":1})");
        }
        else
        {
            ASSERT_TRUE(err);
            EXPECT_EQ(err.text(),
                      "GET \"https://localhost/h\": read response: reply header block over 65536 "
                      "bytes");
        }
    }
    // The client goes on after an oversized reply.
    bmc->setDefaultReply("/a", Reply::json("{}"));
    EXPECT_EQ(fetch("/a"), "{}");
    // One request per case plus the last fetch: a GET whose reply header is too large is not sent
    // again.
    EXPECT_EQ(bmc->requestCount(), cases.size() + 1);
}

TEST_F(TransportTest, UnsafeRequestsAreRefusedBeforeSending)
{
    // Line breaks and a NUL in header values, a space in a header name, a line break in the
    // target, a space in the method, and a target without its leading slash. The NUL case passes
    // its length of 3 because the string would otherwise end at the NUL, and splits the literal
    // because \02 would be read as a single octal escape.
    const std::vector<HttpRequest> cases = {
        {"GET", "/x", {{"X-Evil", "a\r\nX-Injected: yes"}}, "", false},
        {"GET", "/x", {{"Last-Event-ID", "4\r2"}}, "", false},
        {"GET", "/x", {{"Last-Event-ID", "4\n2"}}, "", false},
        {"GET",
         "/x",
         {{"Last-Event-ID", std::string("4\0"
                                        "2",
                                        3)}},
         "",
         false},
        {"GET", "/x", {{"Bad Name", "v"}}, "", false},
        {"GET", "/x HTTP/1.1\r\nX-Injected: yes", {}, "", false},
        {"G T", "/x", {}, "", false},
        {"GET", "x", {}, "", false},
    };
    for (const auto& req : cases)
    {
        // The requests are built by hand and go straight to send(), so the refusal has to come
        // from send() and not from newRequest.
        auto [res, err] = client->send(req);
        ASSERT_TRUE(err) << req.target;
        // Recognisable, so that nobody sends the same request again.
        EXPECT_TRUE(err.is(errRequestNotBuildable())) << err.text();
    }
    // Refused before dialling, not merely before writing.
    EXPECT_EQ(bmc->connectionCount(), 0U);
}

TEST_F(TransportTest, UntrustedOrMisnamedCertificateIsRefused)
{
    struct Case
    {
        fakebmc::CertOptions cert;
        const char* what;
    };
    // The first certificate has the right issuer but the wrong name, the second the right name but
    // an issuer that is not in the client's CA file. Either one alone must be enough to refuse.
    const std::vector<Case> cases = {
        {{"otherhost", false}, "leaf for another name"},
        {{"localhost", true}, "leaf from another CA"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        startController(c.cert); // writes a new CA file: make a client for it
        auto [cl, cerr] = HttpsUnixClient::create(dir.file("bmc.sock"), dir.file("ca.pem"));
        ASSERT_FALSE(cerr);
        bool called = false;
        bmc->setHandler(
            [&](const fakebmc::RecordedRequest&)
            {
                called = true;
                return Reply::json("{}");
            });
        auto [res, err] = cl->send(get("/x"));
        ASSERT_TRUE(err);
        EXPECT_NE(err.text().find("tls handshake: "), std::string::npos) << err.text();
        EXPECT_NE(err.text().find("certificate verify failed"), std::string::npos) << err.text();
        // The handshake fails before the request is written, so neither the handler nor the
        // request log sees anything.
        EXPECT_FALSE(called);
        EXPECT_EQ(bmc->requestCount(), 0U);
    }
}

TEST_F(TransportTest, CertificateSwapAppliesToNewConnections)
{
    bmc->setDefaultReply("/a", Reply::json("{}"));
    EXPECT_EQ(fetch("/a"), "{}");
    ASSERT_FALSE(bmc->setCertificate({"otherhost", false}));
    EXPECT_EQ(fetch("/a"), "{}"); // the pooled connection keeps its session
    // A certificate is checked only during a handshake, so the pool must be emptied for the new
    // one to matter.
    client->closeIdleConnections();
    auto [res, err] = client->send(get("/a"));
    EXPECT_TRUE(err);
    ASSERT_FALSE(bmc->setCertificate({"localhost", false}));
    // The failed handshake left nothing in the pool, so this fetch dials again and meets the
    // restored certificate.
    EXPECT_EQ(fetch("/a"), "{}");
}

TEST_F(TransportTest, MissingSocketAndRestartedController)
{
    bmc->setDefaultReply("/a", Reply::json("{}"));
    EXPECT_EQ(fetch("/a"), "{}");
    // Both steps are needed: a connection left open would still serve the next request although
    // the socket is gone.
    bmc->stopListening();
    bmc->dropConnections();
    auto [res, err] = client->send(get("/a"));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "GET \"https://localhost/a\": dial unix " + dir.file("bmc.sock") +
                              ": connect: No such file or directory");
    ASSERT_FALSE(bmc->resumeListening());
    // The same client recovers by itself, as it dials the path afresh for a new connection.
    EXPECT_EQ(fetch("/a"), "{}");
}

TEST(HttpsUnixClientCreate, RefusesUnusableCaFiles)
{
    TempDir dir;
    const std::string garbage = dir.file("garbage.pem");
    const std::string empty = dir.file("empty.pem");
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // create() reads it.
    std::ofstream(garbage) << "-----BEGIN CERTIFICATE-----\nnot base64 at all\n"
                              "-----END CERTIFICATE-----\n";
    std::ofstream(empty) << "";
    // The file and the start of the expected error. The garbage file has proper PEM markers around
    // undecodable content, so it can be read but yields no certificate.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {dir.file("missing.pem"),
         "reading CA file " + dir.file("missing.pem") + ": No such file or directory"},
        {garbage, "CA file " + garbage + " holds no usable certificate"},
        {empty, "CA file " + empty + " holds no usable certificate"},
    };
    for (const auto& [file, text] : cases)
    {
        // Nothing listens at s.sock: the CA file is checked when the client is created, before any
        // dialling.
        auto [client, err] = HttpsUnixClient::create(dir.file("s.sock"), file);
        EXPECT_EQ(client, nullptr);
        ASSERT_TRUE(err) << file;
        EXPECT_EQ(err.text().substr(0, text.size()), text);
    }
}

TEST(DefaultHttpClient, DialsTheControllerSocketUnderTheRoot)
{
    TempDir dir;
    std::filesystem::create_directories(dir.file("run/container"));
    // substr(1) drops the leading slash of the socket path. Joining an absolute path would replace
    // the temporary directory instead of extending it.
    auto [bmc, err] = fakebmc::FakeController::start(
        {dir.file(kControllerSocket.substr(1)), dir.file("ca.pem"), {}});
    ASSERT_FALSE(err) << err.text();
    bmc->setDefaultReply("/redfish/v1", Reply::json("{}"));
    ::setenv("THERMAL_GUARD_ROOT", dir.path().c_str(), 1);
    ::setenv("THERMAL_GUARD_CA_FILE", dir.file("ca.pem").c_str(), 1);
    HttpClient& client = defaultHttpClient();
    // Repeated calls return the same object, so its connection pool is shared by all callers.
    EXPECT_EQ(&client, &defaultHttpClient());
    auto [req, rerr] = newRequest("GET", "/redfish/v1");
    ASSERT_FALSE(rerr);
    auto [res, serr] = client.send(req);
    ::unsetenv("THERMAL_GUARD_ROOT");
    ::unsetenv("THERMAL_GUARD_CA_FILE");
    ASSERT_FALSE(serr) << serr.text();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(readAll(*res.body).value, "{}");
    // The client outlives this test but the controller does not, so no connection to it may stay
    // in the pool.
    client.closeIdleConnections();
}

} // namespace
} // namespace tg::testing
