// Listening at the endpoint path over what an earlier run or another
// process left there: a socket nobody serves is taken over, a served socket
// and a file of another kind are refused and left as they are, and so is
// every socket while another instance holds the lock beside it.

#include "config_test_support.hpp"

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <functional>
#include <regex>

namespace tg::testing
{
namespace
{

// A Unix socket bound at path; listening on it when served.
int boundSocket(const std::string& path, bool served)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    if (served)
    {
        EXPECT_EQ(::listen(fd, 4), 0);
    }
    return fd;
}

TEST(Listen, OverWhatIsAtTheSocketPath)
{
    struct Case
    {
        const char* name;
        // Puts something at the path; returns a descriptor to close after.
        std::function<int(const std::string&)> prepare;
        bool listens;
        const char* line; // printed when listening goes on, else the error
    };
    const Case cases[] = {
        {"leftover of an earlier run",
         [](const std::string& p)
         {
             ::close(boundSocket(p, true)); // closed, never unlinked
             return -1;
         },
         true, "removed the leftover socket PATH of an earlier run\n"},
        {"socket another process serves", [](const std::string& p) { return boundSocket(p, true); },
         false, "bind: Address already in use"},
        {"leftover, and another instance holds the lock",
         [](const std::string& p)
         {
             ::close(boundSocket(p, true));
             const int lock = ::open((p + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
             EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
             return lock;
         },
         false, "another instance holds PATH"},
        {"regular file",
         [](const std::string& p)
         {
             writeFile(p, "not a socket");
             return -1;
         },
         false, "bind: Address already in use"},
        {"nothing", [](const std::string&) { return -1; }, true, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempRoot root;
        LogCapture log;
        const std::string path = endpointSocketPath(kInstance);
        const int held = c.prepare(path);
        struct stat before
        {
        };
        const bool existed = ::lstat(path.c_str(), &before) == 0;
        ConfigServer server(makeConfigRouter(kPluginId));
        const Error err = server.listen(path);
        EXPECT_EQ(!err, c.listens) << err.text();
        if (c.listens)
        {
            EXPECT_EQ(log.text(), std::regex_replace(c.line, std::regex("PATH"), path));
            RawClient client(path);
            EXPECT_TRUE(client.connected());
        }
        else
        {
            EXPECT_NE(err.text().find(std::regex_replace(c.line, std::regex("PATH"), path)),
                      std::string::npos)
                << err.text();
            struct stat after
            {
            };
            ASSERT_TRUE(existed);
            ASSERT_EQ(::lstat(path.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);
        }
        if (held >= 0)
        {
            ::close(held);
        }
    }
}

} // namespace
} // namespace tg::testing
