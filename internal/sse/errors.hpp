#pragma once
// The SSE package's error values: fixed texts compared by identity, and the
// record for a refused HTTP status.

#include "common/error.hpp"
#include "httpclient/http_client.hpp"
#include "sse/messages.hpp"

namespace tg::sse
{

// "ReadCloser already closed": Close on a reader that is already closed.
const Error& ErrReadCloserClosed();
// "source closed": the event source once it has been closed.
const Error& ErrSourceClosed();
// The stream was cut by the reader for a line longer than kMaxLineBytes.
const Error& errLineTooLong();
// The stream was cut by the reader for an event whose Data would grow past
// kMaxEventDataBytes.
const Error& errEventTooLarge();
// True for the two errors above: the stream is given up like one whose
// read failed, and connected again.
bool isStreamCut(const Error& err);

// A refused HTTP status. Response's body has already been closed.
// Text: "bad response from event source: " + "<code> <reason as received>".
class BadResponseError final : public ErrorBase
{
  public:
    explicit BadResponseError(HttpResponse response) : Response(std::move(response)) {}
    [[nodiscard]] std::string text() const override
    {
        return badResponseText(Response.statusText());
    }
    HttpResponse Response;
};

} // namespace tg::sse
