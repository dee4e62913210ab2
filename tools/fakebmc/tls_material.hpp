#pragma once
// Certificate material made at run time with OpenSSL's C API, for tests of a
// TLS client: a self-signed CA and leaf certificates (EC P-256, SHA-256,
// subjectAltName DNS:<name>) issued by it. Nothing is read from disk.

#include "common/error.hpp"

#include <memory>
#include <string>

namespace tg::fakebmc
{

// What leaf the fake controller serves.
struct CertOptions
{
    std::string name = "localhost"; // the leaf's DNS name (and CN)
    bool foreignCa = false;         // issued by another CA than the one in the CA file
};

struct LeafPem
{
    std::string certChain; // the leaf, then the issuing CA
    std::string privateKey;
};

class CertificateAuthority
{
  public:
    static Result<std::shared_ptr<CertificateAuthority>> create(const std::string& commonName);
    ~CertificateAuthority();
    CertificateAuthority(const CertificateAuthority&) = delete;
    CertificateAuthority& operator=(const CertificateAuthority&) = delete;
    CertificateAuthority(CertificateAuthority&&) = delete;
    CertificateAuthority& operator=(CertificateAuthority&&) = delete;

    [[nodiscard]] const std::string& certPem() const;
    // A new key and a certificate for dnsName signed by this CA.
    [[nodiscard]] Result<LeafPem> issue(const std::string& dnsName) const;

  private:
    struct Impl;
    struct Passkey
    {
    };

  public:
    // Made only through create().
    CertificateAuthority(Passkey, std::unique_ptr<Impl> impl);

  private:
    std::unique_ptr<Impl> impl_;
};

} // namespace tg::fakebmc
