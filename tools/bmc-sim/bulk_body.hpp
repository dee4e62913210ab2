#pragma once
// Bodies too large to hold: a head, a run of one filler byte and a tail,
// written to a streamed reply in pieces on a thread of their own, so that a
// 300 MiB sensor reply or event line costs the simulator a few pieces of
// memory, not the whole body.
//
// Promises:
//  - At most kBulkQueuedPieces pieces of kBulkPiece bytes wait on a stream
//    at any time: the writer follows the reader's pace (real time).
//  - A stream that takes no piece for kBulkStall (the reader stopped or went
//    away), or stop(), ends the writing early; done is told how many bytes
//    were handed to the stream and whether the whole body went out. With
//    end set, a body written in full is followed by the stream's clean end.
//  - stop() and the destructor end every writer and join its thread; start()
//    after stop() tells done at once that nothing was written.

#include "common/clock.hpp"
#include "common/error.hpp"
#include "fakebmc/stream.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tg::bmcsim
{

inline constexpr std::size_t kBulkPiece = 64 * 1024;
inline constexpr std::size_t kBulkQueuedPieces = 4;
inline constexpr Duration kBulkStall = std::chrono::seconds(5);

struct BulkBody
{
    std::string head;
    char filler = ' ';
    std::uint64_t fillerBytes = 0;
    std::string tail;
    bool end = true; // the stream's clean end after the tail
};

// bytes handed to the stream, and whether the whole body was.
using BulkDone = std::function<void(std::uint64_t bytes, bool complete)>;

class BulkWriter
{
  public:
    BulkWriter() = default;
    ~BulkWriter();
    BulkWriter(const BulkWriter&) = delete;
    BulkWriter& operator=(const BulkWriter&) = delete;
    BulkWriter(BulkWriter&&) = delete;
    BulkWriter& operator=(BulkWriter&&) = delete;

    void start(std::shared_ptr<fakebmc::Stream> stream, BulkBody body, BulkDone done);
    void stop();

  private:
    struct Job
    {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    void write(fakebmc::Stream& stream, const BulkBody& body, const BulkDone& done);
    // Hands one piece over, then waits while too many are queued; false when
    // the writing has to end.
    bool put(fakebmc::Stream& stream, std::string piece);

    Signal stop_;
    std::mutex mutex_; // guards jobs_
    std::list<Job> jobs_;
};

// "300MiB", "64KiB", "2GiB" or a bare count of bytes.
Result<std::uint64_t> parseSize(std::string_view text);

} // namespace tg::bmcsim
