#pragma once
// The event queue between the sensor event listener and the monitoring loop:
// first in, first out, room for kEventQueueCapacity texts, never closed.
// push() to a full queue waits (through the injected Clock when one is
// given); pop() from an empty queue waits; popFor() waits at most a given
// time on the injected Clock. tryPush() never waits: it
// refuses a text when the queue is full. A text once queued is never dropped.
//
// EventWriter is the writing end alone, as the listener sees it, so that a
// writer can be handed a wrapper that notes what goes through.

#include "common/clock.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tg
{

inline constexpr std::size_t kEventQueueCapacity = 4;
// A clocked write to a full queue looks again at least this often.
inline constexpr Duration kRoomWaitStep = std::chrono::seconds(60);

class EventWriter
{
  public:
    EventWriter() = default;
    EventWriter(const EventWriter&) = delete;
    EventWriter& operator=(const EventWriter&) = delete;
    EventWriter(EventWriter&&) = delete;
    EventWriter& operator=(EventWriter&&) = delete;
    virtual ~EventWriter() = default;

    // Puts text on the queue, waiting while the queue is full.
    virtual void push(std::string text) = 0;
};

class EventQueue final : public EventWriter
{
  public:
    explicit EventQueue(std::size_t capacity = kEventQueueCapacity) : capacity_(capacity) {}

    void push(std::string text) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        notFull_.wait(lock, [this] { return stopped_ || items_.size() < capacity_; });
        if (stopped_)
        {
            return;
        }
        add(std::move(text));
        lock.unlock();
        notEmpty_.notify_one();
    }

    // The same, waiting on clock: a full queue is waited on in steps of
    // kRoomWaitStep, each ended early by a take or by stop().
    void push(std::string text, Clock& clock)
    {
        for (;;)
        {
            Signal room;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (stopped_)
                {
                    return;
                }
                if (items_.size() < capacity_)
                {
                    add(std::move(text));
                    lock.unlock();
                    notEmpty_.notify_one();
                    return;
                }
                roomWaits_.push_back(&room);
            }
            clock.waitFor(room, kRoomWaitStep);
            std::lock_guard<std::mutex> lock(mutex_);
            roomWaits_.erase(std::remove(roomWaits_.begin(), roomWaits_.end(), &room),
                             roomWaits_.end());
        }
    }
    // Puts text on the queue when there is room; false (and nothing queued)
    // when the queue is full. Never waits.
    bool tryPush(std::string text)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (items_.size() >= capacity_)
        {
            return false;
        }
        add(std::move(text));
        lock.unlock();
        notEmpty_.notify_one();
        return true;
    }

    std::string pop()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        notEmpty_.wait(lock, [this] { return !items_.empty(); });
        return takeFront(lock);
    }

    // Takes the next text, waiting at most d on clock for one to arrive;
    // nothing when none came. A text already waiting is taken without any
    // wait on the clock.
    std::optional<std::string> popFor(Clock& clock, Duration d)
    {
        Signal arrived;
        return popFor(clock, d, arrived);
    }

    // The same, with the signal that the wait is on: the queue gives it when
    // a text arrives, and the caller may give it to end the wait early. A
    // signal serves one wait only.
    std::optional<std::string> popFor(Clock& clock, Duration d, Signal& arrived)
    {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!items_.empty())
            {
                return takeFront(lock);
            }
            arrivals_.push_back(&arrived);
        }
        clock.waitFor(arrived, d);
        std::unique_lock<std::mutex> lock(mutex_);
        arrivals_.erase(std::remove(arrivals_.begin(), arrivals_.end(), &arrived), arrivals_.end());
        if (items_.empty())
        {
            return std::nullopt;
        }
        return takeFront(lock);
    }

    // Takes a text when one is waiting; false when the queue is empty.
    bool tryPop(std::string& out)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (items_.empty())
        {
            return false;
        }
        out = takeFront(lock);
        return true;
    }

    // The service is stopping: writes that wait return, queueing nothing, and
    // so does every later push(). Texts already queued stay.
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
            giveRoom();
        }
        notFull_.notify_all();
    }

    [[nodiscard]] std::size_t size() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }

  private:
    // Called with the lock held.
    void add(std::string text)
    {
        items_.push_back(std::move(text));
        for (Signal* s : arrivals_)
        {
            s->give();
        }
    }

    // Called with the lock held: wakes the clocked writers waiting for room.
    void giveRoom()
    {
        for (Signal* s : roomWaits_)
        {
            s->give();
        }
    }
    // Called with the lock held; releases it.
    std::string takeFront(std::unique_lock<std::mutex>& lock)
    {
        std::string text = std::move(items_.front());
        items_.pop_front();
        giveRoom();
        lock.unlock();
        notFull_.notify_one();
        return text;
    }

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable notFull_;
    std::condition_variable notEmpty_;
    std::deque<std::string> items_;
    bool stopped_ = false;
    // Waits of popFor() in progress, each told when a text arrives.
    std::vector<Signal*> arrivals_;
    // Clocked writers waiting for room, each told when a text is taken.
    std::vector<Signal*> roomWaits_;
};

} // namespace tg
