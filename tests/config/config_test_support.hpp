#pragma once
// Test support for the configuration store and endpoint: a temporary
// THERMAL_GUARD_ROOT with the storage and socket directories, a capture of
// the log sinks into a file, a raw HTTP/1.1 client over a Unix socket, an
// endpoint running in this process on a virtual clock, and a gate that holds
// the threads waiting on that clock at a virtual moment.

#include "common/log.hpp"
#include "common/text.hpp"
#include "pluginhelper/config/config.hpp"
#include "pluginhelper/config/config_file.hpp"
#include "pluginhelper/config/config_handlers.hpp"
#include "pluginhelper/config/config_store.hpp"
#include "status/plugin_status.hpp"
#include "support/eventually.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace tg::testing
{

inline const std::string kInstance = "inst1";

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// A fresh root with /mnt/storage and /run/sdk/apache/<instance>; the store,
// the lazy-load flag and the plugin status are reset. Removed on exit.
class TempRoot
{
  public:
    TempRoot() : root_(dir_.path().string())
    {
        if (root_.empty())
        {
            throw std::runtime_error("mkdtemp failed");
        }
        ::setenv("THERMAL_GUARD_ROOT", root_.c_str(), 1);
        std::filesystem::create_directories(root_ + "/mnt/storage");
        std::filesystem::create_directories(root_ + "/run/sdk/apache/" + kInstance);
        resetState();
    }
    ~TempRoot()
    {
        std::error_code ec;
        std::filesystem::permissions(storage(), std::filesystem::perms::owner_all, ec);
        ::unsetenv("THERMAL_GUARD_ROOT");
        resetState();
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;
    TempRoot(TempRoot&&) = delete;
    TempRoot& operator=(TempRoot&&) = delete;

    static void resetState()
    {
        {
            std::unique_lock lock(itemStore().mutex);
            itemStore().items.clear();
            itemStore().load = SettingsLoad::storageNotReady;
            itemStore().loadDetail.clear();
        }
        {
            std::lock_guard<std::mutex> change(itemStore().changeMutex);
            itemStore().printedFailure.clear();
        }
        markLoadPending(false);
        setReadOpen(nullptr);
        pluginStatus().set(kInitialPluginStatus);
    }

    [[nodiscard]] const std::string& root() const
    {
        return root_;
    }
    [[nodiscard]] std::string storage() const
    {
        return root_ + "/mnt/storage";
    }
    [[nodiscard]] std::string itemsFile() const
    {
        return root_ + "/mnt/storage/items.json";
    }
    void makeReady() const
    {
        writeFile(root_ + "/mnt/storage/ready", "");
    }

  private:
    TempDir dir_{"tgcfg"};
    std::string root_;
};

// A "full" storage: no file of this process grows past the given size
// while this lives (SIGXFSZ ignored, so the write fails with EFBIG). The log
// capture's file counts too: keep what a test prints below the size.
class FileSizeLimit
{
  public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim = old_;
        lim.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    FileSizeLimit(FileSizeLimit&&) = delete;
    FileSizeLimit& operator=(FileSizeLimit&&) = delete;

  private:
    rlimit old_{};
    void (*oldHandler_)(int) = nullptr;
};

// While this lives, flushing a directory after a rename fails with EIO, as
// on a storage whose metadata write fails after the data went in.
class FailingDirectorySync
{
  public:
    FailingDirectorySync()
    {
        setDirectorySync(
            [](int)
            {
                errno = EIO;
                return -1;
            });
    }
    ~FailingDirectorySync()
    {
        setDirectorySync(nullptr);
    }
    FailingDirectorySync(const FailingDirectorySync&) = delete;
    FailingDirectorySync& operator=(const FailingDirectorySync&) = delete;
    FailingDirectorySync(FailingDirectorySync&&) = delete;
    FailingDirectorySync& operator=(FailingDirectorySync&&) = delete;
};

// While this lives, the process cannot open another descriptor (EMFILE).
class NoFreeDescriptors
{
  public:
    NoFreeDescriptors()
    {
        ::getrlimit(RLIMIT_NOFILE, &old_);
        // The lowest free descriptor number is the number in use when they
        // are packed from 0; the limit is compared with the new number.
        const int probe = ::dup(0);
        ::close(probe);
        rlimit lim = old_;
        lim.rlim_cur = static_cast<rlim_t>(probe);
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    ~NoFreeDescriptors()
    {
        ::setrlimit(RLIMIT_NOFILE, &old_);
    }
    NoFreeDescriptors(const NoFreeDescriptors&) = delete;
    NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;
    NoFreeDescriptors(NoFreeDescriptors&&) = delete;
    NoFreeDescriptors& operator=(NoFreeDescriptors&&) = delete;

  private:
    rlimit old_{};
};

struct RawReply
{
    std::string statusLine;
    std::multimap<std::string, std::string> headers; // names lowered
    std::string body;

    // 0 when no reply came.
    [[nodiscard]] int status() const
    {
        return statusLine.size() < 12 ? 0 : std::atoi(statusLine.substr(9, 3).c_str());
    }
    [[nodiscard]] bool has(const std::string& lowerName) const
    {
        return headers.count(lowerName) != 0;
    }
    [[nodiscard]] std::string get(const std::string& lowerName) const
    {
        const auto it = headers.find(lowerName);
        return it == headers.end() ? std::string() : it->second;
    }
};

// A plain HTTP/1.1 client over a Unix stream socket: writes the bytes it is
// given and reads replies framed by Content-Length.
class RawClient
{
  public:
    explicit RawClient(const std::string& socketPath)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawClient()
    {
        ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    RawClient(RawClient&&) = delete;
    RawClient& operator=(RawClient&&) = delete;

    [[nodiscard]] bool connected() const
    {
        return connected_;
    }

    bool send(const std::string& bytes)
    {
        std::size_t off = 0;
        while (off < bytes.size())
        {
            const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
            {
                return false;
            }
            off += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Ends the request stream (the reading side stays open for the reply).
    void finishSending() const
    {
        ::shutdown(fd_, SHUT_WR);
    }

    static std::string request(const std::string& method, const std::string& target,
                               const std::string& body = "", const std::string& extra = "")
    {
        std::string r = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra;
        if (!body.empty() || method == "POST")
        {
            r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        }
        r += "\r\n" + body;
        return r;
    }

    RawReply roundTrip(const std::string& method, const std::string& target,
                       const std::string& body = "")
    {
        send(request(method, target, body));
        return readReply(method == "HEAD");
    }

    // One reply; an empty status line when the connection closed first. A
    // reply to HEAD (headOnly) ends with its header, whatever Content-Length
    // says.
    RawReply readReply(bool headOnly = false)
    {
        RawReply reply;
        std::size_t end = 0;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
        {
            if (!fill())
            {
                return reply;
            }
        }
        std::istringstream head(buf_.substr(0, end));
        std::getline(head, reply.statusLine);
        reply.statusLine.pop_back(); // '\r'
        std::string line;
        while (std::getline(head, line))
        {
            if (!line.empty() && line.back() == '\r')
            {
                line.pop_back();
            }
            const auto colon = line.find(':');
            const std::string name = asciiLower(line.substr(0, colon));
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            reply.headers.emplace(name, value);
        }
        buf_.erase(0, end + 4);
        if (headOnly)
        {
            return reply;
        }
        const std::size_t len = std::stoul(
            reply.get("content-length").empty() ? std::string("0") : reply.get("content-length"));
        while (buf_.size() < len)
        {
            if (!fill())
            {
                break;
            }
        }
        reply.body = buf_.substr(0, len);
        buf_.erase(0, std::min(len, buf_.size()));
        return reply;
    }

    // Bytes received but not yet read as part of a reply.
    [[nodiscard]] const std::string& unread() const
    {
        return buf_;
    }

  private:
    bool fill()
    {
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0)
        {
            return false;
        }
        buf_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    std::string buf_;
};

// Turns the free-running FakeClock into one a test steps: a thread whose
// wait ends past the open moment is held there (the clock already shows the
// new time, the thread has not looked at the world yet) until the test opens
// the gate further or releases it.
class ClockGate
{
  public:
    ClockGate(FakeClock& clock, Duration openUntil) : clock_(clock), openUntil_(openUntil)
    {
        clock_.onWait([this](Duration at) { hold(at); });
    }
    ~ClockGate()
    {
        release();
        clock_.onWait(nullptr);
    }
    ClockGate(const ClockGate&) = delete;
    ClockGate& operator=(const ClockGate&) = delete;
    ClockGate(ClockGate&&) = delete;
    ClockGate& operator=(ClockGate&&) = delete;

    // Lets waits run up to `until` and returns at once.
    void open(Duration until)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        openUntil_ = until;
        cv_.notify_all();
    }
    // Lets waits run up to `until` and returns once a thread is held past
    // it, i.e. has done all it does up to `until`; false after 10 s.
    bool step(Duration until)
    {
        open(until);
        return waitHeldPast(until);
    }
    // Returns once a thread is held past `moment`; false after 10 s.
    bool waitHeldPast(Duration moment)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(10),
                            [&] { return heldAt_ && *heldAt_ > moment; });
    }
    // Holds nobody any more; the clock runs free.
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }

  private:
    void hold(Duration at)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!released_ && at > openUntil_)
        {
            heldAt_ = at;
            cv_.notify_all();
            cv_.wait(lock);
        }
        heldAt_.reset();
    }

    FakeClock& clock_;
    std::mutex mutex_;
    std::condition_variable cv_;
    Duration openUntil_;
    std::optional<Duration> heldAt_;
    bool released_ = false;
};

// The threads of this process now.
inline std::size_t threadsInProcess()
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    {
        ++n;
    }
    return n;
}

// The endpoint running in this process on a virtual clock, stopped and
// joined on destruction (a gate, when given, is released first so that no
// thread stays held).
class InProcessEndpoint
{
  public:
    explicit InProcessEndpoint(FakeClock& clock, ClockGate* gate = nullptr) :
        gate_(gate), server_(makeConfigRouter(kPluginId)),
        thread_([this, &clock] { result_ = runConfigEndpoint(server_, kInstance, clock); })
    {
        // Serving has begun once a request is answered.
        for (int i = 0; i < 2000; ++i)
        {
            RawClient probe(endpointSocketPath(kInstance));
            if (probe.connected())
            {
                probe.send(RawClient::request("GET", "/probe"));
                if (!probe.readReply().statusLine.empty())
                {
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << "endpoint did not start";
    }
    ~InProcessEndpoint()
    {
        if (gate_ != nullptr)
        {
            gate_->release();
        }
        server_.stop();
        thread_.join();
    }
    InProcessEndpoint(const InProcessEndpoint&) = delete;
    InProcessEndpoint& operator=(const InProcessEndpoint&) = delete;
    InProcessEndpoint(InProcessEndpoint&&) = delete;
    InProcessEndpoint& operator=(InProcessEndpoint&&) = delete;

  private:
    ClockGate* gate_;
    ConfigServer server_;
    Error result_;
    std::thread thread_;
};

inline std::string configPath()
{
    return std::string(kEndpointPrefix) + kPluginId + "/config";
}
inline std::string statusPath()
{
    return std::string(kEndpointPrefix) + kPluginId + "/status";
}

} // namespace tg::testing
