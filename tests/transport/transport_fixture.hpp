#pragma once
// Test fixture for the management client: the controller fixture (a temp
// dir, the fake controller on a real Unix socket in it, a client trusting its
// CA) with helpers for single requests.

#include "support/controller_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace tg::testing
{

// n in lower-case hexadecimal, as a chunk size or a length is written.
inline std::string hex(std::uint64_t n)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(n));
    return buf;
}

class TransportTest : public ControllerFixture
{
  protected:
    TransportTest() : ControllerFixture("tg-transport") {}

    static HttpRequest get(const std::string& target)
    {
        auto [req, err] = newRequest("GET", target);
        EXPECT_FALSE(err) << err.text();
        return req;
    }

    // The response, asserted to have come without a transport error.
    HttpResponse exchange(const HttpRequest& req)
    {
        auto [res, err] = client->send(req);
        EXPECT_FALSE(err) << err.text();
        return res;
    }

    // send() and read the whole body.
    std::string fetch(const std::string& target)
    {
        auto res = exchange(get(target));
        if (!res.body)
        {
            return {};
        }
        auto [body, err] = readAll(*res.body);
        EXPECT_FALSE(err) << err.text();
        return body;
    }
};

} // namespace tg::testing
