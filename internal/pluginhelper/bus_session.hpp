#pragma once
// BusSession: the service's registration on the system bus and its token
// calls, kept alive across a restart of the bus daemon.
//
// What it promises:
//  - It starts from the connection of a successful DbusWatchdogInit.
//  - token() calls GetToken on the current connection. When the bus daemon
//    has closed that connection (it was restarted), the bus name and the
//    exported object went with it: token() first registers again with
//    DbusWatchdogInit (same instance name, same printed lines) and then asks
//    the new connection. A registration that fails is tried again at the
//    next token() call; until then token() returns the registration's error.
//  - Safe from any thread. One registration runs at a time; no lock is held
//    while GetToken waits for the plug-in manager.
//  - connection() is the current connection (kept until the session ends).

#include "common/error.hpp"
#include "pluginhelper/bus_connection.hpp"
#include "pluginhelper/vrn.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tg
{

class BusSession
{
  public:
    // Registers on the bus; DbusWatchdogInit outside tests.
    using Register = std::function<WatchdogInit()>;

    BusSession(std::shared_ptr<BusConnection> registered, Register registerAgain);

    Result<std::string> token();
    [[nodiscard]] std::shared_ptr<BusConnection> connection();

  private:
    Result<std::shared_ptr<BusConnection>> usableConnection();

    Register register_;
    std::mutex mutex_;
    std::shared_ptr<BusConnection> conn_;
    bool registered_ = true;
};

} // namespace tg
