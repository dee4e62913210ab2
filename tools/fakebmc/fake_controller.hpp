#pragma once
// A fake management controller for tests: an HTTPS server on a Unix socket
// with certificate material made at run time, a programmable responder and a
// record of every request.
//
// Promises:
//  - start() generates a CA, an intermediate CA under it and a leaf
//    certificate (EC P-256), writes the CA PEM to Options::caFile and
//    listens on Options::socketPath; each
//    connection is served on a thread of its own; the destructor stops
//    listening, aborts every open connection and joins every thread.
//  - A request is answered by, in this order: the next scripted reply queued
//    for its exact target, the target's default reply, the handler, and
//    finally "404 Not Found".
//  - Every request is recorded before it is answered: method, raw target,
//    all headers in order (duplicates kept), body and connection number.
//  - A reply with a Stream takes the connection over: the head goes out at
//    once and the test then writes chunks, ends or drops it (stream.hpp).
//  - stopListening()/resumeListening() remove and recreate the socket;
//    setCertificate() changes the leaf used by later connections.
//  - Every failed handshake is counted with the first byte the client sent
//    (a plaintext client is told apart from one that distrusts the leaf);
//    bytes that are not an HTTP/1.1 request are counted; an observer may be
//    told of both.

#include "common/error.hpp"
#include "fakebmc/stream.hpp"
#include "fakebmc/tls_material.hpp"
#include "httpclient/http_client.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tg::fakebmc
{

struct RecordedRequest
{
    std::string method;
    std::string target;              // as on the request line
    std::vector<HttpHeader> headers; // in order, duplicates kept
    std::string body;
    std::uint64_t connection = 0; // 1, 2, ... in the order connections were accepted
    std::string serverName;       // the TLS server name (SNI) the client sent on that connection

    // The first value of the header (name compared without letter case), or nullptr.
    [[nodiscard]] const std::string* header(std::string_view name) const;
    // Every value of the header, in order.
    [[nodiscard]] std::vector<std::string> headerValues(std::string_view name) const;
};

struct Reply
{
    int status = 200;
    std::string reason; // empty: the standard phrase; otherwise sent as given
    std::vector<HttpHeader> headers;
    std::string body;        // sent with Content-Length
    bool closeAfter = false; // "Connection: close", then the connection is closed
    bool hangUp = false;     // no reply at all: the connection is cut (a transport failure)
    // The connection stops reading before the reply goes out and stays open
    // until the controller drops it: the client sees the reply and an idle
    // connection that looks alive, and its next write on it fails.
    bool stopReading = false;
    std::shared_ptr<Stream> stream; // set: the body comes from the stream

    // status with a JSON body and "Content-Type: application/json".
    static Reply json(std::string body, int status = 200);
    // A bodiless status, optionally with its own reason phrase.
    static Reply plain(int code, std::string reason = {});
    // The connection is cut as soon as the request was read.
    static Reply hangUpNow();
    // 200 with "Content-Type: text/event-stream", the body from stream.
    static Reply eventStream(std::shared_ptr<Stream> stream);
    // Adds a header (duplicates allowed); returns *this for chaining.
    Reply& with(std::string name, std::string value);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// A connection whose TLS handshake failed.
struct HandshakeFailure
{
    std::uint64_t connection = 0;
    int firstByte = -1; // the first byte the client sent; -1: none
    // The client did not open with a TLS handshake record (0x16): it spoke
    // in the clear.
    [[nodiscard]] bool plaintext() const
    {
        return firstByte >= 0 && firstByte != 0x16;
    }
};

// Bytes on a TLS connection that could not be read as an HTTP/1.1 request
// (they are not recorded as a request; the connection is closed).
struct RejectedRequest
{
    std::uint64_t connection = 0;
    std::string error; // the parser's message
    std::string start; // the first bytes of the unreadable request (at most 256)
};

// Told on the connection's thread; either part may be empty.
struct ConnectionObserver
{
    std::function<void(const HandshakeFailure&)> handshakeFailed;
    std::function<void(const RejectedRequest&)> requestRejected;
};

class FakeController
{
  public:
    struct Options
    {
        std::string socketPath;
        std::string caFile; // where the trusted CA's PEM is written
        CertOptions cert;   // the leaf served
    };

    static Result<std::unique_ptr<FakeController>> start(Options options);
    ~FakeController();
    FakeController(const FakeController&) = delete;
    FakeController& operator=(const FakeController&) = delete;
    FakeController(FakeController&&) = delete;
    FakeController& operator=(FakeController&&) = delete;

    [[nodiscard]] const std::string& socketPath() const;
    [[nodiscard]] const std::string& caFile() const;
    // Certificates in PEM form, for tests that write CA files of their own:
    // the root written to caFile(), the intermediate CA that issues
    // CertOptions::viaIntermediate leaves, and the leaf served to new
    // connections.
    [[nodiscard]] std::string rootPem() const;
    [[nodiscard]] std::string intermediatePem() const;
    [[nodiscard]] std::string leafPem() const;

    // --- responder (all thread-safe; may be called while serving)
    // Queues a reply for the exact target (any method); queued replies are
    // used once each, in order.
    void queueReply(std::string target, Reply reply);
    // The reply for the target once its queue is empty.
    void setDefaultReply(std::string target, Reply reply);
    // Answers requests that no route covers (runs on a connection thread).
    void setHandler(Handler handler);
    void clearRoutes();

    // --- record
    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    [[nodiscard]] std::size_t requestCount() const;
    // Waits (real time, bounded) until at least n requests were recorded.
    bool waitForRequests(std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    void clearRequests();
    // Connections accepted so far, and TLS handshakes that failed among them.
    [[nodiscard]] std::uint64_t connectionCount() const;
    [[nodiscard]] std::uint64_t handshakeFailures() const;
    // Failed handshakes whose client spoke in the clear, and unreadable requests.
    [[nodiscard]] std::uint64_t plaintextConnections() const;
    [[nodiscard]] std::uint64_t rejectedRequests() const;
    void setObserver(ConnectionObserver observer);

    // --- lifecycle
    // Stops accepting and removes the socket file; open connections stay.
    void stopListening();
    // Listens again on the same path.
    Error resumeListening();
    // Aborts every open connection (no TLS close, no framing end).
    void dropConnections();
    // Later connections are served with a new leaf made per cert; the CA
    // file is not rewritten.
    Error setCertificate(const CertOptions& cert);
    // Later connections are served with the leaf made at start again.
    void restoreCertificate();

  private:
    struct Impl;
    struct Passkey
    {
    };

  public:
    // Made only through start().
    FakeController(Passkey, std::unique_ptr<Impl> impl);

  private:
    std::unique_ptr<Impl> impl_;
};

} // namespace tg::fakebmc
