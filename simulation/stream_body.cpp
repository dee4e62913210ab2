/*
 * A byte buffer that a reader drains in virtual time while other code appends to it, ends it or
 * closes it, with mutex_ guarding the shared state. A read that finds nothing leaves a pointer to
 * its own signal in waiting_, parks, and looks again once woken. Bytes appended before end are
 * still read ahead of its error, while close cuts them off.
 */
#include "stream_body.hpp"

#include <algorithm>

namespace tg::sim
{

Result<std::size_t> StreamBody::read(char* data, std::size_t size)
{
    for (;;)
    {
        Signal arrived;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_)
            {
                return {0, makeError("read body: use of closed connection")};
            }
            if (pos_ < data_.size())
            {
                const std::size_t n = std::min(size, data_.size() - pos_);
                data_.copy(data, n, pos_);
                pos_ += n;
                if (pos_ == data_.size())
                {
                    data_.clear();
                    pos_ = 0;
                }
                return {n, Error()};
            }
            if (end_)
            {
                return {0, *end_};
            }
            waiting_ = &arrived;
        }
        // Parked without the lock, since append, end and close need it to give the signal.
        const bool woken = scheduler_.park(&arrived, kNever);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The signal dies with this pass of the loop, so the pointer to it must be cleared
            // first.
            waiting_ = nullptr;
        }
        // With no deadline set, park comes back without the signal only after release.
        if (!woken)
        {
            return {0, makeError(std::string("read body: ") + kStoppingText)};
        }
    }
}

Error StreamBody::close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    if (waiting_ != nullptr)
    {
        waiting_->give();
    }
    return {};
}

void StreamBody::append(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || end_)
    {
        return;
    }
    data_ += text;
    if (waiting_ != nullptr)
    {
        waiting_->give();
    }
}

void StreamBody::end(const Error& err)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || end_)
    {
        return;
    }
    end_ = err;
    if (waiting_ != nullptr)
    {
        waiting_->give();
    }
}

bool StreamBody::open() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return !closed_ && !end_;
}

} // namespace tg::sim
