// Many clients at once: concurrent posts, deletes, listings and lookups from
// several threads, and as many keep-alive connections as the endpoint serves
// at once, on a fixed number of server threads.

#include "common/json_in.hpp"
#include "common/json_out.hpp"
#include "config_test_support.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace tg::testing
{
namespace
{

class LoadTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        root.makeReady();
    }
    TempRoot root;
    LogCapture log;
    FakeClock clock;
};

TEST_F(LoadTest, ConcurrentChangesListingsAndLookups)
{
    InProcessEndpoint endpoint(clock);
    constexpr int kWriters = 4;
    constexpr int kRounds = 20;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kWriters; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                RawClient client(endpointSocketPath(kInstance));
                const std::string section = "S" + std::to_string(t);
                for (int i = 0; i < kRounds; ++i)
                {
                    const std::string v = std::to_string(i);
                    const RawReply r = client.roundTrip("POST", configPath(),
                                                        "{\"" + section + "\":{\"a\":\"" + v +
                                                            "\",\"b\":\"" + v + "\"}}");
                    failures += r.status() != 201;
                    if (t == 0 && i % 5 == 4)
                    {
                        failures += client.roundTrip("DELETE", configPath()).status() != 200;
                    }
                    const RawReply list = client.roundTrip("GET", configPath());
                    failures += !parseJson(list.body).value.is_object();
                    failures += client.roundTrip("GET", statusPath()).status() != 200;
                }
            });
    }
    threads.emplace_back(
        [&]
        {
            for (int i = 0; i < kRounds * 20; ++i)
            {
                // Both keys of a section are always written together.
                for (int t = 0; t < kWriters; ++t)
                {
                    const std::string s = "S" + std::to_string(t);
                    std::shared_lock lock(itemStore().mutex);
                    const auto it = itemStore().items.find(s);
                    if (it != itemStore().items.end())
                    {
                        failures += it->second.at("a") != it->second.at("b");
                    }
                }
                GetConfigValue("S1", "a");
            }
        });
    for (auto& th : threads)
    {
        th.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // The file holds exactly the last state of the store.
    std::shared_lock lock(itemStore().mutex);
    EXPECT_EQ(readFile(root.itemsFile()), encodeItem(itemStore().items));
}

TEST_F(LoadTest, EveryKeepAliveConnectionTheBoundAllowsOnFixedThreads)
{
    // ThreadSanitizer's runtime starts a helper thread of its own with the
    // first thread the process creates: have that happen before counting.
    std::thread([] {}).join();
    // Under qemu-user a join returns just before the emulator's own thread
    // has left /proc/self/task: take the lowest of a few counts.
    std::size_t before = threadsInProcess();
    for (int i = 0; i < 10; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        before = std::min(before, threadsInProcess());
    }
    InProcessEndpoint endpoint(clock);
    constexpr std::size_t kConnections = kMaxConnections;
    std::vector<std::unique_ptr<RawClient>> clients;
    // Each connection is served once before the next is made. The endpoint's
    // start-up probe counts against the bound until the server has seen it
    // close, which a loaded machine may not have done yet: a connection
    // closed at once for that is made again.
    for (std::size_t i = 0; i < kConnections; ++i)
    {
        bool served = false;
        for (int attempt = 0; attempt < 200 && !served; ++attempt)
        {
            auto client = std::make_unique<RawClient>(endpointSocketPath(kInstance));
            ASSERT_TRUE(client->connected());
            ASSERT_TRUE(client->send(RawClient::request("GET", statusPath())));
            served = client->readReply().status() == 200;
            if (served)
            {
                clients.push_back(std::move(client));
            }
            else
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        ASSERT_TRUE(served) << "connection " << i << " of " << kConnections << " never served";
    }
    for (int round = 0; round < 2; ++round)
    {
        for (auto& c : clients)
        {
            ASSERT_TRUE(c->send(RawClient::request("GET", statusPath())));
        }
        for (auto& c : clients)
        {
            const RawReply r = c->readReply();
            ASSERT_EQ(r.status(), 200);
            ASSERT_EQ(r.body, "{\"PluginStatus\":\"NOT-CONFIGURED\"}\n");
        }
    }
    // The test's own thread that runs the endpoint plus the server's others.
    const std::size_t serverThreads = threadsInProcess() - before;
    EXPECT_EQ(serverThreads, kServerThreads);
    std::printf("server threads with %zu open connections: %zu\n", kConnections, serverThreads);
}

} // namespace
} // namespace tg::testing
