// Which CA files make the management client trust the controller: any
// certificate of the file is an anchor (root, intermediate, the leaf
// itself), and the name "localhost" is checked whatever the anchor.
#include "transport_fixture.hpp"

#include <fstream>

namespace tg::testing
{
namespace
{

using fakebmc::Reply;

// Which certificate is written to the client's CA file. What the controller sends is chosen
// separately, by Case::served.
enum class Anchor
{
    Root,
    Intermediate,
    Leaf,
    UnrelatedCa,
};

TEST_F(TransportTest, AnyCertificateOfTheCaFileIsATrustAnchor)
{
    struct Case
    {
        const char* what;
        fakebmc::CertOptions served;
        Anchor anchor;
        bool trusted;
    };
    // Trust needs both a path from the sent leaf to the anchor and a matching name. An
    // intermediate as anchor fails when the root issued the leaf directly, since it is not in that
    // chain; the "otherhost" rows fail although their anchor fits.
    const std::vector<Case> cases = {
        {"root; leaf issued by the root", {}, Anchor::Root, true},
        {"root; leaf and intermediate sent", {.viaIntermediate = true}, Anchor::Root, true},
        {"intermediate only; leaf and intermediate sent",
         {.viaIntermediate = true},
         Anchor::Intermediate,
         true},
        {"the leaf itself", {}, Anchor::Leaf, true},
        {"the leaf itself, sent with its intermediate",
         {.viaIntermediate = true},
         Anchor::Leaf,
         true},
        {"an unrelated CA", {}, Anchor::UnrelatedCa, false},
        {"intermediate only; leaf issued by the root", {}, Anchor::Intermediate, false},
        {"root; leaf for another name", {.name = "otherhost"}, Anchor::Root, false},
        {"the leaf itself, for another name", {.name = "otherhost"}, Anchor::Leaf, false},
    };
    auto [unrelated, uerr] = fakebmc::CertificateAuthority::create("unrelated CA");
    ASSERT_FALSE(uerr) << uerr.text();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A fatal assertion in a helper returns only from the helper, so this macro is what stops
        // the test when the controller did not start. Each case needs its own start: the
        // certificates differ, and the request counts below are per case.
        ASSERT_NO_FATAL_FAILURE(startController(c.served));
        bmc->setDefaultReply("/x", Reply::json("{}"));
        std::string pem;
        switch (c.anchor)
        {
            case Anchor::Root:
                pem = bmc->rootPem();
                break;
            case Anchor::Intermediate:
                pem = bmc->intermediatePem();
                break;
            case Anchor::Leaf:
                pem = bmc->leafPem();
                break;
            case Anchor::UnrelatedCa:
                pem = unrelated->certPem();
                break;
        }
        const std::string caFile = dir.file("anchor.pem");
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before create() is given its path. Truncation removes the previous case's
        // certificate.
        std::ofstream(caFile, std::ios::binary | std::ios::trunc) << pem;
        // Creation succeeds for the untrusted cases too: a wrong anchor shows only in send(), when
        // the handshake verifies the controller's certificate.
        auto [cl, cerr] = HttpsUnixClient::create(dir.file("bmc.sock"), caFile);
        ASSERT_FALSE(cerr) << cerr.text();

        auto [res, err] = cl->send(get("/x"));
        if (c.trusted)
        {
            ASSERT_FALSE(err) << err.text();
            EXPECT_EQ(res.status, 200);
            EXPECT_EQ(readAll(*res.body).value, "{}");
            EXPECT_EQ(bmc->requestCount(), 1U);
        }
        else
        {
            ASSERT_TRUE(err);
            EXPECT_NE(err.text().find("tls handshake: "), std::string::npos) << err.text();
            EXPECT_NE(err.text().find("certificate verify failed"), std::string::npos)
                << err.text();
            // Verification fails during the handshake, so the request itself never reached the
            // controller.
            EXPECT_EQ(bmc->requestCount(), 0U);
        }
    }
}

} // namespace
} // namespace tg::testing
