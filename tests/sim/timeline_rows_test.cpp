// The demo's timeline table: each sample row holds the time, readings, power
// and plugin status of one moment; the controller's actions come between.
#include "plugin_probe.hpp"
#include "sim_fixture.hpp"
#include "timeline_rows.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace tg::bmcsim::test
{
namespace
{

TEST(TimelineRows, EntriesOfTheControllerOnlyAndSamplesInColumns)
{
    struct Case
    {
        std::string kind;
        std::string text;
        std::string row; // empty: no row
    };
    const std::vector<Case> cases = {
        {"mark", "sustained excursion", "   2.5s                       -- sustained excursion --"},
        {"comment", "too hot",
         "   2.5s                       controller: lifecycle-log comment \"too hot\""},
        {"reset", "ForceOff: host powered off",
         "   2.5s                       controller: reset, ForceOff: host powered off"},
        {"power", "host powered on again",
         "   2.5s                       controller: host powered on again"},
        {"request", "", ""},
        {"fault", "status 503", ""},
    };
    for (const auto& c : cases)
    {
        TimelineEntry e;
        e.t = 12.5;
        e.kind = c.kind;
        e.text = c.text;
        // The row functions take the moment that counts as zero and the number of CPU columns:
        // 12.5 with origin 10 prints as 2.5s. No row comes back as an empty optional, which
        // value_or turns into the empty text of the table.
        const auto row = entryRow(e, 10, 2);
        EXPECT_EQ(row.value_or(""), c.row) << c.kind;
    }
    EXPECT_EQ(rowsHeading(2), "   time   CPU1   CPU2  power  plugin status / controller action");
    // 14.04 less 10 prints as 4.0s and 95.6 as 96. The second sample lies before the origin, has
    // one reading for two columns and no status: its time turns negative, the CPU2 column stays
    // blank and (no answer) takes the place of the status.
    EXPECT_EQ(sampleRow({14.04, {95.6, 57}, true, "CONFIG-CHANGED"}, 10, 2),
              "   4.0s     96     57  On     CONFIG-CHANGED");
    EXPECT_EQ(sampleRow({9, {40}, false, ""}, 10, 2), "  -1.0s     40         Off    (no answer)");
}

// Answers one connection on path with a fixed reply, then closes.
class OneReplyEndpoint
{
  public:
    OneReplyEndpoint(const std::string& path, std::string reply) : reply_(std::move(reply))
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address was zeroed above, so copying one byte less than the field holds leaves the
        // path terminated.
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
        // From here on a client can connect even if the thread has not reached accept yet: the
        // kernel queues the connection.
        EXPECT_EQ(::listen(fd_, 1), 0);
        thread_ = std::thread(
            [this]
            {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0)
                {
                    return;
                }
                std::array<char, 1024> buf{};
                const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
                request_.assign(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
                ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
                ::close(c);
            });
    }
    // The order matters: shutdown wakes a thread still waiting in accept, join waits for it, and
    // only then is the descriptor closed, so the thread never uses a closed one. After request()
    // the thread is already joined.
    ~OneReplyEndpoint()
    {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
        {
            thread_.join();
        }
        ::close(fd_);
    }
    // The thread holds this, so the object must stay where it was built.
    OneReplyEndpoint(const OneReplyEndpoint&) = delete;
    OneReplyEndpoint& operator=(const OneReplyEndpoint&) = delete;
    OneReplyEndpoint(OneReplyEndpoint&&) = delete;
    OneReplyEndpoint& operator=(OneReplyEndpoint&&) = delete;

    // The request it received, once it answered.
    std::string request()
    {
        // The join also makes request_ visible to this thread. It allows one call only, as joining
        // twice throws, and it blocks until a client has connected.
        thread_.join();
        return request_;
    }

  private:
    std::string reply_;
    std::string request_;
    int fd_ = -1;
    std::thread thread_;
};

TEST_F(SimulatorTest, RowsTakeTheHostAndThePluginStatusInOneSample)
{
    EXPECT_EQ(sim_->command("mark spike"), "ok\n");
    EXPECT_EQ(sim_->command("set cpu1 95"), "ok\n");
    clock_.sleepFor(2500ms);
    const std::string socket = (dir_.path() / "run/sdk/apache/1/http.socket").string();
    // The status text must come through byte for byte, trailing blank included; the checks below
    // repeat it literally.
    const std::string body =
        R"({"PluginStatus":"CPU temperature monitoring in progess, current CPU temperature 95 "})";
    OneReplyEndpoint endpoint(
        socket, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
    const std::string reply = sim_->command("rows 0 0");
    EXPECT_EQ(endpoint.request().rfind(
                  "GET /kovra/plugins/Plugin.Integrated.5307-aa103/status HTTP/1.1\r\n", 0),
              0u);
    std::vector<std::string> lines;
    std::istringstream in(reply);
    for (std::string line; std::getline(in, line);)
    {
        lines.push_back(line);
    }
    // The reply needs its head line, the mark and the sample before size() - 2 may be used as an
    // index.
    ASSERT_GE(lines.size(), 3u) << reply;
    EXPECT_TRUE(lines.front().starts_with("ok next=")) << reply;
    EXPECT_TRUE(lines.front().ends_with(
        " power=On status=CPU temperature monitoring in progess, current CPU temperature 95 "))
        << reply;
    EXPECT_EQ(lines[lines.size() - 2], "   0.0s                       -- spike --");
    EXPECT_EQ(lines.back(), "   2.5s     95     45  On     CPU temperature monitoring in progess, "
                            "current CPU temperature 95 ");
}

TEST_F(SimulatorTest, RowsWithoutAnEndpointSayItDidNotAnswer)
{
    const std::string reply = sim_->command("rows 0 0");
    EXPECT_TRUE(reply.starts_with("ok next=")) << reply;
    EXPECT_TRUE(reply.ends_with("(no answer)\n")) << reply;
    EXPECT_EQ(sim_->command("rows 1 x"), "error: usage: rows heading | rows ORIGIN NEXT\n");
    // A path where nothing listens gives an empty status, the value that a sample row shows as (no
    // answer).
    EXPECT_EQ(probePluginStatus((dir_.path() / "nothing-here").string()), "");
}

} // namespace
} // namespace tg::bmcsim::test
