#pragma once
// Test support for the system bus.
//
// DbusDaemon: a private dbus-daemon under a root directory (a fresh temp dir
// unless one is given), listening on <root>/run/dbus/system_bus_socket, the
// path that the service reaches through THERMAL_GUARD_ROOT. Everyone may own
// any name and send and receive anything, so tests run as root or not; with
// denyReload the daemon refuses org.freedesktop.DBus.ReloadConfig. start()
// returns once the daemon listens; destruction kills and reaps it (frozen
// or not) and removes a temp root. The daemon does not touch the environment: callers set
// THERMAL_GUARD_ROOT (or use address()) themselves.
//
// FakePluginManager: a connection of its own (own dispatcher thread) that
// owns "com.orlo.kovra.PluginMgr1" and answers GetHTTPToken on
// "/com/orlo/kovra/PluginTokenMgr1/Token" with the programmed reply. With
// holdReplies(true) calls wait unanswered until releaseHeld(). With a token
// source (the controller simulator's), each token reply carries a new token
// from it instead of the programmed one.

#include "common/error.hpp"
#include "pluginhelper/bus/bus_connection.hpp"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tg::fakebus
{

class DbusDaemon
{
  public:
    struct Options
    {
        std::filesystem::path root; // empty: a new temp dir, removed at the end
        bool denyReload = false;
    };

    static Result<std::unique_ptr<DbusDaemon>> start(Options options);
    static Result<std::unique_ptr<DbusDaemon>> start()
    {
        return start(Options{});
    }

    DbusDaemon(const DbusDaemon&) = delete;
    DbusDaemon& operator=(const DbusDaemon&) = delete;
    DbusDaemon(DbusDaemon&&) = delete;
    DbusDaemon& operator=(DbusDaemon&&) = delete;
    ~DbusDaemon();

    [[nodiscard]] const std::filesystem::path& root() const
    {
        return root_;
    }
    [[nodiscard]] std::filesystem::path socketPath() const;
    // "unix:path=<socket>".
    [[nodiscard]] std::string address() const;

    // Kills the daemon (every connection ends); stop() twice is harmless.
    void stop();
    // Freezes the daemon (SIGSTOP): connections stay open and the socket
    // accepts, but nothing is answered until resume() (SIGCONT).
    void freeze();
    void resume();
    // Stops and starts it again on the same socket.
    Error restart();
    // The same, now refusing the reload or not.
    Error restart(bool denyReload);

    struct Passkey
    {
    };
    DbusDaemon(Passkey, std::filesystem::path root, bool ownsRoot);

  private:
    Error writeConfig(bool denyReload);
    Error launch();

    std::filesystem::path root_;
    bool ownsRoot_;
    pid_t pid_ = -1;
};

class FakePluginManager
{
  public:
    enum class Reply
    {
        token,      // one string: the programmed token
        error,      // an error reply with the programmed name and message
        twoStrings, // the token twice
        noValues,   // an empty reply
    };

    // tokenSource, when given, is in place before the first call can arrive.
    static Result<std::unique_ptr<FakePluginManager>>
    start(const std::string& address, std::function<std::string()> tokenSource = nullptr);

    FakePluginManager(const FakePluginManager&) = delete;
    FakePluginManager& operator=(const FakePluginManager&) = delete;
    FakePluginManager(FakePluginManager&&) = delete;
    FakePluginManager& operator=(FakePluginManager&&) = delete;
    ~FakePluginManager();

    void setToken(std::string token);
    // Runs on the bus thread for each token reply; nullptr: the programmed token.
    void setTokenSource(std::function<std::string()> issue);
    void setError(std::string name, std::string message);
    void setReply(Reply reply);
    // Held calls stay unanswered until releaseHeld() (or destruction).
    void holdReplies(bool hold);
    void releaseHeld();
    // Waits (real time, bounded) until at least n calls are held.
    bool waitForHeld(std::size_t n, std::chrono::milliseconds limit);
    [[nodiscard]] int calls() const;

    struct Passkey
    {
    };
    explicit FakePluginManager(Passkey) {}

  private:
    static int onMessage(sd_bus_message* m, void* userdata, sd_bus_error* retError);
    int answer(sd_bus_message* m);

    std::shared_ptr<BusConnection> conn_;
    mutable std::mutex mutex_;
    std::condition_variable heldChanged_;
    std::string token_ = "token";
    std::function<std::string()> tokenSource_;
    std::string errorName_ = "com.orlo.kovra.Error.Failed";
    std::string errorMessage_ = "no token";
    Reply reply_ = Reply::token;
    bool hold_ = false;
    int calls_ = 0;
    std::vector<sd_bus_message*> held_; // referenced; dispatcher thread only
    std::size_t heldCount_ = 0;
};

} // namespace tg::fakebus
