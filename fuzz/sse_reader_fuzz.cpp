// Fuzz target for the event stream reader.
//
// The input is split in two: a few leading bytes choose the read sizes with
// which the body hands out the rest (1..256 bytes a read, in a cycle). The
// events must be those of a plain line-by-line model of the stream rules,
// whatever the read sizes, and:
//  - every error comes with an empty Event and is the end-of-stream value,
//    or a cut when the model passed a limit (only with -max_len above the
//    reader's limits);
//  - lastID changes only when an event is dispatched, and then equals its ID;
//  - Data never ends in the line feed that the last "data" line added, so
//    it ends in a line feed only when that last line's value was empty.

#include "sse/errors.hpp"
#include "sse/read_closer.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace
{

class PiecewiseBody final : public tg::BodyReader
{
  public:
    PiecewiseBody(std::string_view bytes, std::vector<std::size_t> sizes) :
        bytes_(bytes), sizes_(std::move(sizes))
    {
    }

    tg::Result<std::size_t> read(char* data, std::size_t size) override
    {
        if (pos_ == bytes_.size())
        {
            return {0, tg::endOfStream()};
        }
        std::size_t n = std::min(size, bytes_.size() - pos_);
        if (!sizes_.empty())
        {
            n = std::min(n, sizes_[next_++ % sizes_.size()]);
        }
        std::memcpy(data, bytes_.data() + pos_, n);
        pos_ += n;
        return {n, tg::Error()};
    }
    tg::Error close() override
    {
        return tg::Error();
    }

  private:
    std::string_view bytes_;
    std::vector<std::size_t> sizes_;
    std::size_t pos_ = 0;
    std::size_t next_ = 0;
};

struct ModelEvent
{
    tg::sse::Event event;
    bool lastValueEmpty = false; // the block's last "data" value was empty
};

bool parseRetry(std::string_view v, long long& ms)
{
    std::size_t i = (!v.empty() && (v[0] == '+' || v[0] == '-')) ? 1 : 0;
    if (i == v.size())
    {
        return false;
    }
    for (std::size_t j = i; j < v.size(); ++j)
    {
        if (v[j] < '0' || v[j] > '9')
        {
            return false;
        }
    }
    // Leading zeros do not count towards the range: any number of them is
    // valid. Past them, more than 30 digits is out of range anyway.
    const std::size_t first = std::min(v.find_first_not_of('0', i), v.size() - 1);
    if (v.size() - first > 30)
    {
        return false;
    }
    const std::string digits(v.substr(first));
    char* end = nullptr;
    errno = 0;
    long long x = std::strtoll(digits.c_str(), &end, 10);
    if (errno != 0)
    {
        return false;
    }
    x = v[0] == '-' ? -x : x;
    if (x < INT32_MIN || x > INT32_MAX)
    {
        return false;
    }
    ms = x;
    return true;
}

// The stream rules applied to the whole input, one line at a time, up to
// the first line or event past the reader's limits (cut is then set).
std::vector<ModelEvent> model(std::string_view in, bool& cut)
{
    cut = false;
    std::vector<ModelEvent> out;
    std::string lastID;
    tg::sse::Event w;
    w.ID = lastID;
    bool idSeen = false;
    bool lastEmpty = false;
    std::size_t pos = 0;
    while (pos < in.size())
    {
        const std::size_t lf = in.find('\n', pos);
        if (lf == std::string_view::npos)
        {
            // An unterminated last line never dispatches, but its length
            // counts, and so does a "data" value for the event's Data.
            const std::string_view rest = in.substr(pos);
            cut = rest.size() > tg::sse::kMaxLineBytes;
            if (rest.starts_with("data:"))
            {
                std::string_view value = rest.substr(5);
                if (!value.empty() && value[0] == ' ')
                {
                    value.remove_prefix(1);
                }
                cut = cut || w.Data.size() + value.size() > tg::sse::kMaxEventDataBytes + 1;
            }
            break;
        }
        if (lf - pos > tg::sse::kMaxLineBytes)
        {
            cut = true;
            break;
        }
        std::string_view line = in.substr(pos, lf - pos);
        pos = lf + 1;
        if (!line.empty() && line.back() == '\r')
        {
            line.remove_suffix(1);
        }
        if (line.empty())
        {
            if (!w.Data.empty())
            {
                if (idSeen)
                {
                    lastID = w.ID;
                }
                w.Data.pop_back();
                out.push_back({w, lastEmpty});
                w = tg::sse::Event{};
                w.ID = lastID;
                idSeen = false;
            }
            continue;
        }
        if (line[0] == ':')
        {
            continue;
        }
        const std::size_t colon = line.find(':');
        std::string_view name = line.substr(0, colon);
        std::string_view value;
        if (colon != std::string_view::npos)
        {
            value = line.substr(colon + 1);
            if (!value.empty() && value[0] == ' ')
            {
                value.remove_prefix(1);
            }
        }
        if (name == "data")
        {
            w.Data.append(value);
            w.Data.push_back('\n');
            lastEmpty = value.empty();
            if (w.Data.size() > tg::sse::kMaxEventDataBytes + 1)
            {
                cut = true;
                break;
            }
        }
        else if (name == "id")
        {
            w.ID = std::string(value);
            idSeen = true;
        }
        else if (name == "event")
        {
            w.Type = std::string(value);
        }
        else if (name == "retry")
        {
            long long ms = 0;
            if (parseRetry(value, ms))
            {
                w.Retry = tg::Duration(ms * 1000000);
            }
        }
    }
    return out;
}

void check(bool ok)
{
    if (!ok)
    {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider fdp(data, size);
    std::vector<std::size_t> sizes;
    const auto count = fdp.ConsumeIntegralInRange<std::size_t>(0, 8);
    for (std::size_t i = 0; i < count; ++i)
    {
        sizes.push_back(fdp.ConsumeIntegralInRange<std::size_t>(1, 256));
    }
    const std::string body = fdp.ConsumeRemainingBytesAsString();

    bool cut = false;
    const std::vector<ModelEvent> want = model(body, cut);
    auto reader = tg::sse::NewReadCloser(std::make_shared<PiecewiseBody>(body, sizes));
    std::size_t got = 0;
    for (;;)
    {
        const std::string before = reader->lastID();
        auto [event, err] = reader->Next();
        if (err)
        {
            check(cut ? tg::sse::isStreamCut(err) : err == tg::endOfStream());
            check(event.ID.empty() && event.Type.empty() && event.Data.empty() &&
                  event.Retry == tg::Duration::zero());
            check(reader->lastID() == before);
            break;
        }
        check(reader->lastID() == event.ID);
        check(got < want.size());
        const ModelEvent& m = want[got++];
        check(event.ID == m.event.ID);
        check(event.Type == m.event.Type);
        check(event.Data == m.event.Data);
        check(event.Retry == m.event.Retry);
        check(event.Data.empty() || event.Data.back() != '\n' || m.lastValueEmpty);
    }
    check(got == want.size());
    // Reading on after the end (or the cut) reports it again.
    const tg::Error again = reader->Next().err;
    check(cut ? tg::sse::isStreamCut(again) : again == tg::endOfStream());
    return 0;
}
