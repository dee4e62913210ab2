#pragma once
// The HTTP exchange the service needs from a client, as one small interface:
// send a request, get the status, the reason phrase as received, the headers
// and a body that is read piece by piece for as long as it lasts (the event
// stream) or whole (REST replies), and stop every exchange when the service
// stops.
//
// The management client (TLS over the controller's Unix socket) implements
// it; tests and the event source use it through this interface.

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/http_header.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tg
{

// The most one exchange with the controller may take: connecting, the TLS
// handshake, writing the request and reading the whole reply (for the event
// stream: up to its reply headers). A controller that hangs must not stall
// protection for longer than this.
inline constexpr Duration kExchangeDeadline = std::chrono::seconds(10);

// The most a reply body other than the event stream's may take, as sent:
// chunk framing, chunk extensions and trailers included. A sensor or power
// reply is under 10 KiB; this bounds what a faulty or hostile peer can make
// the service hold.
inline constexpr std::size_t kMaxReplyBodyBytes = std::size_t{1} << 20;

// A request to the controller. target is the origin-form path and query,
// sent exactly as written.
struct HttpRequest
{
    std::string method;
    std::string target;
    std::vector<HttpHeader> headers;
    std::string body;
    bool hasBody = false;
    // The reply is an event stream: the exchange deadline ends with its
    // headers, and its body has neither deadline nor size bound (a silent
    // stream is the watchdog's business).
    bool stream = false;

    // Sets exactly one value for the header (name compared without regard to
    // letter case), replacing all earlier ones.
    void setHeader(std::string_view name, std::string value);
    // The first value of the header, or nullptr.
    [[nodiscard]] const std::string* header(std::string_view name) const;
};

// Builds a request for "https://localhost" + target. Fails, sending nothing,
// when the target is not a valid origin-form path and query or holds any
// byte outside printable ASCII (space, CR, LF and NUL included): this keeps
// controller-supplied paths out of the request line and the headers.
Result<HttpRequest> newRequest(std::string method, std::string target, std::string body = {},
                               bool hasBody = false);

// True when every byte of target is printable ASCII other than the space.
bool isPrintableAsciiTarget(std::string_view target);

// The end-of-stream value: reading past the end of a body yields exactly this
// error object, recognisable by identity (Error::is / ==).
const Error& endOfStream();

// A response body. read() returns a count > 0, or 0 with an error: the
// end-of-stream value at the end, or the transport's error. close() may be
// called from another thread to end a read that is blocked; it is idempotent.
class BodyReader
{
  public:
    BodyReader() = default;
    BodyReader(const BodyReader&) = delete;
    BodyReader& operator=(const BodyReader&) = delete;
    BodyReader(BodyReader&&) = delete;
    BodyReader& operator=(BodyReader&&) = delete;
    virtual ~BodyReader() = default;

    virtual Result<std::size_t> read(char* data, std::size_t size) = 0;
    virtual Error close() = 0;
};

struct HttpResponse
{
    int status = 0;
    std::string reason; // as received
    std::vector<HttpHeader> headers;
    std::shared_ptr<BodyReader> body; // never null for a response from send()

    // "401 Unauthorized": the code, a space and the reason phrase.
    [[nodiscard]] std::string statusText() const
    {
        return std::to_string(status) + " " + reason;
    }
    [[nodiscard]] const std::string* header(std::string_view name) const;
};

class HttpClient
{
  public:
    HttpClient() = default;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    HttpClient(HttpClient&&) = delete;
    HttpClient& operator=(HttpClient&&) = delete;
    virtual ~HttpClient() = default;

    // One exchange: the error covers connecting, TLS, writing the request and
    // reading the status line and headers. The body is read by the caller.
    virtual Result<HttpResponse> send(const HttpRequest& request) = 0;
    // Closes pooled connections that no exchange is using.
    virtual void closeIdleConnections() = 0;
    // The service is stopping: exchanges in progress end at once (their
    // sends and body reads fail saying so), and so does every later send.
    // Idempotent; may be called from any thread.
    virtual void shutdown() = 0;
};

// The text of an exchange ended by shutdown(), after its phase ("read body: ").
inline constexpr const char* kStoppingText = "the service is stopping";

// Reads a body to its end. The end of stream is success. A body longer than
// limit fails with "read body: reply body over <limit> bytes" and is closed.
Result<std::string> readAll(BodyReader& body, std::size_t limit = kMaxReplyBodyBytes);

// The error text for a body longer than limit.
std::string bodyOverLimitText(std::size_t limit);

} // namespace tg
