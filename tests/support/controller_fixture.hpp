#pragma once
// Test fixture for code that talks to the controller over real TLS: a temp
// dir, the fake controller listening on a Unix socket in it (its CA written
// to ca.pem there) and a management client trusting that CA. The socket's
// path inside the dir is the fixture's choice ("bmc.sock" unless told);
// missing parent directories are made. TearDown drops the client, then the
// controller; the dir goes last. Link tg_test_controller.

#include "fakebmc/fake_controller.hpp"
#include "httpclient/https_unix_client.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tg::testing
{

class ControllerFixture : public ::testing::Test
{
  protected:
    explicit ControllerFixture(std::string_view prefix = "tg-controller",
                               std::string socket = "bmc.sock") :
        dir(prefix),
        socket_(std::move(socket))
    {
    }

    void SetUp() override
    {
        ASSERT_FALSE(dir.path().empty()) << "no temp dir";
        ASSERT_NO_FATAL_FAILURE(startController({}));
        auto [c, err] = HttpsUnixClient::create(dir.file(socket_), dir.file("ca.pem"));
        ASSERT_FALSE(err) << err.text();
        client = std::move(c);
    }

    void TearDown() override
    {
        client.reset();
        bmc.reset();
    }

    // Starts the controller, or starts it again with another leaf; a new CA
    // is written, which a client made before does not trust.
    void startController(const fakebmc::CertOptions& cert)
    {
        bmc.reset();
        std::error_code ec;
        std::filesystem::create_directories((dir.path() / socket_).parent_path(), ec);
        auto [b, err] =
            fakebmc::FakeController::start({dir.file(socket_), dir.file("ca.pem"), cert});
        ASSERT_FALSE(err) << err.text();
        bmc = std::move(b);
    }

    TempDir dir;
    std::unique_ptr<fakebmc::FakeController> bmc;
    std::unique_ptr<HttpsUnixClient> client;

  private:
    std::string socket_;
};

} // namespace tg::testing
