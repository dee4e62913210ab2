/*
 * Brings up the private bus that the tests run on and makes small client calls against it.
 * startBus works in dependency order: daemon, then the environment pointing at it, then the
 * plug-in manager on its address, and last the output capture. nameOwner, introspect, ping and
 * machineId share one lazily opened connection, while requestName takes the connection that is to
 * own the name. ScopedEnv undoes the environment changes when the fixture ends.
 */
#include "vrn/bus_fixture.hpp"

#include "common/log.hpp"
#include "pluginhelper/bus/vrn.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

namespace tg::test
{

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name)
{
    // Copied before the variable changes, since setenv or unsetenv may invalidate the pointer
    // getenv returned. old_ stays empty if the variable was unset, which the destructor keeps
    // apart from an empty value.
    if (const char* old = std::getenv(name))
    {
        old_ = old;
    }
    if (value != nullptr)
    {
        setenv(name, value, 1);
    }
    else
    {
        unsetenv(name);
    }
}

ScopedEnv::~ScopedEnv()
{
    if (old_)
    {
        setenv(name_.c_str(), old_->c_str(), 1);
    }
    else
    {
        unsetenv(name_.c_str());
    }
}

void BusFixture::startBus(DbusDaemon::Options options)
{
    // On a repeated call the manager and the client go before the daemon they are connected to.
    manager_.reset();
    client_.reset();
    daemon_.reset();
    auto [daemon, err] = DbusDaemon::start(std::move(options));
    // A failed ASSERT returns from startBus only; when called from SetUp it also keeps the test
    // body from running.
    ASSERT_FALSE(err) << err.text();
    daemon_ = std::move(daemon);
    // Must come before make_unique. Otherwise the new ScopedEnv would save the previous daemon's
    // root as its old value, and the previous object's destructor would then overwrite the new
    // setting.
    root_.reset();
    root_ = std::make_unique<ScopedEnv>("THERMAL_GUARD_ROOT", daemon_->root().c_str());
    // As the entry point does before any registration.
    useSystemBusAddress();
    auto [manager, managerErr] = FakePluginManager::start(daemon_->address());
    ASSERT_FALSE(managerErr) << managerErr.text();
    manager_ = std::move(manager);
    out_.reset(); // the old capture ends before the new one starts
    out_ = std::make_unique<StdoutCapture>();
}

std::shared_ptr<BusConnection> BusFixture::client()
{
    // Opened on first use and kept, so a test that restarts the daemon has to reset client_ to
    // reach the new one.
    if (!client_)
    {
        auto [conn, err] = BusConnection::openAddress(daemon_->address());
        EXPECT_FALSE(err) << err.text();
        client_ = conn;
    }
    return client_;
}

Result<std::string> BusFixture::nameOwner(const std::string& name)
{
    std::string owner;
    const Error err = client()->call(
        {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner"},
        [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", name.c_str()); },
        [&](sd_bus_message* m)
        {
            const char* s = nullptr;
            if (sd_bus_message_read(m, "s", &s) < 0)
            {
                return makeError("bad GetNameOwner reply");
            }
            // s points into the reply message, so the text is copied while the message is still
            // there.
            owner = s;
            return Error();
        });
    return {owner, err};
}

Result<std::string> BusFixture::introspect(const std::string& destination, const std::string& path)
{
    std::string doc;
    const Error err =
        client()->call({destination, path, "org.freedesktop.DBus.Introspectable", "Introspect"}, {},
                       [&](sd_bus_message* m)
                       {
                           const char* s = nullptr;
                           if (sd_bus_message_read(m, "s", &s) < 0)
                           {
                               return makeError("bad Introspect reply");
                           }
                           doc = s;
                           return Error();
                       });
    return {doc, err};
}

Error BusFixture::ping(const std::string& destination, const std::string& path)
{
    return client()->call({destination, path, "org.freedesktop.DBus.Peer", "Ping"});
}

Result<std::string> BusFixture::machineId(const std::string& destination, const std::string& path)
{
    std::string id;
    const Error err =
        client()->call({destination, path, "org.freedesktop.DBus.Peer", "GetMachineId"}, {},
                       [&](sd_bus_message* m)
                       {
                           const char* s = nullptr;
                           if (sd_bus_message_read(m, "s", &s) < 0)
                           {
                               return makeError("bad GetMachineId reply");
                           }
                           id = s;
                           return Error();
                       });
    return {id, err};
}

Result<std::uint32_t> BusFixture::requestName(BusConnection& conn, const std::string& name)
{
    std::uint32_t code = 0;
    const Error err = conn.call(
        {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName"},
        [&](sd_bus_message* m) { return sd_bus_message_append(m, "su", name.c_str(), 4U); },
        [&](sd_bus_message* m)
        { return sd_bus_message_read(m, "u", &code) < 0 ? makeError("bad reply") : Error(); });
    return {code, err};
}

} // namespace tg::test
