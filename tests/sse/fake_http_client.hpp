#pragma once
// An in-memory HttpClient for the event source's retry logic: it answers
// each send() with the next scripted step (a transport error or a response)
// and records every request. Once the script is used up, sends fail with
// exhausted().

#include "httpclient/http_client.hpp"
#include "sse/test_bodies.hpp"

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace tg::sse::testing
{

struct Step
{
    Error transport; // set: send fails with it
    int status = 200;
    std::string reason = "OK";
    std::shared_ptr<BodyReader> body; // nullptr: an empty body
};

inline Step transportError(Error err)
{
    return Step{std::move(err), 0, {}, nullptr};
}

inline Step reply(int status, std::string reason, std::shared_ptr<BodyReader> body = nullptr)
{
    return Step{Error(), status, std::move(reason), std::move(body)};
}

class FakeHttpClient final : public HttpClient
{
  public:
    static const Error& exhausted()
    {
        static const Error err = makeError("fake client: script exhausted");
        return err;
    }

    void push(Step step)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        script_.push_back(std::move(step));
    }

    // Runs inside send(), after the request was recorded.
    void onSend(std::function<void(std::size_t)> hook)
    {
        hook_ = std::move(hook);
    }

    Result<HttpResponse> send(const HttpRequest& request) override
    {
        Step step;
        std::size_t count = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
            count = requests_.size();
            if (script_.empty())
            {
                step = transportError(exhausted());
            }
            else
            {
                step = std::move(script_.front());
                script_.pop_front();
            }
        }
        if (hook_)
        {
            hook_(count);
        }
        if (step.transport)
        {
            return {HttpResponse{}, step.transport};
        }
        HttpResponse response;
        response.status = step.status;
        response.reason = step.reason;
        response.body = step.body ? step.body : std::make_shared<ScriptedBody>("");
        return {std::move(response), Error()};
    }

    void closeIdleConnections() override {}

    std::vector<HttpRequest> requests() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

  private:
    mutable std::mutex mutex_;
    std::deque<Step> script_;
    std::vector<HttpRequest> requests_;
    std::function<void(std::size_t)> hook_;
};

} // namespace tg::sse::testing
