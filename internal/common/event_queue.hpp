#pragma once
// The event queue between the sensor event listener and the monitoring loop:
// first in, first out, room for kEventQueueCapacity texts, never closed.
// A push to a full queue waits; a pop from an empty queue waits. No text is
// ever dropped.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace tg
{

inline constexpr std::size_t kEventQueueCapacity = 4;

class EventQueue
{
  public:
    explicit EventQueue(std::size_t capacity = kEventQueueCapacity) : capacity_(capacity) {}

    void push(std::string text)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        notFull_.wait(lock, [this] { return items_.size() < capacity_; });
        items_.push_back(std::move(text));
        lock.unlock();
        notEmpty_.notify_one();
    }

    std::string pop()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        notEmpty_.wait(lock, [this] { return !items_.empty(); });
        std::string text = std::move(items_.front());
        items_.pop_front();
        lock.unlock();
        notFull_.notify_one();
        return text;
    }

    // Takes a text when one is waiting; false when the queue is empty.
    bool tryPop(std::string& out)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (items_.empty())
        {
            return false;
        }
        out = std::move(items_.front());
        items_.pop_front();
        lock.unlock();
        notFull_.notify_one();
        return true;
    }

    [[nodiscard]] std::size_t size() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }

  private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable notFull_;
    std::condition_variable notEmpty_;
    std::deque<std::string> items_;
};

} // namespace tg
