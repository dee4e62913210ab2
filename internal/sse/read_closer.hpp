#pragma once
// The event stream reader: turns one response body carrying a server-sent
// event stream into dispatched events, one per Next().
//
// Line ends are LF and CR LF only (a lone CR is data); a blank line without
// data clears nothing; lastID lives in the reader and starts empty; "retry"
// takes an optional sign and must fit in 32 bits. Lines of any length are
// joined whole; reading goes through a 4096-byte buffer.
//
// The buffer is scanned in place: a line that lies whole in the buffer is
// handled without being copied, and the value of a "data" line that spans
// several refills is appended straight to the event's Data. Nothing is
// allocated per line beyond the growth of the event's own fields.

#include "common/clock.hpp"
#include "common/error.hpp"
#include "httpclient/http_client.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tg::sse
{

inline constexpr std::size_t kReadBufferSize = 4096;

struct Event
{
    std::string ID;
    std::string Type;
    std::string Data;
    Duration Retry{};
};

class ReadCloser
{
  public:
    explicit ReadCloser(std::shared_ptr<BodyReader> source);
    ReadCloser(const ReadCloser&) = delete;
    ReadCloser& operator=(const ReadCloser&) = delete;
    ReadCloser(ReadCloser&&) = delete;
    ReadCloser& operator=(ReadCloser&&) = delete;
    ~ReadCloser() = default;

    // Blocks until one event is dispatched, or returns an empty Event and the
    // read error (the end-of-stream value at the end of the body, unchanged).
    // A line cut short by the error is dropped with the rest of the block.
    Result<Event> Next();
    // First call: closes the body and returns that close's error; later
    // calls return ErrReadCloserClosed() and touch nothing. May be called
    // from another task than the one in Next (to end a blocked read).
    Error Close();

    // The ID of the last event dispatched by a call that read an "id" field.
    [[nodiscard]] const std::string& lastID() const
    {
        return lastID_;
    }

  private:
    // What happens to a line that runs past the end of the buffer.
    enum class Partial : unsigned char
    {
        none,       // no line in progress
        accumulate, // joined in line_ and handled when it ends
        data,       // a "data" line: its value goes straight to Data
        discard,    // a comment or an unknown field: dropped
    };

    struct Working
    {
        Event event;
        bool idSeen = false;
    };

    // Handles one complete line (line end removed); true to dispatch.
    bool processLine(std::string_view line, Working& w);
    // A piece of a line that continues in the next refill.
    void continueLine(const char* p, std::size_t n, Working& w);
    // The last piece of a line that began in an earlier refill (line feed
    // excluded); true to dispatch.
    bool finishLine(const char* p, std::size_t n, Working& w);
    void appendDataValue(const char* p, std::size_t n, Working& w);
    Result<Event> dispatch(Working& w);

    std::shared_ptr<BodyReader> source_;
    std::unique_ptr<char[]> buf_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    std::string lastID_;

    Partial partial_ = Partial::none;
    std::string line_;           // the line being joined (accumulate)
    std::size_t searched_ = 0;   // accumulate: bytes of line_ already searched for ':'
    bool nameKnown_ = false;     // accumulate: the field name is complete
    bool skipSpace_ = false;     // data: the value's first byte is still to come
    std::size_t valueStart_ = 0; // data: Data's size where this line's value starts
    std::size_t dataHint_ = 0;   // size of the last event's Data, to reserve

    std::atomic<bool> closed_{false};
};

std::unique_ptr<ReadCloser> NewReadCloser(std::shared_ptr<BodyReader> source);

} // namespace tg::sse
