#include "common/log.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <future>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tg
{
namespace
{

using testing::LogCapture;

TEST(Log, QuotingTable)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"a=b", "\"a=b\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "back\\slash"},
        {"l1\nl2\t", "\"l1\\nl2\\t\""},
        {std::string("\x01\x7f", 2), "\"\\x01\\u007f\""},
        {"bad\xff", "\"bad\\xff\""},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const auto& [in, want] : cases)
    {
        const std::string got = logValueNeedsQuoting(in) ? quoteLogValue(in) : in;
        EXPECT_EQ(got, want) << in;
    }
}

TEST(Log, EntryFormatAndThreshold)
{
    LogCapture cap;
    setLogLevel(LogLevel::error);
    logInfo("hidden");
    logError("System is not Liquid Cooling capble, exiting!");
    const std::string out = cap.text();
    const std::regex re(
        R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=ERROR )"
        R"(msg="System is not Liquid Cooling capble, exiting!"\n$)");
    // The pattern must match the whole output, so the info line would fail the test if it got past
    // the error threshold.
    EXPECT_TRUE(std::regex_match(out, re)) << out;
}

TEST(Log, DatePrefixedAndPlainLines)
{
    LogCapture cap;
    stdLog("Got Status:  200");
    printLine("File found!! Exit ");
    const std::string out = cap.text();
    const std::regex re(
        R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Got Status:  200\nFile found!! Exit \n$)");
    EXPECT_TRUE(std::regex_match(out, re)) << out;
}

TEST(Log, LinesFromThreadsNeverInterleave)
{
    LogCapture cap;
    std::vector<std::thread> threads;
    const std::string line(3000, 'x');
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < 10; ++i)
                {
                    printLine(line);
                }
            });
    }
    for (auto& t : threads)
    {
        t.join();
    }
    const std::string out = cap.text();
    size_t count = 0;
    size_t pos = 0;
    while (pos < out.size())
    {
        const size_t nl = out.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        // Lines that ran into each other would leave a piece longer or shorter than 3000
        // characters between two newlines.
        EXPECT_EQ(out.substr(pos, nl - pos), line);
        pos = nl + 1;
        ++count;
    }
    EXPECT_EQ(count, 40U);
}

// A pipe in place of standard output whose reading end the test holds:
// nothing reads it until the test drains it.
class PipeSink
{
  public:
    enum class Sink
    {
        stdoutSink,
        stderrSink,
        bothSinks, // one pipe for both, as under a container engine
    };

    // A pipeSize of 0 keeps the system's default capacity. Otherwise the kernel must grant exactly
    // the size asked for, as the tests count on where a line is cut; F_SETPIPE_SZ rounds up to
    // whole pages, so use a multiple of the page size.
    explicit PipeSink(int pipeSize = 0, Sink sink = Sink::stdoutSink) : sink_(sink)
    {
        EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
        if (pipeSize > 0)
        {
            EXPECT_EQ(::fcntl(fds_[1], F_SETPIPE_SZ, pipeSize), pipeSize);
        }
        setLogFds(sink_ != Sink::stderrSink ? fds_[1] : -1,
                  sink_ != Sink::stdoutSink ? fds_[1] : -1);
    }
    ~PipeSink()
    {
        // The log is pointed back at the standard outputs before the pipe is closed; otherwise a
        // later line could go to a closed descriptor, or to another file that was given the same
        // number.
        setLogFds(sink_ != Sink::stderrSink ? STDOUT_FILENO : -1,
                  sink_ != Sink::stdoutSink ? STDERR_FILENO : -1);
        closeReader();
        ::close(fds_[1]);
    }
    PipeSink(const PipeSink&) = delete;
    PipeSink& operator=(const PipeSink&) = delete;
    PipeSink(PipeSink&&) = delete;
    PipeSink& operator=(PipeSink&&) = delete;

    // Fills the pipe to the brim, as a collector that stopped reading would
    // leave it (the writing end is made non-blocking only meanwhile).
    void fill() const
    {
        // The saved flags are put back at the end, so the log finds the blocking descriptor it
        // would have in service. A log call that simply wrote to it would hang, which is what
        // returnsPromptly looks for.
        const int flags = ::fcntl(fds_[1], F_GETFL);
        ::fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
        const std::string chunk(4096, 'f');
        // Once the pipe is full, write gives -1 instead of waiting and the loop ends.
        while (::write(fds_[1], chunk.data(), chunk.size()) > 0)
        {
        }
        ::fcntl(fds_[1], F_SETFL, flags);
    }
    // Everything in the pipe now.
    [[nodiscard]] std::string drain() const
    {
        std::string out;
        char buf[65536];
        pollfd p{fds_[0], POLLIN, 0};
        // With a timeout of 0, poll only asks whether bytes are there, so an empty pipe ends the
        // loop rather than blocking the read.
        while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0)
        {
            const ssize_t n = ::read(fds_[0], buf, sizeof buf);
            if (n <= 0)
            {
                break;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    void resize(int pipeSize) const
    {
        EXPECT_EQ(::fcntl(fds_[1], F_SETPIPE_SZ, pipeSize), pipeSize);
    }
    void closeReader()
    {
        if (fds_[0] >= 0)
        {
            ::close(fds_[0]);
            // Marks the end as closed, so that the destructor's call after a test's own does not
            // close the number a second time.
            fds_[0] = -1;
        }
    }

  private:
    Sink sink_;
    int fds_[2] = {-1, -1};
};

// Runs f on a thread of its own and tells whether it returned within the
// bound (a log call that waited for the reader never would).
template <class F> bool returnsPromptly(F f)
{
    // The future of std::async waits for f in its destructor, so whatever f captured by reference
    // outlives it even when the bound has passed.
    auto done = std::async(std::launch::async, f);
    return done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

TEST(Log, OutputThatDoesNotDrainDropsLinesAndReportsThemOnceItDrains)
{
    PipeSink sink;
    sink.fill();
    ASSERT_TRUE(returnsPromptly(
        []
        {
            for (int i = 0; i < 100; ++i)
            {
                printLine("Save config entries ");
            }
        }));
    const std::string filled = sink.drain();
    // The pipe holds nothing but the filling: none of the 100 lines got in, not even in part.
    EXPECT_EQ(filled.find_first_not_of('f'), std::string::npos);

    // The first line that finds room brings out the report ahead of itself. The second shows that
    // the count is reported once and then starts afresh.
    printLine("after the drain");
    printLine("and on");
    EXPECT_EQ(sink.drain(),
              "log output did not drain: 100 lines dropped\nafter the drain\nand on\n");
}

TEST(Log, LineCutShortIsFinishedBeforeAnyOther)
{
    // A pipe of one page: the first piece of a long line fits, the rest
    // would wait.
    PipeSink sink(4096, PipeSink::Sink::bothSinks);
    // With its newline the line has 10001 bytes. The first call gets 4096 of them into the pipe
    // and returns; the rest is kept for later calls to finish.
    const std::string longLine(10000, 'x');
    ASSERT_TRUE(returnsPromptly([&] { printLine(longLine); }));
    EXPECT_EQ(sink.drain(), std::string(4096, 'x'));
    // Nothing else starts while the line is unfinished, on either output.
    ASSERT_TRUE(returnsPromptly(
        []
        {
            printLine("waits its turn");
            logError("so does this");
        }));
    // The two calls above moved the long line on by another page, 8192 bytes so far, and their own
    // lines were dropped.
    EXPECT_EQ(sink.drain(), std::string(4096, 'x'));
    // Makes room for the rest of the long line, the report and the new line in one go.
    sink.resize(65536);
    printLine("next");
    const std::string got = sink.drain();
    // 10000 - 8192 leaves 1808 characters and the newline, which must come before the report and
    // "next".
    const std::string rest = std::string(10000 - 8192, 'x') + "\n";
    ASSERT_TRUE(got.starts_with(rest)) << got;
    // Both outputs are one pipe here: the report takes the levelled form.
    const std::regex re(
        R"(^time=\S+ level=WARN msg="log output did not drain: 2 lines dropped"\nnext\n$)");
    EXPECT_TRUE(std::regex_match(got.substr(rest.size()), re)) << got;
}

TEST(Log, LineCutShortByAFullFileIsFinishedOnceTheFileTakesMore)
{
    // A file that takes 100 bytes more, as a disk about to fill up: a long
    // line goes out in part and the write then fails; so does the next.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    char path[] = "/tmp/tg-log-test-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    setLogFds(fd, -1);
    const rlimit small{100, saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    printLine(std::string(300, 'x'));
    printLine("waits its turn");
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    printLine("next");
    setLogFds(STDOUT_FILENO, -1);
    std::signal(SIGXFSZ, previous);

    std::string got(1000, '\0');
    const ssize_t n = ::pread(fd, got.data(), got.size(), 0);
    ::close(fd);
    ::unlink(path);
    ASSERT_GE(n, 0);
    got.resize(static_cast<std::size_t>(n));
    // The first line finished, then the report of the line that could not
    // go out, then the next: no line fused onto another.
    EXPECT_EQ(got, std::string(300, 'x') + "\nlog output did not drain: 1 lines dropped\nnext\n");
}

// What one line read back from the shared pipe holds: the text a test wrote
// (through printLine, stdLog or logError), or a drop report's count.
struct ReadBack
{
    std::string payload;
    std::uint64_t dropped = 0;
    bool report = false;
};

// Takes off what each sink puts around the text, so that a line can be looked up as it was
// written. Escapes inside quotes are not undone, so this suits only texts that need none, such as
// the letters, digits and dots used below.
ReadBack parseReadBack(const std::string& line)
{
    static const std::string reportText = "log output did not drain: ";
    static const std::string reportEnd = " lines dropped";
    ReadBack r;
    std::string text = line;
    if (text.starts_with("time="))
    {
        const auto msg = text.find(" msg=");
        text = msg == std::string::npos ? std::string() : text.substr(msg + 5);
        if (text.starts_with("\"") && text.ends_with("\""))
        {
            text = text.substr(1, text.size() - 2);
        }
    }
    else if (text.size() > 20 && text[4] == '/' && text[7] == '/' && text[10] == ' ' &&
             text[13] == ':' && text[16] == ':' && text[19] == ' ')
    {
        // The date and time of a stdLog line, "YYYY/MM/DD hh:mm:ss ", take 20 characters.
        text = text.substr(20);
    }
    if (text.starts_with(reportText) && text.ends_with(reportEnd))
    {
        r.report = true;
        // The count is what stands between the two fixed parts. For "log output did not drain: 2
        // lines dropped" that is 41 - 26 - 14 = 1 character, the 2.
        r.dropped = std::stoull(
            text.substr(reportText.size(), text.size() - reportText.size() - reportEnd.size()));
        return r;
    }
    r.payload = text;
    return r;
}

TEST(Log, OnePipeForBothOutputsKeepsEveryLineWhole)
{
    // Standard output and standard error on one pipe that a slow reader
    // drains; four threads write lines of 100 B to 64 KiB through all three
    // sinks.
    int fds[2] = {-1, -1};
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    setLogFds(fds[1], fds[1]);
    std::mutex gotMutex;
    std::string got;
    std::atomic<bool> slow{true};
    std::thread reader(
        [&]
        {
            std::vector<char> buf(65536);
            for (;;)
            {
                // While slow is set, the reader takes at most 16 KiB and then sleeps a
                // millisecond, so the writers outrun it and the pipe fills.
                const ssize_t n = ::read(fds[0], buf.data(), slow ? 16384 : buf.size());
                // The read gives 0 once the writing end is closed and the pipe is empty; this is
                // how the thread ends.
                if (n <= 0)
                {
                    return;
                }
                {
                    std::lock_guard<std::mutex> lock(gotMutex);
                    got.append(buf.data(), static_cast<std::size_t>(n));
                }
                if (slow)
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });

    constexpr int kThreads = 4;
    constexpr int kLinesEach = 60;
    std::mutex writtenMutex;
    std::set<std::string> written;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
    {
        writers.emplace_back(
            [&, t]
            {
                // A fixed seed per thread gives the same line lengths on each run; only the timing
                // differs.
                std::mt19937 rng(static_cast<unsigned>(t + 1));
                std::uniform_int_distribution<std::size_t> size(100, 65536);
                for (int i = 0; i < kLinesEach; ++i)
                {
                    std::string line = "L" + std::to_string(t) + "." + std::to_string(i) + ".";
                    line.resize(size(rng), static_cast<char>('a' + (t * 7 + i) % 26));
                    {
                        std::lock_guard<std::mutex> lock(writtenMutex);
                        written.insert(line);
                    }
                    switch (i % 3)
                    {
                        case 0:
                            printLine(line);
                            break;
                        case 1:
                            stdLog(line);
                            break;
                        default:
                            logError(line);
                            break;
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
    }
    for (auto& w : writers)
    {
        w.join();
    }

    // The reader catches up; lines follow until one of them is read back,
    // which brings out the unfinished rest and the last report first.
    slow = false;
    bool seen = false;
    for (int k = 0; k < 5000 && !seen; ++k)
    {
        const std::string last = "final." + std::to_string(k);
        // These lines count as written too, since they can be dropped and would then appear in a
        // report.
        written.insert(last);
        printLine(last);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard<std::mutex> lock(gotMutex);
        // The newline on each side asks for a whole line, so final.1 is not found inside final.10.
        seen = got.find("\n" + last + "\n") != std::string::npos;
    }
    // The order matters: the log leaves the pipe first, then closing the last writing end lets the
    // reader finish, and only then is the reading end closed. The assertions wait until after the
    // join, because a failed ASSERT returns at once and destroying a thread that is still joinable
    // ends the process.
    setLogFds(STDOUT_FILENO, STDERR_FILENO);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    ASSERT_TRUE(seen);

    ASSERT_TRUE(got.ends_with("\n"));
    std::set<std::string> read;
    std::uint64_t dropped = 0;
    std::uint64_t reports = 0;
    std::size_t pos = 0;
    while (pos < got.size())
    {
        const std::size_t nl = got.find('\n', pos);
        const ReadBack r = parseReadBack(got.substr(pos, nl - pos));
        pos = nl + 1;
        if (r.report)
        {
            dropped += r.dropped;
            ++reports;
            continue;
        }
        // A piece of a line, or two lines run together, is not in the set of written texts.
        ASSERT_EQ(written.count(r.payload), 1U)
            << "not a line that was written, or not whole: " << r.payload.substr(0, 80) << "... ("
            << r.payload.size() << " bytes)";
        ASSERT_TRUE(read.insert(r.payload).second) << r.payload.substr(0, 80);
    }
    // Each line either came back whole, once, or is counted in a report, so no loss goes untold.
    EXPECT_EQ(read.size() + dropped, written.size());
    // The reader was slow enough to make the service drop lines.
    EXPECT_GT(reports, 0U);
}

TEST(Log, ReportOnStandardErrorIsAWarnEntry)
{
    PipeSink sink(0, PipeSink::Sink::stderrSink);
    sink.fill();
    stdLog("Got Status:  200");
    logError("dropped too");
    EXPECT_EQ(sink.drain().find_first_not_of('f'), std::string::npos);
    logError("after");
    // The count of 2 covers the stdLog line as well, so both writers share this output and its
    // count. On standard output alone the same report is a plain line.
    const std::regex re(R"(^time=\S+ level=WARN msg="log output did not drain: 2 lines dropped"\n)"
                        R"(time=\S+ level=ERROR msg=after\n$)");
    const std::string got = sink.drain();
    EXPECT_TRUE(std::regex_match(got, re)) << got;
}

TEST(Log, ReaderThatHasGoneCostsTheLineOnly)
{
    // As in the service, which ignores SIGPIPE.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    {
        // The inner scope destroys the sink before the signal's old handling returns, so SIGPIPE
        // is ignored for as long as the log points at the broken pipe. By default a write to a
        // pipe without a reader kills the process.
        PipeSink sink;
        sink.closeReader();
        EXPECT_TRUE(returnsPromptly(
            []
            {
                printLine("nobody reads this");
                logError("nor this");
            }));
    }
    std::signal(SIGPIPE, previous);
}

TEST(Log, ParseLevel)
{
    LogLevel l{};
    // Names are taken in upper and in lower case; an unknown one is told by the return value.
    EXPECT_TRUE(parseLogLevel("DEBUG", l));
    EXPECT_EQ(l, LogLevel::debug);
    EXPECT_TRUE(parseLogLevel("warn", l));
    EXPECT_EQ(l, LogLevel::warn);
    EXPECT_FALSE(parseLogLevel("verbose", l));
}

} // namespace
} // namespace tg
