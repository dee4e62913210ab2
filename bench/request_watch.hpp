#pragma once
// Tells when a request with a given target reaches the fake controller: a
// thread of its own waits on the controller's record (which wakes it as each
// request is recorded, before it is answered) and takes the time at once.
// Start it after clearing the record; the destructor stops and joins it.

#include "fakebmc/fake_controller.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tg::bench
{

class RequestWatch
{
  public:
    RequestWatch(fakebmc::FakeController& bmc, std::string target);
    ~RequestWatch();
    RequestWatch(const RequestWatch&) = delete;
    RequestWatch& operator=(const RequestWatch&) = delete;
    RequestWatch(RequestWatch&&) = delete;
    RequestWatch& operator=(RequestWatch&&) = delete;

    // When the request arrived, or nothing when it did not within limit.
    std::optional<std::chrono::steady_clock::time_point> wait(std::chrono::milliseconds limit);

  private:
    void run();

    fakebmc::FakeController& bmc_;
    const std::string target_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::optional<std::chrono::steady_clock::time_point> seen_;
    std::thread thread_;
};

} // namespace tg::bench
