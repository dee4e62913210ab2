/*
 * Feeds event-stream text from in-memory bodies to the reader made by NewReadCloser and checks the
 * events, errors and last id that come out. The table tests go through readAllEvents, which calls
 * Next until it reports an error and collects the results in an Outcome to compare with the Want
 * entries. Since a network may split the text anywhere, the same input is replayed in pieces of
 * several sizes and must give the same result each time. The other tests drive the reader directly
 * to check size limits, the memory it keeps, errors that repeat and the rules for Close.
 */
#include "sse/errors.hpp"
#include "sse/read_closer.hpp"
#include "sse/test_bodies.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tg::sse
{
namespace
{

using namespace std::chrono_literals;
using testing::ScriptedBody;

// A function-local static, so the table can store its address and the object exists before the
// table that points to it is built.
const Error& cutOff()
{
    static const Error err = makeError("connection reset by peer");
    return err;
}

// The expected fields of one event. Entries that leave Retry out expect a zero duration.
struct Want
{
    std::string ID;
    std::string Type;
    std::string Data;
    Duration Retry{};
};

// The table fills this by position, so a reordered or inserted field would silently shift values
// between the strings. Entries that leave out last expect a normal end of stream.
struct StreamCase
{
    const char* name;
    std::string input;
    std::vector<Want> events;
    std::string lastID;          // the reader's lastID at the end
    const Error* last = nullptr; // what the body reports at its end; nullptr: end of stream
};

// The length is passed explicitly because building a string from a plain literal stops at the
// first NUL. For example, "data: a\0b\n\n" is 11 bytes long, of which only 7 would survive.
std::string bytes(const char* s, std::size_t n)
{
    return std::string(s, n);
}

// Edge cases of the line and field rules; each runs whole and in small pieces.
const std::vector<StreamCase>& cases()
{
    // Only a blank line after at least one data line yields an event, and only a line feed ends a
    // line. In "data: a\n\r\rdata: b\n\n" the second line is "\r\rdata: b", whose field name is
    // unknown, so just "a" comes out. A byte-order mark likewise turns "data" into an unknown
    // name, and the first block is lost. Retry takes a signed 32-bit count of milliseconds; the
    // factor 1000000 in the extreme cases turns it into the nanoseconds of Duration. An id in a
    // block that is never finished leaves lastID at its earlier value.
    static const std::vector<StreamCase> all = {
        {"two data lines", "data: a\ndata: b\n\n", {{"", "", "a\nb"}}, ""},
        {"bare field name data", "data\n\n", {{"", "", ""}}, ""},
        {"data with empty value", "data:\n\n", {{"", "", ""}}, ""},
        {"only one space removed", "data:  two\n\n", {{"", "", " two"}}, ""},
        {"no space after colon", "data:x\n\n", {{"", "", "x"}}, ""},
        {"later colons stay", "data: a:b: c\n\n", {{"", "", "a:b: c"}}, ""},
        {"comment ignored", ": keep-alive\ndata: x\n: more\n\n", {{"", "", "x"}}, ""},
        {"leading space makes an unknown name", " data: x\ndata: y\n\n", {{"", "", "y"}}, ""},
        {"field names are case-sensitive", "Data: x\nID: 1\n\ndata: y\n\n", {{"", "", "y"}}, ""},
        {"unknown field ignored", "foo: bar\ndata: x\n\n", {{"", "", "x"}}, ""},
        {"id kept across a blank line without data", "id: 7\n\ndata: x\n\n", {{"7", "", "x"}}, "7"},
        {"event kept across a blank line without data, cleared by the next call",
         "event: update\n\ndata: x\n\ndata: y\n\n",
         {{"", "update", "x"}, {"", "", "y"}},
         ""},
        {"event without value", "event\ndata: x\n\n", {{"", "", "x"}}, ""},
        {"last id carried to later events",
         "id: 7\ndata: x\n\ndata: y\n\n",
         {{"7", "", "x"}, {"7", "", "y"}},
         "7"},
        {"empty id clears the last id",
         "id: 7\ndata: x\n\nid\ndata: y\n\ndata: z\n\n",
         {{"7", "", "x"}, {"", "", "y"}, {"", "", "z"}},
         ""},
        {"id with colon-space empty value",
         "id: 3\ndata: a\n\nid: \ndata: b\n\n",
         {{"3", "", "a"}, {"", "", "b"}},
         ""},
        {"last id field of a block wins", "id: 1\nid: 2\ndata: x\n\n", {{"2", "", "x"}}, "2"},
        {"retry in milliseconds", "retry: 3000\ndata: x\n\n", {{"", "", "x", 3s}}, ""},
        {"negative retry", "retry: -5\ndata: x\n\n", {{"", "", "x", -5ms}}, ""},
        {"plus sign", "retry: +7\ndata: x\n\n", {{"", "", "x", 7ms}}, ""},
        {"leading zeros", "retry: 0012\ndata: x\n\n", {{"", "", "x", 12ms}}, ""},
        {"retry with a letter ignored", "retry: 30a\ndata: x\n\n", {{"", "", "x"}}, ""},
        {"retry with trailing space ignored", "retry: 30 \ndata: x\n\n", {{"", "", "x"}}, ""},
        {"retry sign alone ignored", "retry: -\ndata: x\n\n", {{"", "", "x"}}, ""},
        {"retry empty ignored", "retry:\ndata: x\n\n", {{"", "", "x"}}, ""},
        {"retry int32 max",
         "retry: 2147483647\ndata: x\n\n",
         {{"", "", "x", Duration(2147483647LL * 1000000)}},
         ""},
        {"retry int32 min",
         "retry: -2147483648\ndata: x\n\n",
         {{"", "", "x", Duration(-2147483648LL * 1000000)}},
         ""},
        {"retry beyond int32 ignored", "retry: 2147483648\ndata: x\n\n", {{"", "", "x"}}, ""},
        {"retry below int32 ignored", "retry: -2147483649\ndata: x\n\n", {{"", "", "x"}}, ""},
        {"retry far beyond int32 ignored",
         "retry: 99999999999999999999999\ndata: x\n\n",
         {{"", "", "x"}},
         ""},
        {"invalid retry keeps the earlier one",
         "retry: 1\nretry: x\ndata: x\n\n",
         {{"", "", "x", 1ms}},
         ""},
        {"retry kept across a blank line without data",
         "retry: 5\n\ndata: x\n\n",
         {{"", "", "x", 5ms}},
         ""},
        {"CR LF ends lines", "data: a\r\ndata: b\r\n\r\n", {{"", "", "a\nb"}}, ""},
        {"CR LF with id and event", "id: 9\r\nevent: t\r\ndata: a\r\n\r\n", {{"9", "t", "a"}}, "9"},
        {"lone CR is data", "data: a\rb\n\n", {{"", "", "a\rb"}}, ""},
        {"only the CR before LF is dropped", "data: a\r\r\n\n", {{"", "", "a\r"}}, ""},
        {"lone CR does not end a block", "data: a\n\r\rdata: b\n\n", {{"", "", "a"}}, ""},
        {"CR alone after the colon", "data:\r\n\r\n", {{"", "", ""}}, ""},
        {"space and CR after the colon", "data: \r\n\n", {{"", "", ""}}, ""},
        {"byte-order mark is not skipped",
         "\xEF\xBB\xBF"
         "data: x\n\ndata: y\n\n",
         {{"", "", "y"}},
         ""},
        {"NUL bytes kept", bytes("data: a\0b\n\n", 11), {{"", "", bytes("a\0b", 3)}}, ""},
        {"blank lines alone dispatch nothing", "\n\n\r\n\n", {}, ""},
        {"data line with LF but no blank line", "data: x\n", {}, ""},
        {"data line without LF at the end", "data: x", {}, ""},
        {"event then unterminated block", "data: x\n\ndata: y", {{"", "", "x"}}, ""},
        {"undispatched id does not change the last id",
         "id: 1\ndata: a\n\nid: 2\ndata: b\n",
         {{"1", "", "a"}},
         "1"},
        {"read error drops the partial block",
         "id: 4\ndata: a\n\nid: 5\ndata: b\n",
         {{"4", "", "a"}},
         "4",
         &cutOff()},
        {"read error in the middle of a line",
         "data: a\n\ndata: partial",
         {{"", "", "a"}},
         "",
         &cutOff()},
    };
    return all;
}

// Everything one run over a body produced. closes counts the calls that reached the body, so a
// test can tell whether reading alone closed it.
struct Outcome
{
    std::vector<Event> events;
    Error err;
    std::string lastID;
    int closes = 0;
};

// chunk sets how many bytes the body hands out per read, and last is the error it reports once the
// input is used up. The body stays shared with the reader so that its close count can be read
// afterwards.
Outcome readAllEvents(const std::string& input, std::size_t chunk, const Error& last)
{
    auto body = std::make_shared<ScriptedBody>(input, chunk, last);
    auto reader = NewReadCloser(body);
    Outcome out;
    // The bound ends the loop even if the reader never reports an error. In that case out.err
    // stays unset and the caller's comparison with the expected error fails, instead of the test
    // hanging.
    for (int guard = 0; guard < 1000; ++guard)
    {
        auto [event, err] = reader->Next();
        if (err)
        {
            // An error must come with an empty event, so that fields of a half-read block never
            // reach the caller.
            EXPECT_TRUE(event.ID.empty() && event.Type.empty() && event.Data.empty() &&
                        event.Retry == Duration::zero());
            out.err = err;
            break;
        }
        out.events.push_back(std::move(event));
    }
    // Taken after the final error, so it also shows that an unfinished block did not change the
    // last id.
    out.lastID = reader->lastID();
    out.closes = body->closes();
    return out;
}

TEST(ReadCloser, EdgeCasesWholeAndInPieces)
{
    for (const auto& c : cases())
    {
        // Chosen once per case and used twice: as the error the body ends with and as the error
        // the reader must pass on unchanged.
        const Error& last = c.last != nullptr ? *c.last : endOfStream();
        // 0: as much as fits in the reader's buffer; 1: a byte at a time.
        for (const std::size_t chunk : {0U, 1U, 2U, 3U, 5U})
        {
            SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
            const Outcome out = readAllEvents(c.input, chunk, last);
            // Fatal, because the loop below indexes both lists with the same counter.
            ASSERT_EQ(out.events.size(), c.events.size());
            for (std::size_t i = 0; i < c.events.size(); ++i)
            {
                EXPECT_EQ(out.events[i].ID, c.events[i].ID) << i;
                EXPECT_EQ(out.events[i].Type, c.events[i].Type) << i;
                EXPECT_EQ(out.events[i].Data, c.events[i].Data) << i;
                EXPECT_EQ(out.events[i].Retry, c.events[i].Retry) << i;
            }
            EXPECT_TRUE(out.err == last) << out.err.text();
            EXPECT_EQ(out.lastID, c.lastID);
            EXPECT_EQ(out.closes, 0); // Next never closes the body
        }
    }
}

// Every line kind, several times longer than the buffer, whole and a byte at
// a time; the value's leading space and a CR LF may fall on a piece boundary.
TEST(ReadCloser, LinesLongerThanTheBuffer)
{
    // The extra 123 bytes keep the end of the value from falling on a multiple of the buffer size.
    const std::string big(5 * kReadBufferSize + 123, 'x');
    const std::string bigID(3 * kReadBufferSize, '7');
    // The retry value is thousands of zeros followed by 42, which must still parse as 42 across
    // many pieces. The first long data line ends in CR LF and loses its CR; the second has no
    // space after the colon and ends in two CRs, of which one stays. That gives the expected Data
    // of big, a line feed, big and a CR.
    const std::string input = ": " + big + "\n" + "id: " + bigID + "\r\n" + "event: " + big + "\n" +
                              "retry: " + std::string(2 * kReadBufferSize, '0') + "42\n" +
                              "unknown: " + big + "\n" + "data: " + big + "\r\n" + "data:" + big +
                              "\r\r\n" + "\n" + "data: tail\n\n";
    // Pieces of 4095 and 4097 bytes shift by one byte per read against multiples of 4096, so the
    // boundaries fall at changing places within the lines.
    for (const std::size_t chunk : {0U, 1U, 4095U, 4097U})
    {
        SCOPED_TRACE(chunk);
        const Outcome out = readAllEvents(input, chunk, endOfStream());
        ASSERT_EQ(out.events.size(), 2U);
        EXPECT_EQ(out.events[0].ID, bigID);
        EXPECT_EQ(out.events[0].Type, big);
        EXPECT_EQ(out.events[0].Retry, 42ms);
        EXPECT_EQ(out.events[0].Data, big + "\n" + big + "\r");
        // The second block has neither an id nor an event line: the ID carries over from the first
        // event, while the Type starts empty again.
        EXPECT_EQ(out.events[1].ID, bigID);
        EXPECT_EQ(out.events[1].Type, "");
        EXPECT_EQ(out.events[1].Data, "tail");
        EXPECT_TRUE(out.err == endOfStream());
    }
}

// The same body split in two at every offset gives the same events.
TEST(ReadCloser, SplitAtEveryOffset)
{
    // The first block gives ID "1", Type "a", a Retry of 250 ms and the Data " x:y\n": one of the
    // two spaces is removed, and the bare data line adds an empty second line. The comment block
    // gives nothing. The last block gives "z\r", as only the CR next to the line feed is dropped.
    const std::string input =
        "id: 1\r\nevent: a\ndata:  x:y\r\ndata\nretry: 250\n\n: c\r\n\r\ndata: z\r\r\n\n";
    // The unsplit run is the reference. Checking that it holds two events keeps the loop over
    // whole.events from passing on an empty list.
    const Outcome whole = readAllEvents(input, 0, endOfStream());
    ASSERT_EQ(whole.events.size(), 2U);
    // Runs from 1 to size - 1, so neither half is ever empty.
    for (std::size_t cut = 1; cut < input.size(); ++cut)
    {
        SCOPED_TRACE(cut);
        // A body that returns the first cut bytes in one read, then the rest.
        class TwoPieces final : public BodyReader
        {
          public:
            TwoPieces(std::string a, std::string b) : a_(std::move(a)), b_(std::move(b)) {}
            Result<std::size_t> read(char* data, std::size_t size) override
            {
                // A read takes from one half only, even if the caller's buffer has room for both.
                // That is what makes the cut visible to the reader as a read boundary.
                std::string& next = !a_.empty() ? a_ : b_;
                if (next.empty())
                {
                    return {0, endOfStream()};
                }
                // The reader's buffer may be smaller than the half; what doesn't fit stays for the
                // next read.
                const std::size_t n = std::min(size, next.size());
                std::memcpy(data, next.data(), n);
                next.erase(0, n);
                return {n, Error()};
            }
            Error close() override
            {
                return Error();
            }

          private:
            std::string a_;
            std::string b_;
        };
        auto reader =
            NewReadCloser(std::make_shared<TwoPieces>(input.substr(0, cut), input.substr(cut)));
        for (const auto& want : whole.events)
        {
            auto [event, err] = reader->Next();
            ASSERT_FALSE(err) << err.text();
            EXPECT_EQ(event.ID, want.ID);
            EXPECT_EQ(event.Type, want.Type);
            EXPECT_EQ(event.Data, want.Data);
            EXPECT_EQ(event.Retry, want.Retry);
        }
        EXPECT_TRUE(reader->Next().err == endOfStream());
    }
}

// The limits, just under and just over. Nothing past a cut is read: the
// cut comes back on every later call.
TEST(ReadCloser, LineAndEventDataLimits)
{
    // The line limit counts the bytes before the line feed, a CR included. With "data:" taking 5
    // bytes, x(kLine - 1 - 5) makes a line of kLine - 1 bytes, and the CR in the second case
    // brings it to exactly kLine, which still passes.
    constexpr std::size_t kLine = kMaxLineBytes;
    constexpr std::size_t kData = kMaxEventDataBytes;
    const auto x = [](std::size_t n) { return std::string(n, 'x'); };
    // Reserves the full length first, since the short-line cases append more than a million
    // copies.
    const auto repeat = [](const std::string& line, std::size_t times)
    {
        std::string out;
        out.reserve(line.size() * times);
        for (std::size_t i = 0; i < times; ++i)
        {
            out += line;
        }
        return out;
    };
    struct LimitCase
    {
        const char* name;
        std::string input;
        std::vector<Want> events;
        const Error* err; // nullptr: end of stream
    };
    // A valid event placed behind the cut. If the reader resumed after an oversized line, this
    // event would be returned and the check for a repeated error would fail.
    const std::string after = "data: after\n\n";
    // The joining line feeds count towards the data limit. Two halves of 524288 and 524287 bytes
    // plus one line feed make 1048576, which is allowed; two halves of 524288 make one byte too
    // many. With bare "data" lines only the line feeds count: kData + 1 lines give kData of them,
    // and one more line goes over. Lines over their limit fail whatever their kind, even comments
    // and unknown fields that would be ignored.
    const std::vector<LimitCase> table = {
        {"data line one byte short of the limit",
         "data:" + x(kLine - 1 - 5) + "\n\n",
         {{"", "", x(kLine - 1 - 5)}},
         nullptr},
        {"data line exactly at the limit, CR LF",
         "data:" + x(kLine - 1 - 5) + "\r\n\n",
         {{"", "", x(kLine - 1 - 5)}},
         nullptr},
        {"data line one byte over the limit",
         "data: a\n\ndata:" + x(kLine + 1 - 5) + "\n\n" + after,
         {{"", "", "a"}},
         &errLineTooLong()},
        {"id line one byte short",
         "id:" + x(kLine - 1 - 3) + "\ndata: a\n\n",
         {{x(kLine - 1 - 3), "", "a"}},
         nullptr},
        {"id line one byte over",
         "id: 1\ndata: a\n\nid:" + x(kLine + 1 - 3) + "\ndata: b\n\n" + after,
         {{"1", "", "a"}},
         &errLineTooLong()},
        {"event line one byte short",
         "event:" + x(kLine - 1 - 6) + "\ndata: a\n\n",
         {{"", x(kLine - 1 - 6), "a"}},
         nullptr},
        {"event line one byte over",
         "event:" + x(kLine + 1 - 6) + "\ndata: a\n\n",
         {},
         &errLineTooLong()},
        {"comment line one byte over", ":" + x(kLine) + "\ndata: a\n\n", {}, &errLineTooLong()},
        {"unknown field one byte over",
         "foo:" + x(kLine - 3) + "\ndata: a\n\n",
         {},
         &errLineTooLong()},
        {"line without line feed over the limit",
         "data: a\n\n" + x(kLine + 1),
         {{"", "", "a"}},
         &errLineTooLong()},
        {"data of two lines exactly at the limit",
         "data:" + x(kData / 2) + "\ndata:" + x(kData / 2 - 1) + "\n\n",
         {{"", "", x(kData / 2) + "\n" + x(kData / 2 - 1)}},
         nullptr},
        {"data of two lines one byte over",
         "data:" + x(kData / 2) + "\ndata:" + x(kData / 2) + "\n\n" + after,
         {},
         &errEventTooLarge()},
        {"short data lines exactly at the limit",
         repeat("data\n", kData + 1) + "\n",
         {{"", "", std::string(kData, '\n')}},
         nullptr},
        {"short data lines one byte over",
         repeat("data\n", kData + 2) + "\n",
         {},
         &errEventTooLarge()},
        {"short data lines over, CR LF",
         repeat("data: \r\n", kData + 2) + "\n",
         {},
         &errEventTooLarge()},
    };
    for (const auto& c : table)
    {
        const Error& want = c.err != nullptr ? *c.err : endOfStream();
        // Once in reads as large as the buffer allows and once in pieces of 1000 bytes, so the
        // limits can't depend on how the input arrives.
        for (const std::size_t chunk : {0U, 1000U})
        {
            SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
            auto body = std::make_shared<ScriptedBody>(c.input, chunk);
            auto reader = NewReadCloser(body);
            for (const auto& w : c.events)
            {
                auto [event, err] = reader->Next();
                ASSERT_FALSE(err) << err.text();
                // Compared inside EXPECT_TRUE with only the size printed, because EXPECT_EQ would
                // dump strings of up to a megabyte on failure.
                EXPECT_TRUE(event.ID == w.ID) << event.ID.size();
                EXPECT_TRUE(event.Type == w.Type) << event.Type.size();
                EXPECT_TRUE(event.Data == w.Data) << event.Data.size();
            }
            // Two calls, to show that the error stays: the second must neither read on nor turn
            // into an end of stream.
            for (int again = 0; again < 2; ++again)
            {
                auto [event, err] = reader->Next();
                EXPECT_TRUE(err == want) << err.text();
                EXPECT_TRUE(event.ID.empty() && event.Type.empty() && event.Data.empty());
            }
            // Holds after a cut as well as after a normal end: the reader keeps its buffer and at
            // most two further blocks of kKeptCapacity, however long the line was.
            EXPECT_LE(reader->heldCapacity(), kReadBufferSize + 2 * kKeptCapacity);
        }
    }
    // The texts contain the limits as numbers, so a change to either constant must be matched
    // here.
    EXPECT_EQ(errLineTooLong().text(), "event stream cut: line longer than 1048576 bytes");
    EXPECT_EQ(errEventTooLarge().text(), "event stream cut: event data longer than 1048576 bytes");
    // isStreamCut separates the reader's own limits from errors of the body, such as a normal end
    // or a lost connection.
    EXPECT_TRUE(isStreamCut(errLineTooLong()) && isStreamCut(errEventTooLarge()));
    EXPECT_FALSE(isStreamCut(endOfStream()) || isStreamCut(cutOff()));
}

// The room taken by a large event is given back once it is returned: the
// line being joined and the reservation for the next event's Data.
TEST(ReadCloser, RoomShrinksBackAfterALargeEvent)
{
    // 921600 bytes, which leaves each line and the event data below the limit of 1048576, so the
    // event is large but still accepted.
    const std::string big(900 * 1024, 'b');
    auto reader = NewReadCloser(std::make_shared<ScriptedBody>(
        "id: " + big + "\nevent: " + big + "\ndata: " + big + "\n\ndata: small\n\n"));
    auto [first, err] = reader->Next();
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(first.Data.size(), big.size());
    // Measured between the two events, while the caller still holds the big one in first.
    EXPECT_LE(reader->heldCapacity(), kReadBufferSize + 2 * kKeptCapacity);
    auto second = reader->Next();
    ASSERT_FALSE(second.err) << second.err.text();
    EXPECT_EQ(second.value.Data, "small");
    EXPECT_LE(second.value.Data.capacity(), kKeptCapacity);
    EXPECT_TRUE(second.value.ID == big); // the last id stays, byte-exact
}

// The last id belongs to one reader and is not shared. Carrying it across a reconnect is therefore
// the task of the code that creates the next reader.
TEST(ReadCloser, LastIDStartsEmptyOnEveryReader)
{
    auto first = NewReadCloser(std::make_shared<ScriptedBody>("id: 7\ndata: a\n\ndata: b\n\n"));
    EXPECT_EQ(first->Next().value.ID, "7");
    EXPECT_EQ(first->Next().value.ID, "7");
    auto second = NewReadCloser(std::make_shared<ScriptedBody>("data: b\n\n"));
    EXPECT_EQ(second->lastID(), "");
    EXPECT_EQ(second->Next().value.ID, "");
}

// The end is not a one-time signal: a caller that asks again gets the same error and no stale
// event.
TEST(ReadCloser, EndOfStreamAgainOnEveryLaterCall)
{
    auto reader = NewReadCloser(std::make_shared<ScriptedBody>("data: a\n\n"));
    EXPECT_FALSE(reader->Next().err);
    EXPECT_TRUE(reader->Next().err == endOfStream());
    EXPECT_TRUE(reader->Next().err == endOfStream());
}

// The first Close hands on the body's own error. Later calls return ErrReadCloserClosed without
// touching the body, so its count stays at 1 even though the first close failed.
TEST(ReadCloser, CloseOnceThenAlreadyClosed)
{
    const Error closeErr = makeError("close failed");
    auto body = std::make_shared<ScriptedBody>("data: a\n\n", 0, endOfStream(), closeErr);
    auto reader = NewReadCloser(body);
    EXPECT_TRUE(reader->Close() == closeErr);
    EXPECT_TRUE(reader->Close() == ErrReadCloserClosed());
    EXPECT_TRUE(reader->Close() == ErrReadCloserClosed());
    EXPECT_EQ(body->closes(), 1);
    EXPECT_EQ(ErrReadCloserClosed().text(), "ReadCloser already closed");
    EXPECT_EQ(ErrSourceClosed().text(), "source closed");
    // Next does not look at the flag: it reads what the closed body gives.
    EXPECT_EQ(reader->Next().value.Data, "a");
}

} // namespace
} // namespace tg::sse
