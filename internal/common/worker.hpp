#pragma once
// A thread of the service's own, as a Clock starts it: joined by join() or,
// at the latest, by the destructor. The real clock runs it on an operating
// system thread; a simulated clock may run it among its other waits.

#include <functional>
#include <memory>

namespace tg
{

class Worker
{
  public:
    // What a clock hands back for a started worker: join() returns once the
    // worker's function has returned.
    class Handle
    {
      public:
        Handle() = default;
        Handle(const Handle&) = delete;
        Handle& operator=(const Handle&) = delete;
        Handle(Handle&&) = delete;
        Handle& operator=(Handle&&) = delete;
        virtual ~Handle() = default;
        virtual void join() = 0;
    };

    Worker() = default;
    explicit Worker(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    Worker(Worker&&) noexcept = default;
    Worker& operator=(Worker&& other) noexcept
    {
        if (this != &other)
        {
            join();
            handle_ = std::move(other.handle_);
        }
        return *this;
    }
    ~Worker()
    {
        join();
    }

    [[nodiscard]] bool joinable() const
    {
        return handle_ != nullptr;
    }
    void join()
    {
        if (handle_)
        {
            handle_->join();
            handle_.reset();
        }
    }

    // An operating system thread running run.
    static Worker onThread(std::function<void()> run);

  private:
    std::unique_ptr<Handle> handle_;
};

} // namespace tg
