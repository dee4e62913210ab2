#include "common/clock.hpp"

#include <thread>

namespace tg
{

void Signal::give()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        given_ = true;
    }
    cv_.notify_all();
}

bool Signal::given() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return given_;
}

bool Signal::waitFor(Duration d)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (d <= Duration::zero())
    {
        return given_;
    }
    return cv_.wait_for(lock, d, [this] { return given_; });
}

void Signal::wait()
{
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return given_; });
}

namespace
{

class ThreadHandle final : public Worker::Handle
{
  public:
    explicit ThreadHandle(std::function<void()> run) : thread_(std::move(run)) {}
    ~ThreadHandle() override
    {
        ThreadHandle::join();
    }
    ThreadHandle(const ThreadHandle&) = delete;
    ThreadHandle& operator=(const ThreadHandle&) = delete;
    ThreadHandle(ThreadHandle&&) = delete;
    ThreadHandle& operator=(ThreadHandle&&) = delete;

    void join() override
    {
        if (thread_.joinable())
        {
            thread_.join();
        }
    }

  private:
    std::thread thread_;
};

class RealClock final : public Clock
{
  public:
    TimePoint now() override
    {
        return std::chrono::steady_clock::now();
    }
    void sleepFor(Duration d) override
    {
        if (d > Duration::zero())
        {
            std::this_thread::sleep_for(d);
        }
    }
    bool waitFor(Signal& s, Duration d) override
    {
        return s.waitFor(d);
    }
};

} // namespace

Worker Worker::onThread(std::function<void()> run)
{
    return Worker(std::make_unique<ThreadHandle>(std::move(run)));
}

Clock& realClock()
{
    static RealClock clock;
    return clock;
}

} // namespace tg
