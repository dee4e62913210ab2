// Large streamed bodies written piece by piece at the reader's pace.
#include "bulk_body.hpp"

#include <algorithm>
#include <charconv>

namespace tg::bmcsim
{
namespace
{

// How often a writer looks whether its stream took a piece.
constexpr Duration kBulkPoll = std::chrono::milliseconds(2);

} // namespace

BulkWriter::~BulkWriter()
{
    // Destroying a joinable std::thread ends the program, so each writer is joined before jobs_
    // goes.
    stop();
}

void BulkWriter::start(std::shared_ptr<fakebmc::Stream> stream, BulkBody body, BulkDone done)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_.given())
    {
        // Runs with mutex_ held, so done must not call start() or stop() on this writer.
        done(0, false);
        return;
    }
    // Threads that are done get joined on the next start, so old ones do not pile up. finished is
    // set as a thread's last step, so this join hardly waits.
    jobs_.remove_if(
        [](Job& j)
        {
            if (!j.finished->load())
            {
                return false;
            }
            j.thread.join();
            return true;
        });
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread t(
        [this, stream = std::move(stream), body = std::move(body), done = std::move(done), finished]
        {
            write(*stream, body, done);
            finished->store(true);
        });
    jobs_.push_back({std::move(t), std::move(finished)});
}

void BulkWriter::stop()
{
    // Given before the lock: a start() that gets mutex_ later sees it and adds no thread, and one
    // that got it earlier has its job in jobs_ to be joined below.
    stop_.give();
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& j : jobs_)
    {
        j.thread.join();
    }
    jobs_.clear();
}

bool BulkWriter::put(fakebmc::Stream& stream, std::string piece)
{
    stream.write(std::move(piece));
    std::uint64_t sent = stream.sent();
    auto progress = std::chrono::steady_clock::now();
    // A fifth waiting piece holds the writer here until one has gone.
    while (stream.pending() > kBulkQueuedPieces)
    {
        if (stop_.waitFor(kBulkPoll))
        {
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        // Each change of sent() restarts the stall clock, so a slow reader may take any total time
        // as long as pieces keep going out.
        if (const std::uint64_t s = stream.sent(); s != sent)
        {
            sent = s;
            progress = now;
        }
        else if (now - progress > kBulkStall)
        {
            return false;
        }
    }
    return true;
}

void BulkWriter::write(fakebmc::Stream& stream, const BulkBody& body, const BulkDone& done)
{
    std::uint64_t handed = 0;
    auto give = [&](std::string piece)
    {
        const std::size_t n = piece.size();
        if (!put(stream, std::move(piece)))
        {
            return false;
        }
        handed += n;
        return true;
    };
    bool ok = give(body.head);
    // With fillerBytes 150000 the pieces are 65536, 65536 and 18928 bytes; 0 skips the loop.
    for (std::uint64_t left = body.fillerBytes; ok && left > 0;)
    {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBulkPiece));
        ok = give(std::string(n, body.filler));
        left -= n;
    }
    ok = ok && give(body.tail);
    // A body cut short is not given the clean end, which would make it look whole to the reader.
    if (ok && body.end)
    {
        stream.end();
    }
    done(handed, ok);
}

Result<std::uint64_t> parseSize(std::string_view text)
{
    std::uint64_t scale = 1;
    std::string_view number = text;
    for (const auto& [suffix, factor] : {std::pair<std::string_view, std::uint64_t>{"KiB", 1024},
                                         {"MiB", 1024 * 1024},
                                         {"GiB", 1024 * 1024 * 1024}})
    {
        if (text.ends_with(suffix))
        {
            scale = factor;
            number.remove_suffix(suffix.size());
            break;
        }
    }
    std::uint64_t n = 0;
    const char* end = number.data() + number.size();
    auto [p, ec] = std::from_chars(number.data(), end, n);
    // "64KiB" gives 64 * 1024 = 65536. p != end refuses "1.5MiB", and the division catches
    // overflow before the multiply: with GiB the largest count is 17179869183.
    if (number.empty() || ec != std::errc() || p != end || n > UINT64_MAX / scale)
    {
        return {0, makeError("not a size: '" + std::string(text) + "'")};
    }
    return {n * scale, Error()};
}

} // namespace tg::bmcsim
