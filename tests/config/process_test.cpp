// The endpoint task as a process of its own: it ends with status 1 and a
// date-prefixed fatal line when it cannot listen, a kill -9 in the middle of
// a burst of posts never leaves the settings file missing, empty or invalid,
// and the next start clears the temporary files such a kill leaves behind.

#include "common/json_in.hpp"
#include "common/json_out.hpp"
#include "config_test_support.hpp"
#include "support/program_command.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <optional>
#include <regex>
#include <vector>

namespace tg::testing
{
namespace
{

// What a start may add to the runner's.
struct StartExtras
{
    // Names its output files ROOT/NAME.out and ROOT/NAME.err.
    std::string name = "runner";
    // NAME=VALUE entries added to the environment.
    std::vector<std::string> env;
    // When set, the process waits for this descriptor to read end-of-file
    // before it executes the binary, so that several start at one instant.
    int gate = -1;
    // The gate's writing end, which the process closes at once.
    int gateWriter = -1;
};

// The runner, started with THERMAL_GUARD_ROOT set and its output in files.
class RunnerProcess
{
  public:
    // binary: the endpoint runner, or the service itself (whose endpoint
    // serves while its bus registration is still being retried).
    explicit RunnerProcess(const TempRoot& root, const char* binary = TG_CONFIG_RUNNER,
                           const StartExtras& extras = {}) :
        out_(root.root() + "/" + extras.name + ".out"),
        err_(root.root() + "/" + extras.name + ".err")
    {
        const ProgramCommand command(binary, {kInstance});
        pid_ = ::fork();
        if (pid_ == 0)
        {
            const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(o, STDOUT_FILENO);
            ::dup2(e, STDERR_FILENO);
            for (const auto& entry : extras.env)
            {
                ::putenv(const_cast<char*>(entry.c_str()));
            }
            if (extras.gate >= 0)
            {
                ::close(extras.gateWriter);
                char c = 0;
                while (::read(extras.gate, &c, 1) > 0)
                {
                }
            }
            ::execvp(command.argv()[0], command.argv());
            ::_exit(127);
        }
    }
    ~RunnerProcess()
    {
        if (pid_ > 0 && !reaped_)
        {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    RunnerProcess(const RunnerProcess&) = delete;
    RunnerProcess& operator=(const RunnerProcess&) = delete;
    RunnerProcess(RunnerProcess&&) = delete;
    RunnerProcess& operator=(RunnerProcess&&) = delete;

    int wait()
    {
        if (!reaped_)
        {
            ::waitpid(pid_, &status_, 0);
            reaped_ = true;
        }
        return status_;
    }
    void kill9() const
    {
        ::kill(pid_, SIGKILL);
    }
    void signal(int sig) const
    {
        ::kill(pid_, sig);
    }
    // The wait status once the process has ended, or nothing when it still
    // runs.
    std::optional<int> exited()
    {
        int status = 0;
        if (!reaped_ && ::waitpid(pid_, &status, WNOHANG) == pid_)
        {
            reaped_ = true;
            status_ = status;
        }
        return reaped_ ? std::optional<int>(status_) : std::nullopt;
    }
    // exited(), polled for at most limit.
    std::optional<int> exitedWithin(std::chrono::milliseconds limit)
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!exited() && std::chrono::steady_clock::now() < until)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return exited();
    }
    [[nodiscard]] std::string err() const
    {
        return readFile(err_);
    }

  private:
    std::string out_;
    std::string err_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// Whether the endpoint at the socket answers a status request within limit.
bool servesWithin(std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;)
    {
        RawClient client(endpointSocketPath(kInstance));
        if (client.connected() && client.roundTrip("GET", statusPath()).status() == 200)
        {
            return true;
        }
        if (std::chrono::steady_clock::now() >= until)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

class ProcessTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        root.makeReady();
    }
    TempRoot root;
};

TEST_F(ProcessTest, CannotListenEndsWithStatusOne)
{
    const std::string socket = endpointSocketPath(kInstance);
    struct Case
    {
        std::function<void()> prepare;
        std::string error;
    };
    const Case cases[] = {
        {[&] { writeFile(socket, "left by an earlier run"); }, "bind: Address already in use"},
        {[&] { std::filesystem::remove_all(root.root() + "/run"); },
         "lock .*/http\\.socket\\.lock: No such file or directory"},
    };
    for (const auto& c : cases)
    {
        c.prepare();
        RunnerProcess runner(root);
        const int status = runner.wait();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d listen unix .*/http\.socket: )" +
                              c.error + "\n");
        EXPECT_TRUE(std::regex_match(runner.err(), line)) << runner.err();
    }
}

// The settings file after the first n posts of the burst below.
std::string stateAfter(int n)
{
    Item item;
    for (int i = 0; i < n; ++i)
    {
        item["S" + std::to_string(i % 7)] = {{"n", std::to_string(i)}};
    }
    return encodeItem(item);
}

TEST_F(ProcessTest, KillDuringBurstKeepsSettingsFileValid)
{
    // Several kills of the real service at different points of a burst of
    // up to 1,000 posts: the file always holds an acknowledged state (or the
    // one of the post in flight), never a missing, empty or torn one.
    for (const int killAfter : {20, 90, 400})
    {
        std::filesystem::remove(endpointSocketPath(kInstance));
        RunnerProcess runner(root, TG_SERVICE_BINARY);
        std::unique_ptr<RawClient> client;
        for (int i = 0; i < 2000 && !(client && client->connected()); ++i)
        {
            client = std::make_unique<RawClient>(endpointSocketPath(kInstance));
            if (!client->connected())
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        ASSERT_TRUE(client->connected());
        int answered = 0;
        for (int i = 0; i < 1000; ++i)
        {
            // The next post is on its way when the kill comes.
            if (!client->send(RawClient::request("POST", configPath(),
                                                 "{\"S" + std::to_string(i % 7) + "\":{\"n\":\"" +
                                                     std::to_string(i) + "\"}}")))
            {
                break;
            }
            if (i == killAfter)
            {
                runner.kill9();
            }
            if (client->readReply().statusLine.empty())
            {
                break;
            }
            ++answered;
        }
        runner.wait();
        EXPECT_GE(answered, killAfter);
        EXPECT_LT(answered, 1000);
        const std::string content = readFile(root.itemsFile());
        ASSERT_FALSE(content.empty()) << "after kill at " << killAfter;
        const auto parsed = parseJson(content);
        ASSERT_FALSE(parsed.err) << content;
        EXPECT_TRUE(content == stateAfter(answered) || content == stateAfter(answered + 1))
            << "answered " << answered << ": " << content;
    }

    // A save cut short leaves its temporary file; the next start loads the
    // settings file and removes it, and only it.
    const std::string content = readFile(root.itemsFile());
    writeFile(root.itemsFile() + ".tmp-Kil9Ab", R"({"S0":{"n":)");
    writeFile(root.storage() + "/notes.tmp-Kil9Ab", "mine");
    std::filesystem::remove(endpointSocketPath(kInstance));
    RunnerProcess runner(root, TG_SERVICE_BINARY);
    bool served = false;
    for (int i = 0; i < 2000 && !served; ++i)
    {
        RawClient client(endpointSocketPath(kInstance));
        served = client.connected() && client.roundTrip("GET", configPath()).status() == 200;
        if (!served)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ASSERT_TRUE(served);
    EXPECT_FALSE(std::filesystem::exists(root.itemsFile() + ".tmp-Kil9Ab"));
    EXPECT_TRUE(std::filesystem::exists(root.storage() + "/notes.tmp-Kil9Ab"));
    EXPECT_EQ(readFile(root.itemsFile()), content);
    EXPECT_EQ(RawClient(endpointSocketPath(kInstance)).roundTrip("GET", configPath()).body,
              content + "\n");
}

TEST_F(ProcessTest, StopEndsInTimeWhileASaveHangsInSync)
{
    // The storage device hangs in the middle of a save: SIGTERM still ends
    // the service with status 0 within 2 s, and the settings file stays
    // whole (here: as it was, since the new content never replaced it).
    const std::string before = R"({"A":{"k":"v"}})";
    writeFile(root.itemsFile(), before);
    const std::string marker = root.root() + "/fsync-held";
    const char* asan = std::getenv("ASAN_OPTIONS");
    StartExtras extras;
    extras.env = {std::string("LD_PRELOAD=") + TG_FSYNC_SHIM, "TG_HOLD_FILE_FSYNC=" + marker,
                  // The shim comes before the sanitizer's runtime.
                  std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                      ":verify_asan_link_order=0"};
    RunnerProcess service(root, TG_SERVICE_BINARY, extras);
    ASSERT_TRUE(servesWithin(std::chrono::seconds(10))) << service.err();

    RawClient client(endpointSocketPath(kInstance));
    ASSERT_TRUE(client.send(RawClient::request("POST", configPath(), R"({"B":{"k":"w"}})")));
    for (int i = 0; i < 5000 && !std::filesystem::exists(marker); ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(std::filesystem::exists(marker)) << "the save never reached its sync";

    const auto signalled = std::chrono::steady_clock::now();
    service.signal(SIGTERM);
    const std::optional<int> status = service.exitedWithin(std::chrono::seconds(3));
    const auto took = std::chrono::steady_clock::now() - signalled;
    ASSERT_TRUE(status.has_value()) << "still running 3 s after SIGTERM";
    ASSERT_TRUE(WIFEXITED(*status)) << service.err();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << service.err();
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_NE(service.err().find("the endpoint did not stop in time"), std::string::npos)
        << service.err();
    EXPECT_EQ(readFile(root.itemsFile()), before);
    EXPECT_FALSE(std::filesystem::exists(endpointSocketPath(kInstance)));
}

TEST_F(ProcessTest, OfTwoInstancesStartedTogetherExactlyOneServes)
{
    // Each round leaves the winner's socket behind (kill -9), so the next
    // round's pair also meets a leftover that only the lock holder may
    // remove.
    const std::string socket = endpointSocketPath(kInstance);
    for (int round = 0; round < 100; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        int gate[2] = {-1, -1};
        ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
        StartExtras first;
        first.name = "first";
        first.gate = gate[0];
        first.gateWriter = gate[1];
        StartExtras second = first;
        second.name = "second";
        RunnerProcess a(root, TG_CONFIG_RUNNER, first);
        RunnerProcess b(root, TG_CONFIG_RUNNER, second);
        ::close(gate[0]);
        ::close(gate[1]); // both start now

        // The loser ends at once; the winner serves on.
        std::optional<int> aStatus;
        std::optional<int> bStatus;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!aStatus && !bStatus && std::chrono::steady_clock::now() < until)
        {
            aStatus = a.exited();
            bStatus = b.exited();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(aStatus || bStatus) << "neither instance ended";
        RunnerProcess& loser = aStatus ? a : b;
        RunnerProcess& winner = aStatus ? b : a;
        const int status = aStatus ? *aStatus : *bStatus;
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_NE(loser.err().find("another instance holds " + socket + "\n"), std::string::npos)
            << loser.err();

        ASSERT_TRUE(servesWithin(std::chrono::seconds(10))) << winner.err();
        EXPECT_FALSE(winner.exited().has_value()) << winner.err();
        winner.kill9();
        winner.wait();
    }
}

} // namespace
} // namespace tg::testing
