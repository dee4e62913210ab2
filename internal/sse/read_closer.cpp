/*
 * Pulls the body through one fixed buffer, splits it into lines and gathers field values in a
 * Working until a blank line closes a block that holds data. Next parses whole lines in place; a
 * line that runs over the buffer's end goes to continueLine for its earlier pieces and to
 * finishLine for its last, with partial_ telling how its bytes are treated. The buffer position,
 * partial_ and line_ carry over between refills, while the Working lives for one Next call. A
 * passed limit is kept in cut_, which ends the current call and later ones. Close touches only
 * closed_ and source_.
 */
#include "sse/read_closer.hpp"

#include "common/decimal_int.hpp"
#include "sse/errors.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tg::sse
{
namespace
{

constexpr std::string_view kData = "data";
constexpr std::string_view kID = "id";
constexpr std::string_view kEvent = "event";
constexpr std::string_view kRetry = "retry";

// Bytes the buffer may be read past its end by findLF.
constexpr std::size_t kScanPadding = 16;

// The first line feed in [p, end), or nullptr. Lines are short in the common
// case, so the first bytes are scanned inline, 16 at a time, before handing
// over to memchr. May read up to kScanPadding - 1 bytes past end; what it
// finds there is ignored.
inline const char* findLF(const char* p, const char* end)
{
#if defined(__SSE2__)
    // Four rounds cover the first 64 bytes. A load starting at end - 1 reaches 15 bytes past end,
    // which is why the buffer carries padding.
    const __m128i lf = _mm_set1_epi8('\n');
    for (int i = 0; i < 4 && p < end; ++i, p += 16)
    {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)));
        if (mask != 0)
        {
            // The lowest set bit is the earliest match. If that one lies at or past end it is a
            // leftover byte, and no line feed can come before it, so the answer is nullptr.
            const char* hit = p + __builtin_ctz(mask);
            return hit < end ? hit : nullptr;
        }
    }
    // The last step may have carried p beyond end; end - p would then be negative and become a
    // huge length for memchr.
    if (p >= end)
    {
        return nullptr;
    }
#endif
    return static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
}

} // namespace

// The source is offered only kReadBufferSize bytes, so the padding is never filled by a read;
// make_unique zeroes it, so findLF does not load uninitialised bytes.
ReadCloser::ReadCloser(std::shared_ptr<BodyReader> source) :
    source_(std::move(source)), buf_(std::make_unique<char[]>(kReadBufferSize + kScanPadding))
{
}

std::unique_ptr<ReadCloser> NewReadCloser(std::shared_ptr<BodyReader> source)
{
    return std::make_unique<ReadCloser>(std::move(source));
}

Error ReadCloser::Close()
{
    // The exchange lets exactly one caller through, even when two tasks close at the same moment.
    if (closed_.exchange(true))
    {
        return ErrReadCloserClosed();
    }
    return source_->close();
}

Result<Event> ReadCloser::Next()
{
    if (cut_)
    {
        return {Event{}, cut_};
    }
    Working w;
    // Presetting the ID makes an event without an "id" field carry the last dispatched one. Type
    // and Retry are not carried over from the previous event.
    w.event.ID = lastID_;
    if (dataHint_ != 0)
    {
        w.event.Data.reserve(dataHint_);
    }
    std::string& data = w.event.Data;
    for (;;)
    {
        // A read that yields zero bytes without an error leaves pos_ equal to end_, so the loop
        // simply reads again.
        if (pos_ == end_)
        {
            auto [n, err] = source_->read(buf_.get(), kReadBufferSize);
            if (err)
            {
                // The line in progress and the block gathered so far are lost.
                partial_ = Partial::none;
                releaseLine();
                // cut_ stays unset here, so a later call asks the source again instead of
                // repeating this error.
                return {Event{}, err};
            }
            pos_ = 0;
            end_ = n;
            continue;
        }
        // Lines are taken from the buffer through locals: appending to a
        // string may alias any char, so members would be reloaded each time.
        const char* const base = buf_.get();
        const char* p = base + pos_;
        const char* const end = base + end_;
        // A line begun in an earlier refill must be finished before the whole-line loop runs, or
        // its tail would be parsed as a line of its own.
        if (partial_ != Partial::none)
        {
            const char* lf = findLF(p, end);
            if (lf == nullptr)
            {
                continueLine(p, static_cast<std::size_t>(end - p), w);
                pos_ = end_;
                if (cut_)
                {
                    return cut(cut_);
                }
                continue;
            }
            // The position moves past the line feed before any return, so the next call starts at
            // the following line.
            pos_ = static_cast<std::size_t>(lf + 1 - base);
            const bool dispatchNow = finishLine(p, static_cast<std::size_t>(lf - p), w);
            if (cut_)
            {
                return cut(cut_);
            }
            if (dispatchNow)
            {
                return dispatch(w);
            }
            continue;
        }
        bool dispatchNow = false;
        while (p != end)
        {
            const char* lf = findLF(p, end);
            if (lf == nullptr)
            {
                break;
            }
            const auto len = static_cast<std::size_t>(lf - p);
            if (len >= 5 && std::memcmp(p, "data:", 5) == 0)
            {
                // The common case, kept short: a data line that lies whole in
                // the buffer. With a bare LF the value and its line feed are
                // one run.
                const char* v = p + 5;
                if (v != lf && *v == ' ')
                {
                    ++v;
                }
                // For "data: hi" ended by CR LF, len is 9 and v points at 'h'; "hi" is appended
                // without the CR, then the line feed is added.
                if (v != lf && lf[-1] == '\r')
                {
                    data.append(v, lf - 1);
                    data.push_back('\n');
                }
                else
                {
                    data.append(v, lf + 1);
                }
                p = lf + 1;
                if (dataTooLarge(w))
                {
                    return cut(errEventTooLarge());
                }
                continue;
            }
            // A blank line ended by CR LF has len 1 and n 0, so processLine sees it as empty, just
            // like a bare LF.
            const std::size_t n = (len != 0 && lf[-1] == '\r') ? len - 1 : len;
            const char* const line = p;
            p = lf + 1;
            if (processLine({line, n}, w))
            {
                dispatchNow = true;
                break;
            }
            // Of the whole lines that get here, only a bare "data" without a colon grows Data, by
            // one line feed.
            if (dataTooLarge(w))
            {
                return cut(errEventTooLarge());
            }
        }
        if (dispatchNow)
        {
            pos_ = static_cast<std::size_t>(p - base);
            return dispatch(w);
        }
        // The unfinished tail starts a partial line. It must not be empty, because continueLine
        // looks at its first byte.
        if (p != end)
        {
            continueLine(p, static_cast<std::size_t>(end - p), w);
        }
        pos_ = end_;
        if (cut_)
        {
            return cut(cut_);
        }
    }
}

Result<Event> ReadCloser::dispatch(Working& w)
{
    // lastID_ moves only on dispatch, so an id from a block lost to a read error or a cut is
    // forgotten.
    if (w.idSeen)
    {
        lastID_ = w.event.ID;
    }
    // Requires non-empty Data, which processLine guarantees. Each data line added its own line
    // feed, so "a\nb\n" goes out as "a\nb".
    w.event.Data.pop_back();
    // The extra byte is for the line feed just removed: Data of 120 bytes gives a hint of 121.
    // This must be taken before the event is moved out.
    dataHint_ = std::min(w.event.Data.size() + 1, kKeptCapacity);
    return {std::move(w.event), Error()};
}

Result<Event> ReadCloser::cut(const Error& err)
{
    // Next often passes cut_ itself, so this can be a self-assignment.
    cut_ = err;
    partial_ = Partial::none;
    releaseLine();
    dataHint_ = 0;
    return {Event{}, cut_};
}

void ReadCloser::releaseLine()
{
    if (line_.capacity() > kKeptCapacity)
    {
        // Assigning an empty string would keep the room.
        std::string().swap(line_);
    }
    else
    {
        line_.clear();
    }
}

bool ReadCloser::processLine(std::string_view line, Working& w)
{
    if (line.empty())
    {
        // With "id: 7", a blank line, "data: x" and another blank line, the first blank dispatches
        // nothing and the event goes out with ID 7. An empty "data:" line still counts as data,
        // since it leaves a line feed.
        return !w.event.Data.empty();
    }
    if (line.front() == ':')
    {
        return false;
    }
    // A line without a colon is a field name with an empty value, so a bare "id" sets the ID to
    // empty.
    std::string_view name = line;
    std::string_view value;
    if (const auto colon = line.find(':'); colon != std::string_view::npos)
    {
        name = line.substr(0, colon);
        value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ')
        {
            value.remove_prefix(1);
        }
    }
    if (name == kData)
    {
        w.event.Data.append(value);
        w.event.Data.push_back('\n');
    }
    else if (name == kID)
    {
        w.event.ID.assign(value);
        w.idSeen = true;
    }
    else if (name == kEvent)
    {
        w.event.Type.assign(value);
    }
    else if (name == kRetry)
    {
        const DecimalInt ms = scanDecimalInt(value);
        if (ms.fault == DecimalIntFault::none)
        {
            // The value is widened before the multiplication from milliseconds to nanoseconds:
            // 3000 becomes 3,000,000,000, which does not fit in 32 bits. A value that fails to
            // scan leaves Retry as it was.
            w.event.Retry = Duration(std::int64_t{ms.value} * 1'000'000);
        }
    }
    return false;
}

void ReadCloser::appendDataValue(const char* p, std::size_t n, Working& w)
{
    // The flag survives an empty piece: if a refill ends right after "data:", the space that opens
    // the next one is still dropped.
    if (skipSpace_ && n != 0)
    {
        skipSpace_ = false;
        if (*p == ' ')
        {
            ++p;
            --n;
        }
    }
    w.event.Data.append(p, n);
}

void ReadCloser::continueLine(const char* p, std::size_t n, Working& w)
{
    // The count restarts with a new line and goes on in every mode, so a discarded comment is held
    // to the line limit too.
    lineBytes_ = (partial_ == Partial::none ? 0 : lineBytes_) + n;
    if (lineBytes_ > kMaxLineBytes)
    {
        cut_ = errLineTooLong();
        return;
    }
    switch (partial_)
    {
        case Partial::none:
            if (*p == ':')
            {
                partial_ = Partial::discard;
                return;
            }
            partial_ = Partial::accumulate;
            line_.clear();
            searched_ = 0;
            nameKnown_ = false;
            [[fallthrough]];
        case Partial::accumulate:
        {
            line_.append(p, n);
            if (nameKnown_)
            {
                return;
            }
            // The search resumes where the last one stopped, so a long name arriving in many
            // pieces is not scanned again from its start.
            const auto colon = line_.find(':', searched_);
            if (colon == std::string::npos)
            {
                searched_ = line_.size();
                return;
            }
            const std::string_view name(line_.data(), colon);
            if (name == kData)
            {
                // From here on the value goes straight to Data.
                partial_ = Partial::data;
                valueStart_ = w.event.Data.size();
                skipSpace_ = true;
                // The value's first bytes lie in line_, so they must be copied to Data before
                // releaseLine empties it.
                appendDataValue(line_.data() + colon + 1, line_.size() - colon - 1, w);
                releaseLine();
            }
            else if (name == kID || name == kEvent || name == kRetry)
            {
                nameKnown_ = true;
            }
            else
            {
                partial_ = Partial::discard;
                releaseLine();
            }
            break;
        }
        case Partial::data:
            appendDataValue(p, n, w);
            break;
        case Partial::discard:
            return;
    }
    if (dataTooLarge(w))
    {
        cut_ = errEventTooLarge();
    }
}

bool ReadCloser::finishLine(const char* p, std::size_t n, Working& w)
{
    const Partial mode = partial_;
    // Reset before any return, so whatever follows begins as a new line; the old mode is kept for
    // the switch.
    partial_ = Partial::none;
    if (lineBytes_ + n > kMaxLineBytes)
    {
        cut_ = errLineTooLong();
        return false;
    }
    switch (mode)
    {
        case Partial::accumulate:
        {
            line_.append(p, n);
            std::string_view line = line_;
            if (!line.empty() && line.back() == '\r')
            {
                line.remove_suffix(1);
            }
            const bool dispatchNow = processLine(line, w);
            releaseLine();
            return dispatchNow;
        }
        case Partial::data:
        {
            appendDataValue(p, n, w);
            std::string& data = w.event.Data;
            // The CR is looked for in Data rather than in this piece, since it may have ended the
            // previous refill. The size test keeps back() away from empty Data when the value is
            // empty.
            if (data.size() > valueStart_ && data.back() == '\r')
            {
                data.pop_back();
            }
            data.push_back('\n');
            if (dataTooLarge(w))
            {
                cut_ = errEventTooLarge();
            }
            return false;
        }
        case Partial::discard:
        case Partial::none:
            return false;
    }
    return false;
}

} // namespace tg::sse
