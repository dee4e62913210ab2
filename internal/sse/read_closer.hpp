#pragma once
// The event stream reader: turns one response body carrying a server-sent
// event stream into dispatched events, one per Next().
//
// Line ends are LF and CR LF only (a lone CR is data); a blank line without
// data clears nothing; lastID lives in the reader and starts empty; "retry"
// takes an optional sign and must fit in 32 bits. Lines are joined whole up
// to kMaxLineBytes; reading goes through a 4096-byte buffer.
//
// Memory is bounded whatever the peer sends: a line longer than
// kMaxLineBytes, or an event whose Data would grow past kMaxEventDataBytes,
// cuts the stream. Next then returns errLineTooLong() or errEventTooLarge()
// (isStreamCut() is true for both), and so does every later call: the rest
// of the body is never read. Below the limits the reader is byte-exact.
// Between events the reader keeps at most kKeptCapacity bytes of room.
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
// The longest line, counted in bytes before its line feed (a CR in front of
// the line feed included), whatever its field. The controller's events are a
// few KiB; a peer that sends more is not a stream worth following, and the
// service must stay within its memory share on the controller.
inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;
// The largest Data of one event (the "data" values joined by line feeds), for
// the same reason: many short "data" lines without a blank line would
// otherwise grow one event without bound.
inline constexpr std::size_t kMaxEventDataBytes = std::size_t{1} << 20;
// Room kept between events for the line being joined and reserved for the
// next event's Data. Above it, room taken by a large event is given back.
inline constexpr std::size_t kKeptCapacity = std::size_t{64} * 1024;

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
    // read error (the end-of-stream value at the end of the body, unchanged)
    // or the cut error once a limit was passed. A line cut short by the
    // error is dropped with the rest of the block.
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
    // Bytes of room the reader holds between calls: its read buffer and the
    // line being joined, plus the room the next call reserves for Data.
    [[nodiscard]] std::size_t heldCapacity() const
    {
        return kReadBufferSize + line_.capacity() + dataHint_;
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
    // True when the working Data is past what an event may hold.
    static bool dataTooLarge(const Working& w)
    {
        // The working Data still carries the line feed of its last line.
        return w.event.Data.size() > kMaxEventDataBytes + 1;
    }
    // Marks the stream cut by err, drops what was gathered and returns the
    // result every later Next gives.
    Result<Event> cut(const Error& err);
    // Empties line_, giving its room back when it grew past kKeptCapacity.
    void releaseLine();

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
    std::size_t lineBytes_ = 0;  // bytes of the line in progress so far
    Error cut_;                  // set once a limit was passed

    std::atomic<bool> closed_{false};
};

std::unique_ptr<ReadCloser> NewReadCloser(std::shared_ptr<BodyReader> source);

} // namespace tg::sse
