#pragma once
// An in-memory HttpClient for unit tests of request logic and of the event
// source's retries: each send() is answered with the next scripted reply (a
// transport error, or a status with a body), every request is recorded, and
// once the script is used up sends fail with exhausted(). Real TLS and
// sockets are covered by the transport tests and the end-to-end tests.

#include "httpclient/http_client.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tg::testing
{

class StringBody final : public BodyReader
{
  public:
    explicit StringBody(std::string data) : data_(std::move(data)) {}
    Result<std::size_t> read(char* out, std::size_t size) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
        {
            return {0, makeError("read on closed body")};
        }
        if (pos_ >= data_.size())
        {
            return {0, endOfStream()};
        }
        const std::size_t n = std::min(size, data_.size() - pos_);
        data_.copy(out, n, pos_);
        pos_ += n;
        return {n, Error()};
    }
    Error close() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        return {};
    }
    bool closed() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_;
    }

  private:
    mutable std::mutex mutex_;
    std::string data_;
    std::size_t pos_ = 0;
    bool closed_ = false;
};

struct ScriptedReply
{
    int status = 200;
    std::string body;
    Error transportError; // when set, send() fails with it
    std::string reason = "Scripted";
    std::shared_ptr<BodyReader> bodyReader{}; // when set, served instead of body
};

inline ScriptedReply transportError(Error err)
{
    return ScriptedReply{0, {}, std::move(err), {}, nullptr};
}

// A reply whose body is the given reader (nullptr: an empty body).
inline ScriptedReply reply(int status, std::string reason,
                           std::shared_ptr<BodyReader> body = nullptr)
{
    return ScriptedReply{status, {}, Error(), std::move(reason), std::move(body)};
}

class ScriptedHttpClient final : public HttpClient
{
  public:
    void push(ScriptedReply r)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        replies_.push_back(std::move(r));
    }
    void push(int status, std::string body = {})
    {
        push(ScriptedReply{status, std::move(body), Error()});
    }

    static const Error& exhausted()
    {
        static const Error err = makeError("no scripted reply");
        return err;
    }

    // Runs inside send(), after the request was recorded, with the number of
    // requests so far.
    void onSend(std::function<void(std::size_t)> hook)
    {
        hook_ = std::move(hook);
    }

    Result<HttpResponse> send(const HttpRequest& request) override
    {
        ScriptedReply r;
        std::size_t count = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
            count = requests_.size();
            if (!replies_.empty())
            {
                r = std::move(replies_.front());
                replies_.pop_front();
            }
            else
            {
                r.transportError = exhausted();
            }
        }
        if (hook_)
        {
            hook_(count);
        }
        if (r.transportError)
        {
            return {{}, r.transportError};
        }
        HttpResponse res;
        res.status = r.status;
        res.reason = std::move(r.reason);
        if (r.bodyReader)
        {
            res.body = std::move(r.bodyReader);
        }
        else
        {
            auto body = std::make_shared<StringBody>(std::move(r.body));
            std::lock_guard<std::mutex> lock(mutex_);
            bodies_.push_back(body);
            res.body = body;
        }
        return {std::move(res), Error()};
    }
    void closeIdleConnections() override {}
    void shutdown() override {}

    std::vector<HttpRequest> requests() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    // True when every string body handed out has been closed.
    bool allBodiesClosed() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& b : bodies_)
        {
            if (!b->closed())
            {
                return false;
            }
        }
        return true;
    }

  private:
    mutable std::mutex mutex_;
    std::deque<ScriptedReply> replies_;
    std::vector<HttpRequest> requests_;
    std::vector<std::shared_ptr<StringBody>> bodies_;
    std::function<void(std::size_t)> hook_;
};

} // namespace tg::testing
