// The fake controller: certificate set-up, the Unix-socket listener and its
// accept thread, the responder (routes, handler) and the request record.
#include "fakebmc/fake_controller.hpp"

#include "fakebmc/session.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <thread>

namespace tg::fakebmc
{
namespace asio = boost::asio;
using boost::system::error_code;
using Protocol = asio::local::stream_protocol;

const std::string* RecordedRequest::header(std::string_view name) const
{
    return findHeader(headers, name);
}

// A header that was not sent gives an empty vector, where header() gives nullptr.
std::vector<std::string> RecordedRequest::headerValues(std::string_view name) const
{
    std::vector<std::string> out;
    for (const auto& h : headers)
    {
        if (boost::beast::iequals(h.name, name))
        {
            out.push_back(h.value);
        }
    }
    return out;
}

// No Content-Length is set here: Session::answer() derives it from the body unless the reply
// carries one of its own.
Reply Reply::json(std::string body, int status)
{
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.headers.push_back({"Content-Type", "application/json"});
    return r;
}

// The empty body still gets "Content-Length: 0" in Session::answer(), so the client knows where
// the reply ends and may reuse the connection.
Reply Reply::plain(int code, std::string reason)
{
    Reply r;
    r.status = code;
    r.reason = std::move(reason);
    return r;
}

// Session::run() tests hangUp before anything else in the reply, so status, headers and body have
// no effect here.
Reply Reply::hangUpNow()
{
    Reply r;
    r.hangUp = true;
    return r;
}

// With stream set, Session::run() calls Session::stream() instead of answer(), and the body field
// is not used.
Reply Reply::eventStream(std::shared_ptr<Stream> stream)
{
    Reply r;
    r.headers.push_back({"Content-Type", "text/event-stream"});
    r.stream = std::move(stream);
    return r;
}

// Appends even when the name is already present. On a temporary, as in
// Reply::plain(401).with(...), the returned reference must be copied from within the same
// statement.
Reply& Reply::with(std::string name, std::string value)
{
    headers.push_back({std::move(name), std::move(value)});
    return *this;
}

struct FakeController::Impl
{
    // Filled in by start() before the accept thread exists and unchanged afterwards, so it is read
    // without the lock.
    Options options;
    asio::io_context io; // never run: all I/O is synchronous
    // Like options, both CAs are set once in start() and then read without the lock.
    std::shared_ptr<CertificateAuthority> ca;
    std::shared_ptr<CertificateAuthority> intermediate; // issued by ca

    mutable std::mutex mutex; // guards everything below
    mutable std::condition_variable recorded;
    // The context handed to new sessions. Each session keeps its own shared_ptr, so replacing this
    // one leaves open connections on the certificate they began with.
    std::shared_ptr<asio::ssl::context> tls;
    std::shared_ptr<asio::ssl::context> firstTls; // the context made at start
    std::string leafPem;                          // the leaf of tls
    std::string firstLeafPem;                     // the leaf of firstTls
    // Keyed by exact target. A drained deque stays in the map, which is why respond() also tests
    // for an empty one.
    std::map<std::string, std::deque<Reply>> queued;
    std::map<std::string, Reply> defaults;
    Handler handler;
    std::vector<RecordedRequest> record;
    // Doubles as the source of connection ids; clearRequests() does not reset it or the counters
    // below.
    std::uint64_t connections = 0;
    std::uint64_t handshakeFailures = 0;
    std::uint64_t plaintextConnections = 0;
    std::uint64_t rejectedRequests = 0;
    ConnectionObserver observer;
    // Also holds sessions whose thread has ended, until the next accept reaps them or the
    // destructor empties the list.
    std::list<std::unique_ptr<detail::Session>> sessions;

    // Owned by the caller of start/stop listening (the test thread).
    std::unique_ptr<Protocol::acceptor> acceptor;
    // Joinable whenever acceptor is set: listen() sets both, stopListening() joins this and resets
    // the other.
    std::thread acceptThread;

    Error makeTls(const CertOptions& cert);
    Error listen();
    void stopListening();
    void acceptLoop(Protocol::acceptor& acc);
    Reply respond(RecordedRequest req);
    void handshakeFailed(HandshakeFailure failure);
    void requestRejected(RejectedRequest rejected);
    void reapFinished();
};

// Issues a leaf, builds a server context from it and only then publishes both under the lock. Any
// failure returns earlier, so the certificate in use stays as it was. Called by start() for the
// first leaf and by setCertificate() for later ones.
Error FakeController::Impl::makeTls(const CertOptions& cert)
{
    std::shared_ptr<CertificateAuthority> issuer = ca;
    if (cert.foreignCa)
    {
        // This CA is made afresh on each call and its PEM is not written to caFile, so a client
        // that trusts only that file rejects the leaf.
        auto [other, err] = CertificateAuthority::create("fakebmc foreign CA");
        if (err)
        {
            return err;
        }
        issuer = other;
    }
    // The two options combine: foreignCa with viaIntermediate needs a new intermediate under the
    // foreign CA, since the stored one was issued by the trusted CA.
    if (cert.viaIntermediate)
    {
        if (cert.foreignCa)
        {
            auto [sub, err] = issuer->issueIntermediate("fakebmc foreign intermediate CA");
            if (err)
            {
                return err;
            }
            issuer = sub;
        }
        else
        {
            issuer = intermediate;
        }
    }
    auto [leaf, err] = issuer->issue(cert.name);
    if (err)
    {
        return err;
    }
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    error_code ec;
    // The protocols before TLS 1.2 are switched off, so a client that offers only those fails the
    // handshake.
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1);
    ctx->use_certificate_chain(asio::buffer(leaf.certChain), ec);
    if (!ec)
    {
        ctx->use_private_key(asio::buffer(leaf.privateKey), asio::ssl::context::pem, ec);
    }
    if (ec)
    {
        return makeError("fakebmc: loading certificate: " + ec.message());
    }
    // Taken only now, so key generation and parsing do not hold up requests being served.
    std::lock_guard<std::mutex> lock(mutex);
    tls = std::move(ctx);
    // Changes together with tls under one lock, so leafPem() reports the leaf that new connections
    // get.
    leafPem = leaf.leaf;
    // True only for the call made by start(); restoreCertificate() returns to this pair.
    if (!firstTls)
    {
        firstTls = tls;
        firstLeafPem = leafPem;
    }
    return Error();
}

// Binds the socket and starts the accept thread. The old path is unlinked first because bind()
// fails on an existing file, even one left by a dead process. The members are set only after every
// step succeeded, so a failed call can be repeated. Must not be called while acceptor is set:
// assigning to a joinable std::thread terminates the program.
Error FakeController::Impl::listen()
{
    ::unlink(options.socketPath.c_str());
    auto acc = std::make_unique<Protocol::acceptor>(io);
    error_code ec;
    acc->open(Protocol(), ec);
    if (!ec)
    {
        acc->bind(Protocol::endpoint(options.socketPath), ec);
    }
    if (!ec)
    {
        acc->listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec)
    {
        return makeError("fakebmc: listen on " + options.socketPath + ": " + ec.message());
    }
    acceptor = std::move(acc);
    // The thread gets the raw pointer, which stays valid because stopListening() joins before it
    // resets acceptor.
    acceptThread = std::thread([this, a = acceptor.get()] { acceptLoop(*a); });
    return Error();
}

// Does nothing when not listening, so the destructor may call it after a test already did. Must
// not run on the accept thread, which it joins.
void FakeController::Impl::stopListening()
{
    if (!acceptor)
    {
        return;
    }
    // shutdown(2) wakes the blocked accept(2); the acceptor is closed after
    // the join, so its descriptor cannot be reused while the thread runs.
    ::shutdown(acceptor->native_handle(), SHUT_RDWR);
    acceptThread.join();
    error_code ec;
    acceptor->close(ec);
    acceptor.reset();
    ::unlink(options.socketPath.c_str());
}

// Moves finished sessions to a local list under the lock and destroys them after releasing it,
// when the local list goes out of scope. Runs on the accept thread before each new session, so
// ended threads do not pile up over a long test.
void FakeController::Impl::reapFinished()
{
    std::list<std::unique_ptr<detail::Session>> done;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = sessions.begin(); it != sessions.end();)
        {
            // Steps on before the splice, which moves cur's node into the other list; continuing
            // from cur would then walk the wrong list.
            auto cur = it++;
            if ((*cur)->finished())
            {
                done.splice(done.end(), sessions, cur);
            }
        }
    }
    // Joined outside the lock.
}

// Runs on acceptThread until accept fails. Each connection gets a session with its own thread, so
// a slow handshake or handler does not delay the next accept.
void FakeController::Impl::acceptLoop(Protocol::acceptor& acc)
{
    for (;;)
    {
        error_code ec;
        Protocol::socket sock(io);
        acc.accept(sock, ec);
        if (ec)
        {
            return; // shut down by stopListening
        }
        reapFinished();
        // Held until the session is in the list: its thread may already run, but respond() waits
        // for this lock, so a request is not recorded before its session can be found by
        // dropConnections().
        std::lock_guard<std::mutex> lock(mutex);
        // Incremented before use, so the first connection has id 1 and the id equals the number
        // accepted so far.
        const std::uint64_t id = ++connections;
        auto session = std::make_unique<detail::Session>(id, std::move(sock), tls);
        session->start([this](RecordedRequest r) { return respond(std::move(r)); },
                       [this, id](int firstByte) {
                           handshakeFailed({id, firstByte});
                       },
                       [this, id](const std::string& error, std::string start) {
                           requestRejected({id, error, std::move(start)});
                       });
        sessions.push_back(std::move(session));
    }
}

// Runs on the session's thread. For example, a client that sends "GET" in the clear has first byte
// 0x47 and raises both counters; one that sends 0x16 and then distrusts the leaf, or sends nothing
// (-1), raises only the first.
void FakeController::Impl::handshakeFailed(HandshakeFailure failure)
{
    std::function<void(const HandshakeFailure&)> tell;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++handshakeFailures;
        if (failure.plaintext())
        {
            ++plaintextConnections;
        }
        // Copied so that the observer runs without the lock and may call the controller's own
        // methods, which take it.
        tell = observer.handshakeFailed;
    }
    if (tell)
    {
        tell(failure);
    }
}

// Same pattern as handshakeFailed(): count and copy under the lock, call outside it.
void FakeController::Impl::requestRejected(RejectedRequest rejected)
{
    std::function<void(const RejectedRequest&)> tell;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++rejectedRequests;
        tell = observer.requestRejected;
    }
    if (tell)
    {
        tell(rejected);
    }
}

// Runs on the session's thread. With two replies queued for "/a" and a default set, the first two
// requests for "/a" take the queued ones and the third and later ones the default. The match
// covers the whole raw target, so "/a?x=1" is a different route.
Reply FakeController::Impl::respond(RecordedRequest req)
{
    Handler h;
    {
        std::lock_guard<std::mutex> lock(mutex);
        record.push_back(req);
        // Wakes waitForRequests() before the reply is chosen, so a test can see a request whose
        // handler is still running.
        recorded.notify_all();
        if (auto q = queued.find(req.target); q != queued.end() && !q->second.empty())
        {
            Reply r = std::move(q->second.front());
            q->second.pop_front();
            return r;
        }
        if (auto d = defaults.find(req.target); d != defaults.end())
        {
            // Returned as a copy because it is used again; a stream in it is shared by all those
            // copies.
            return d->second;
        }
        h = handler;
    }
    if (h)
    {
        // Called without the lock, so the handler may queue replies or read the record. Handlers
        // for different connections can run at the same time.
        return h(req);
    }
    return Reply::plain(404);
}

FakeController::FakeController(Passkey, std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The order matters: once the accept thread is joined no session can be added, so the abort
// reaches all that remain.
FakeController::~FakeController()
{
    impl_->stopListening();
    dropConnections();
    std::list<std::unique_ptr<detail::Session>> sessions;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // Taken out of the shared list so that the joins happen without the lock; a session thread
        // waiting for it in respond() could otherwise never end.
        sessions.swap(impl_->sessions);
    }
    sessions.clear(); // each joins its thread
}

// Listening comes last, so a client that can connect finds the CA file written and a certificate
// loaded, and an earlier failure leaves no thread to join.
Result<std::unique_ptr<FakeController>> FakeController::start(Options options)
{
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    auto [ca, err] = CertificateAuthority::create("fakebmc test CA");
    if (err)
    {
        return {nullptr, err};
    }
    impl->ca = ca;
    auto [intermediate, ierr] = ca->issueIntermediate("fakebmc intermediate CA");
    if (ierr)
    {
        return {nullptr, ierr};
    }
    impl->intermediate = intermediate;
    {
        std::ofstream out(impl->options.caFile, std::ios::binary | std::ios::trunc);
        out << ca->certPem();
        // Small writes stay in the stream's buffer, so a full disk may show only at the flush.
        if (!out.flush())
        {
            return {nullptr, makeError("fakebmc: cannot write " + impl->options.caFile)};
        }
    }
    if (Error e = impl->makeTls(impl->options.cert))
    {
        return {nullptr, e};
    }
    if (Error e = impl->listen())
    {
        return {nullptr, e};
    }
    return {std::make_unique<FakeController>(Passkey{}, std::move(impl)), Error()};
}

const std::string& FakeController::socketPath() const
{
    return impl_->options.socketPath;
}

const std::string& FakeController::caFile() const
{
    return impl_->options.caFile;
}

std::string FakeController::rootPem() const
{
    return impl_->ca->certPem();
}

std::string FakeController::intermediatePem() const
{
    return impl_->intermediate->certPem();
}

std::string FakeController::leafPem() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->leafPem;
}

void FakeController::queueReply(std::string target, Reply reply)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->queued[std::move(target)].push_back(std::move(reply));
}

void FakeController::setDefaultReply(std::string target, Reply reply)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->defaults[std::move(target)] = std::move(reply);
}

void FakeController::setHandler(Handler handler)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->handler = std::move(handler);
}

// The handler stays in place and now answers every target.
void FakeController::clearRoutes()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->queued.clear();
    impl_->defaults.clear();
}

std::vector<RecordedRequest> FakeController::requests() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->record;
}

std::size_t FakeController::requestCount() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->record.size();
}

// Counts what is already recorded since the last clearRequests(), so it returns at once when n is
// reached before the call. False means the time ran out.
bool FakeController::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->recorded.wait_for(lock, timeout, [&] { return impl_->record.size() >= n; });
}

void FakeController::clearRequests()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->record.clear();
}

std::uint64_t FakeController::connectionCount() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->connections;
}

std::uint64_t FakeController::handshakeFailures() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->handshakeFailures;
}

std::uint64_t FakeController::plaintextConnections() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->plaintextConnections;
}

std::uint64_t FakeController::rejectedRequests() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->rejectedRequests;
}

void FakeController::setObserver(ConnectionObserver observer)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->observer = std::move(observer);
}

void FakeController::stopListening()
{
    impl_->stopListening();
}

// Already listening counts as success. acceptor is read without the lock, so this and
// stopListening() must be called from one thread at a time.
Error FakeController::resumeListening()
{
    if (impl_->acceptor)
    {
        return Error();
    }
    return impl_->listen();
}

// abort() does not join, so the lock is held only briefly. It takes the session's mutex under this
// one; session code must therefore not call into the controller while holding its own.
void FakeController::dropConnections()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (auto& s : impl_->sessions)
    {
        s->abort();
    }
}

Error FakeController::setCertificate(const CertOptions& cert)
{
    return impl_->makeTls(cert);
}

void FakeController::restoreCertificate()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->tls = impl_->firstTls;
    impl_->leafPem = impl_->firstLeafPem;
}

} // namespace tg::fakebmc
