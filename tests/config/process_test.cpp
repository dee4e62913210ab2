// The endpoint task as a process of its own: it ends with status 1 and a
// date-prefixed fatal line when it cannot listen, and a kill -9 in the
// middle of a burst of posts never leaves the settings file missing, empty
// or invalid.

#include "common/json_in.hpp"
#include "config_test_support.hpp"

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
    explicit RunnerProcess(const TempRoot& root) :
        out_(root.root() + "/runner.out"), err_(root.root() + "/runner.err")
    {
        pid_ = ::fork();
        if (pid_ == 0)
        {
            const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(o, STDOUT_FILENO);
            ::dup2(e, STDERR_FILENO);
            ::execl(TG_CONFIG_RUNNER, TG_CONFIG_RUNNER, kInstance.c_str(), nullptr);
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

TEST_F(ProcessTest, KillDuringBurstKeepsSettingsFileValid)
{
    // Several kills at different points of a burst of up to 1,000 posts.
    for (const int killAfter : {20, 90})
    {
        std::filesystem::remove(endpointSocketPath(kInstance));
        RunnerProcess runner(root);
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
            // Pipelined: the next post is already on its way when the kill comes.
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
        EXPECT_TRUE(parsed.value.is_object());
        EXPECT_EQ(content.find("\n"), std::string::npos);
    }
}

} // namespace
} // namespace tg::testing
