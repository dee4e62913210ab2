#pragma once
// Test fixture for the management client: a temp dir, a fake controller on a
// real Unix socket in it (its CA written there) and a client trusting it.

#include "common/https_unix_client.hpp"
#include "fakebmc/fake_controller.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace tg::testing
{

class TempDir
{
  public:
    TempDir()
    {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tg-transport-XXXXXX";
        if (::mkdtemp(tmpl.data()) != nullptr)
        {
            path_ = tmpl;
        }
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    TempDir(TempDir&&) = delete;
    TempDir& operator=(TempDir&&) = delete;

    [[nodiscard]] std::string file(const std::string& name) const
    {
        return path_ + "/" + name;
    }
    [[nodiscard]] const std::string& path() const
    {
        return path_;
    }

  private:
    std::string path_;
};

class TransportTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.path().empty());
        startController({});
        auto [c, err] = HttpsUnixClient::create(dir.file("bmc.sock"), dir.file("ca.pem"));
        ASSERT_FALSE(err) << err.text();
        client = std::move(c);
    }

    void startController(const fakebmc::CertOptions& cert)
    {
        bmc.reset();
        auto [b, err] =
            fakebmc::FakeController::start({dir.file("bmc.sock"), dir.file("ca.pem"), cert});
        ASSERT_FALSE(err) << err.text();
        bmc = std::move(b);
    }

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

    TempDir dir;
    std::unique_ptr<fakebmc::FakeController> bmc;
    std::unique_ptr<HttpsUnixClient> client;
};

} // namespace tg::testing
