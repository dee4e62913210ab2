#pragma once
// The simulator's control socket: a Unix stream socket on which each
// connection carries one command line and gets one reply text back, after
// which the simulator closes the connection. Used by `bmc-sim ctl`.

#include "common/error.hpp"

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace tg::bmcsim
{

class ControlServer
{
  public:
    using Handler = std::function<std::string(const std::string& line)>;

    // Listens on path (a stale socket file there is replaced) and serves
    // commands one at a time on a thread of its own.
    static Result<std::unique_ptr<ControlServer>> start(std::string path, Handler handler);
    ~ControlServer(); // stops, joins and removes the socket file
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;
    ControlServer(ControlServer&&) = delete;
    ControlServer& operator=(ControlServer&&) = delete;

    struct Passkey
    {
    };
    ControlServer(Passkey, std::string path, Handler handler, int listenFd, int wakeFd);

  private:
    void run();
    void serve(int fd);

    std::string path_;
    Handler handler_;
    int listenFd_;
    int wakeFd_;
    std::thread thread_;
};

// Sends one command line to the control socket at path; returns the reply.
Result<std::string> sendControl(const std::string& path, const std::string& line);

} // namespace tg::bmcsim
