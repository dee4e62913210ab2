/*
 * Runs a private dbus-daemon as a child process and plays a token-issuing service on a bus for
 * tests. DbusDaemon prepares a root directory, writes the configuration, spawns the daemon and
 * waits for its address line before start() returns, so clients can connect at once. Its pid_ is
 * the state behind freezing, stopping and restarting. FakePluginManager claims a bus name and
 * answers method calls on the connection's dispatcher thread, while test threads change the reply
 * settings under mutex_. Calls can be parked in held_ and answered later, which is why that list
 * is handled through the dispatcher.
 */
#include "fakebus/dbus_daemon.hpp"

#include "common/text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

extern char** environ;

namespace tg::fakebus
{
namespace
{

constexpr const char* kDaemonBinary = "dbus-daemon";
// Used twice and must agree: launch() duplicates the pipe's write end to this descriptor in the
// child, and --print-address names it.
constexpr int kAddressFd = 3;
constexpr std::chrono::milliseconds kStartLimit{5000};

constexpr const char* kManagerName = "com.orlo.kovra.PluginMgr1";
constexpr const char* kManagerPath = "/com/orlo/kovra/PluginTokenMgr1/Token";
constexpr const char* kManagerInterface = "com.orlo.kovra.gethttptoken";

// Takes the error number as an argument instead of reading errno, because posix_spawnp returns its
// error rather than setting errno.
Error errnoError(std::string_view what, int e)
{
    return makeError(lineStyle(what, std::system_category().message(e)));
}

std::string configText(const std::filesystem::path& socket, bool denyReload)
{
    std::string text =
        R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" +
        socket.string() +
        R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
)";
    // Mandatory policies are applied after the default ones, so this deny overrides the broad
    // allow rules above. Only ReloadConfig is refused; other calls to the bus driver still work.
    if (denyReload)
    {
        text += R"(  <policy context="mandatory">
    <deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"
          send_member="ReloadConfig"/>
  </policy>
)";
    }
    text += "</busconfig>\n";
    return text;
}

// Reads the address line that the daemon prints once it listens.
bool awaitAddress(int fd)
{
    std::string line;
    // One deadline covers the whole line: if a first read with no newline arrives after 2000 ms,
    // the next poll gets at most 3000 ms.
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (line.find('\n') == std::string::npos)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
        {
            return false;
        }
        std::array<char, 256> buf{};
        const ssize_t n = read(fd, buf.data(), buf.size());
        // Zero means end of file: the daemon exited before it printed an address, so startup fails
        // right away instead of using up the limit.
        if (n <= 0)
        {
            return false;
        }
        line.append(buf.data(), static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

DbusDaemon::DbusDaemon(Passkey, std::filesystem::path root, bool ownsRoot) :
    root_(std::move(root)), ownsRoot_(ownsRoot)
{
}

Result<std::unique_ptr<DbusDaemon>> DbusDaemon::start(Options options)
{
    bool ownsRoot = false;
    if (options.root.empty())
    {
        const char* tmp = std::getenv("TMPDIR");
        // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the X characters in place,
        // so pattern afterwards holds the real directory name.
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tg-dbus-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
        {
            return {nullptr, errnoError("mkdtemp:", errno)};
        }
        options.root = pattern;
        ownsRoot = true;
    }
    // The object exists before the remaining steps so that each failure return below runs its
    // destructor, which stops a running child and removes an owned root.
    auto daemon = std::make_unique<DbusDaemon>(Passkey{}, options.root, ownsRoot);
    std::error_code ec;
    std::filesystem::create_directories(daemon->socketPath().parent_path(), ec);
    if (ec)
    {
        return {nullptr, makeError(lineStyle("create_directories:", ec.message()))};
    }
    if (Error err = daemon->writeConfig(options.denyReload))
    {
        return {nullptr, err};
    }
    if (Error err = daemon->launch())
    {
        return {nullptr, err};
    }
    return {std::move(daemon), Error()};
}

DbusDaemon::~DbusDaemon()
{
    // The daemon must be gone before its directory is deleted. A root supplied by the caller is
    // left in place, with its configuration and log.
    stop();
    if (ownsRoot_)
    {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
}

std::filesystem::path DbusDaemon::socketPath() const
{
    return root_ / "run/dbus/system_bus_socket";
}

std::string DbusDaemon::address() const
{
    return "unix:path=" + socketPath().string();
}

Error DbusDaemon::writeConfig(bool denyReload)
{
    std::ofstream config(root_ / "dbus-system.conf", std::ios::trunc);
    config << configText(socketPath(), denyReload);
    // Closing before the check flushes the buffer, so a write that fails only at that point, such
    // as on a full disk, is reported too.
    config.close();
    if (!config)
    {
        return makeError("cannot write the daemon configuration");
    }
    return Error();
}

Error DbusDaemon::launch()
{
    std::error_code ec;
    // A killed daemon leaves its socket file behind, and binding to an existing path fails, so it
    // is removed before each launch. A missing file is no error.
    std::filesystem::remove(socketPath(), ec);
    std::array<int, 2> pipeFds{};
    // Close-on-exec keeps both pipe ends out of the daemon and other spawned programs; the copy
    // made by dup2 does not inherit the flag and stays open.
    if (pipe2(pipeFds.data(), O_CLOEXEC) != 0)
    {
        return errnoError("pipe2:", errno);
    }
    const std::string configArg = "--config-file=" + (root_ / "dbus-system.conf").string();
    const std::string printArg = "--print-address=" + std::to_string(kAddressFd);
    // With --nofork the spawned process is the daemon itself, so pid_ is the right target for
    // signals and waitpid.
    std::array<std::string, 6> args{kDaemonBinary, configArg,    "--nofork",
                                    "--nopidfile", "--nosyslog", printArg};
    // The pointers refer into args, which must stay alive and unchanged until the spawn. The extra
    // element stays null and ends the list.
    std::array<char*, args.size() + 1> argv{};
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        argv.at(i) = args.at(i).data();
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], kAddressFd);
    // The daemon's own complaints go to a file in the root, not the test log.
    const std::string logPath = (root_ / "dbus-daemon.log").string();
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = -1;
    // The daemon starts with an empty signal mask and default handlers for
    // the usual termination signals, whatever the caller blocks or ignores.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t terminating;
    sigemptyset(&terminating);
    sigaddset(&terminating, SIGTERM);
    sigaddset(&terminating, SIGINT);
    sigaddset(&terminating, SIGHUP);
    posix_spawnattr_setsigdefault(&attr, &terminating);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int rc = posix_spawnp(&pid, kDaemonBinary, &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up its write end; otherwise the read in awaitAddress() would not see end of
    // file when the daemon dies early.
    close(pipeFds[1]);
    if (rc != 0)
    {
        close(pipeFds[0]);
        return errnoError("posix_spawnp dbus-daemon:", rc);
    }
    // Stored before the wait so that stop() can kill and reap a daemon that started but did not
    // report in time.
    pid_ = pid;
    const bool ready = awaitAddress(pipeFds[0]);
    close(pipeFds[0]);
    if (!ready)
    {
        stop();
        return makeError("dbus-daemon did not start listening");
    }
    return Error();
}

// A stopped process keeps its sockets open, so clients see a bus that does not respond rather than
// a disconnect. The pid_ check matters here and in resume(): kill() with -1 would signal every
// process the caller may signal.
void DbusDaemon::freeze()
{
    if (pid_ > 0)
    {
        kill(pid_, SIGSTOP);
    }
}

void DbusDaemon::resume()
{
    if (pid_ > 0)
    {
        kill(pid_, SIGCONT);
    }
}

void DbusDaemon::stop()
{
    if (pid_ <= 0)
    {
        return;
    }
    // SIGKILL: the daemon keeps no state worth a clean exit, and a stop must
    // never wait on a daemon that is slow to handle SIGTERM.
    kill(pid_, SIGKILL);
    int status = 0;
    // Reaps the child so that no zombie remains, retrying when a signal interrupts the wait.
    // Resetting pid_ then makes another stop() a no-op.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR)
    {
    }
    pid_ = -1;
}

// Reuses the configuration and socket path, so address() stays valid, but existing connections are
// lost and clients must connect again.
Error DbusDaemon::restart()
{
    stop();
    return launch();
}

Error DbusDaemon::restart(bool denyReload)
{
    // The daemon reads its configuration at startup, so the file is rewritten between stop and
    // launch. If writing fails, no daemon is left running.
    stop();
    if (Error err = writeConfig(denyReload))
    {
        return err;
    }
    return launch();
}

// ---- FakePluginManager ----

Result<std::unique_ptr<FakePluginManager>>
FakePluginManager::start(const std::string& address, std::function<std::string()> tokenSource)
{
    auto [conn, err] = BusConnection::openAddress(address);
    if (err)
    {
        return {nullptr, err};
    }
    auto fake = std::make_unique<FakePluginManager>(Passkey{});
    // The token source and connection are set before the handler is registered, since a call could
    // reach it on the dispatcher thread from then on.
    fake->tokenSource_ = std::move(tokenSource);
    fake->conn_ = conn;
    err = conn->exportHandler(kManagerPath, kManagerInterface, &FakePluginManager::onMessage,
                              fake.get());
    if (err)
    {
        return {nullptr, err};
    }
    // The name is requested after the handler is exported, so a client that sees the name appear
    // finds the object ready. Flag 4 asks the bus not to queue for a taken name, and reply 1 means
    // primary owner; other codes become an error.
    std::uint32_t code = 0;
    err = conn->call(
        {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName"},
        [](sd_bus_message* m) { return sd_bus_message_append(m, "su", kManagerName, 4U); },
        [&code](sd_bus_message* m) {
            return sd_bus_message_read(m, "u", &code) < 0 ? makeError("bad RequestName reply")
                                                          : Error();
        });
    if (!err && code != 1)
    {
        err = makeError(std::string(kManagerName) + " is owned elsewhere");
    }
    if (err)
    {
        return {nullptr, err};
    }
    return {std::move(fake), Error()};
}

FakePluginManager::~FakePluginManager()
{
    if (!conn_)
    {
        return;
    }
    // Held messages are referenced on the dispatcher thread; drop them there.
    conn_->runOnBus(
        [this](sd_bus*)
        {
            for (sd_bus_message* m : held_)
            {
                sd_bus_message_unref(m);
            }
            held_.clear();
        });
    conn_.reset();
}

// Also switches the reply kind back to token, undoing an earlier setError() or setReply(). While a
// token source is set, its result is sent instead of this text.
void FakePluginManager::setToken(std::string token)
{
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
    reply_ = Reply::token;
}

// An empty function turns the source off, and answer() goes back to the fixed token.
void FakePluginManager::setTokenSource(std::function<std::string()> issue)
{
    std::lock_guard lock(mutex_);
    tokenSource_ = std::move(issue);
    reply_ = Reply::token;
}

void FakePluginManager::setError(std::string name, std::string message)
{
    std::lock_guard lock(mutex_);
    errorName_ = std::move(name);
    errorMessage_ = std::move(message);
    reply_ = Reply::error;
}

void FakePluginManager::setReply(Reply reply)
{
    std::lock_guard lock(mutex_);
    reply_ = reply;
}

// Affects only calls that arrive afterwards; turning it off does not answer those already held,
// which releaseHeld() does.
void FakePluginManager::holdReplies(bool hold)
{
    std::lock_guard lock(mutex_);
    hold_ = hold;
}

void FakePluginManager::releaseHeld()
{
    // Holding ends first, so new calls are answered directly instead of joining the list being
    // drained.
    holdReplies(false);
    conn_->runOnBus(
        [this](sd_bus*)
        {
            for (sd_bus_message* m : held_)
            {
                // answer() locks mutex_ itself, so the lock below is taken only after the loop.
                // Held calls get the reply settings in force at release, not those at arrival.
                answer(m);
                sd_bus_message_unref(m);
            }
            held_.clear();
            std::lock_guard lock(mutex_);
            heldCount_ = 0;
        });
}

bool FakePluginManager::waitForHeld(std::size_t n, std::chrono::milliseconds limit)
{
    std::unique_lock lock(mutex_);
    // Waits on heldCount_, the mutex-guarded count of held_, so the test thread does not touch the
    // list itself. The count restarts at 0 after releaseHeld(), so n refers to the current batch.
    return heldChanged_.wait_for(lock, limit, [&] { return heldCount_ >= n; });
}

int FakePluginManager::calls() const
{
    std::lock_guard lock(mutex_);
    return calls_;
}

int FakePluginManager::onMessage(sd_bus_message* m, void* userdata, sd_bus_error* /*retError*/)
{
    // Returning 0 tells sd-bus the message was not handled here, so it can look further; a
    // positive value ends the processing.
    if (sd_bus_message_is_method_call(m, kManagerInterface, "GetHTTPToken") <= 0)
    {
        return 0;
    }
    auto* self = static_cast<FakePluginManager*>(userdata);
    {
        std::lock_guard lock(self->mutex_);
        ++self->calls_;
        if (self->hold_)
        {
            // sd-bus drops its own reference after the callback, so a held message needs one of
            // its own, released after the answer or in the destructor.
            self->held_.push_back(sd_bus_message_ref(m));
            ++self->heldCount_;
            self->heldChanged_.notify_all();
            return 1;
        }
    }
    // Reached with the lock released, since answer() takes the same non-recursive mutex.
    return self->answer(m);
}

int FakePluginManager::answer(sd_bus_message* m)
{
    std::string token;
    std::string errorName;
    std::string errorMessage;
    Reply reply = Reply::token;
    std::function<std::string()> tokenSource;
    {
        // The settings are copied under the lock and used after it, so a token source may be slow
        // or call the setters without deadlock.
        std::lock_guard lock(mutex_);
        token = token_;
        errorName = errorName_;
        errorMessage = errorMessage_;
        reply = reply_;
        tokenSource = tokenSource_;
    }
    // The source runs only for a plain token reply; twoStrings sends the fixed token twice.
    if (tokenSource && reply == Reply::token)
    {
        token = tokenSource();
    }
    int r = 0;
    switch (reply)
    {
        case Reply::token:
            r = sd_bus_reply_method_return(m, "s", token.c_str());
            break;
        case Reply::error:
            // The message goes through "%s" so that percent signs in it are not read as format
            // directives.
            r = sd_bus_reply_method_errorf(m, errorName.c_str(), "%s", errorMessage.c_str());
            break;
        case Reply::twoStrings:
            r = sd_bus_reply_method_return(m, "ss", token.c_str(), token.c_str());
            break;
        case Reply::noValues:
            r = sd_bus_reply_method_return(m, "");
            break;
    }
    // Success is turned into 1 because 0 would mean "not handled" to sd-bus; negative errors are
    // passed on.
    return r < 0 ? r : 1;
}

} // namespace tg::fakebus
