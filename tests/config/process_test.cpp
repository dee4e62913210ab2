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

#include <regex>

namespace tg::testing
{
namespace
{

// The runner, started with THERMAL_GUARD_ROOT set and its output in files.
class RunnerProcess
{
  public:
    // binary: the endpoint runner, or the service itself (whose endpoint
    // serves while its bus registration is still being retried).
    explicit RunnerProcess(const TempRoot& root, const char* binary = TG_CONFIG_RUNNER) :
        out_(root.root() + "/runner.out"), err_(root.root() + "/runner.err")
    {
        const ProgramCommand command(binary, {kInstance});
        pid_ = ::fork();
        if (pid_ == 0)
        {
            const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(o, STDOUT_FILENO);
            ::dup2(e, STDERR_FILENO);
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
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return status;
    }
    void kill9() const
    {
        ::kill(pid_, SIGKILL);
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
};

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
         "bind: No such file or directory"},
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

} // namespace
} // namespace tg::testing
