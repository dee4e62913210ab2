/*
 * Backs Worker with an operating system thread that starts as the handle is built.
 */
#include "common/worker.hpp"

#include <thread>

namespace tg
{

namespace
{

class ThreadHandle final : public Worker::Handle
{
  public:
    explicit ThreadHandle(std::function<void()> run) : thread_(std::move(run)) {}
    ~ThreadHandle() override
    {
        // Destroying a std::thread that is still joinable ends the process, so the destructor
        // waits for it first.
        ThreadHandle::join();
    }
    ThreadHandle(const ThreadHandle&) = delete;
    ThreadHandle& operator=(const ThreadHandle&) = delete;
    ThreadHandle(ThreadHandle&&) = delete;
    ThreadHandle& operator=(ThreadHandle&&) = delete;

    void join() override
    {
        // False after the first join, which makes a second one harmless.
        if (thread_.joinable())
        {
            thread_.join();
        }
    }

  private:
    std::thread thread_;
};

} // namespace

Worker Worker::onThread(std::function<void()> run)
{
    return Worker(std::make_unique<ThreadHandle>(std::move(run)));
}

} // namespace tg
