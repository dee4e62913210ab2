// Throughput of the event stream reader over an in-memory body that hands
// out its bytes in 16 KiB pieces, beside the floor measured on the same
// input: refill a 4096-byte buffer, find each line end with memchr and
// append the line to a string.
//
// Inputs: (a) 100,000 Redfish events as a controller sends them (JSON
// pretty-printed over ~20 "data:" lines, an "id:" line each, a
// ": keep-alive" comment every 50 events), with LF and with CR LF line ends;
// (b) events of one 64 KiB data line each.

#include "sse/read_closer.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace
{

constexpr std::size_t kPiece = 16 * 1024;

class MemoryBody final : public tg::BodyReader
{
  public:
    explicit MemoryBody(const std::string& bytes) : bytes_(bytes) {}

    tg::Result<std::size_t> read(char* data, std::size_t size) override
    {
        if (pos_ == bytes_.size())
        {
            return {0, tg::endOfStream()};
        }
        const std::size_t pieceEnd = std::min(bytes_.size(), (pos_ / kPiece + 1) * kPiece);
        const std::size_t n = std::min(size, pieceEnd - pos_);
        std::memcpy(data, bytes_.data() + pos_, n);
        pos_ += n;
        return {n, tg::Error()};
    }
    tg::Error close() override
    {
        return tg::Error();
    }

  private:
    const std::string& bytes_;
    std::size_t pos_ = 0;
};

const char* const kEventJson[] = {
    "{",
    "  \"@odata.type\": \"#Event.v1_7_0.Event\",",
    "  \"Id\": \"%ID%\",",
    "  \"Events\": [",
    "    {",
    "      \"EventType\": \"Alert\",",
    "      \"EventId\": \"%ID%\",",
    "      \"Severity\": \"Warning\",",
    "      \"Message\": \"CPU1 Temp above upper warning.\",",
    "      \"MessageId\": \"SensorEvent.1.0.ReadingAboveUpperWarning\",",
    "      \"MessageArgs\": [\"CPU1 Temp\", \"85\"],",
    "      \"EventTimestamp\": \"2026-12-15T03:13:22+00:00\",",
    "      \"OriginOfCondition\": {",
    "        \"@odata.id\": \"/redfish/v1/Chassis/1/Sensors/CPU1Temp\"",
    "      }",
    "    }",
    "  ],",
    "}",
};

std::string redfishStream(const char* eol)
{
    std::string out;
    for (int i = 0; i < 100000; ++i)
    {
        const std::string id = std::to_string(100000 + i);
        if (i % 50 == 0)
        {
            out += ": keep-alive";
            out += eol;
        }
        out += "id: " + id + eol;
        for (const char* line : kEventJson)
        {
            std::string l = line;
            if (auto p = l.find("%ID%"); p != std::string::npos)
            {
                l.replace(p, 4, id);
            }
            out += "data: " + l + eol;
        }
        out += eol;
    }
    return out;
}

std::string longLineStream()
{
    std::string out;
    const std::string line(64 * 1024, 'x');
    for (int i = 0; i < 1000; ++i)
    {
        out += "data: " + line + "\n\n";
    }
    return out;
}

const std::string& redfishLF()
{
    static const std::string s = redfishStream("\n");
    return s;
}

const std::string& redfishCRLF()
{
    static const std::string s = redfishStream("\r\n");
    return s;
}

const std::string& longLines()
{
    static const std::string s = longLineStream();
    return s;
}

void setCounters(benchmark::State& state, std::size_t bytes, std::size_t events)
{
    // The inputs are a few hundred KiB: their sizes fit the library's signed counts.
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
    state.counters["events/s"] =
        benchmark::Counter(static_cast<double>(events) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.counters["bytes/event"] = static_cast<double>(bytes) / static_cast<double>(events);
}

void readerBench(benchmark::State& state, const std::string& (*input)())
{
    const std::string& bytes = input();
    std::size_t events = 0;
    for (auto _ : state)
    {
        events = 0;
        auto reader = tg::sse::NewReadCloser(std::make_shared<MemoryBody>(bytes));
        for (;;)
        {
            auto r = reader->Next();
            if (r.err)
            {
                break;
            }
            benchmark::DoNotOptimize(r.value.Data.data());
            ++events;
        }
    }
    setCounters(state, bytes.size(), events);
}

// The floor: buffer refills, memchr for each line end, the line appended to a
// string that a blank line empties.
void floorBench(benchmark::State& state, const std::string& (*input)())
{
    const std::string& bytes = input();
    std::size_t events = 0;
    for (auto _ : state)
    {
        events = 0;
        MemoryBody body(bytes);
        char buf[tg::sse::kReadBufferSize];
        std::string acc;
        bool lineEmpty = true;
        for (;;)
        {
            auto [n, err] = body.read(buf, sizeof buf);
            if (err)
            {
                break;
            }
            const char* p = buf;
            const char* end = buf + n;
            while (p < end)
            {
                const auto* lf = static_cast<const char*>(
                    std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
                if (lf == nullptr)
                {
                    acc.append(p, end);
                    lineEmpty = false;
                    break;
                }
                const bool blank = lf == p || (lf == p + 1 && *p == '\r');
                if (blank && lineEmpty)
                {
                    benchmark::DoNotOptimize(acc.data());
                    acc.clear();
                    ++events;
                }
                else
                {
                    acc.append(p, lf + 1);
                }
                lineEmpty = true;
                p = lf + 1;
            }
        }
    }
    setCounters(state, bytes.size(), events);
}

BENCHMARK_CAPTURE(readerBench, redfish_lf, redfishLF)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(floorBench, redfish_lf, redfishLF)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(readerBench, redfish_crlf, redfishCRLF)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(floorBench, redfish_crlf, redfishCRLF)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(readerBench, data_64k_lines, longLines)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(floorBench, data_64k_lines, longLines)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
