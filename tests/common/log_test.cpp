#include "common/log.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <regex>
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
        EXPECT_EQ(out.substr(pos, nl - pos), line);
        pos = nl + 1;
        ++count;
    }
    EXPECT_EQ(count, 40U);
}

TEST(Log, ParseLevel)
{
    LogLevel l{};
    EXPECT_TRUE(parseLogLevel("DEBUG", l));
    EXPECT_EQ(l, LogLevel::debug);
    EXPECT_TRUE(parseLogLevel("warn", l));
    EXPECT_EQ(l, LogLevel::warn);
    EXPECT_FALSE(parseLogLevel("verbose", l));
}

} // namespace
} // namespace tg
