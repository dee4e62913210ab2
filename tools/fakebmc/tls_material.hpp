#pragma once
// Certificate material made at run time with OpenSSL's C API, for tests of a
// TLS client: a self-signed CA, intermediate CAs issued by it, and leaf
// certificates (EC P-256, SHA-256, subjectAltName DNS:<name>) issued by
// either. Nothing is read from disk.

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
    // Issued by an intermediate CA of the CA file's root (or of the foreign
    // CA); the chain served is the leaf, then the intermediate.
    bool viaIntermediate = false;
};

struct LeafPem
{
    std::string certChain; // the leaf, then the issuing CA
    std::string privateKey;
    std::string leaf; // the leaf certificate alone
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
    // A new CA whose certificate this CA signs; its leaves' chains end with
    // the intermediate, not with this CA.
    [[nodiscard]] Result<std::shared_ptr<CertificateAuthority>>
    issueIntermediate(const std::string& commonName) const;

  private:
    struct Impl;
    struct Passkey
    {
    };
    // The key and certificate of a CA signed by issuer (self-signed when null).
    static Result<std::unique_ptr<Impl>> makeImpl(const std::string& commonName,
                                                  const Impl* issuer);

  public:
    // Made only through create().
    CertificateAuthority(Passkey, std::unique_ptr<Impl> impl);

  private:
    std::unique_ptr<Impl> impl_;
};

} // namespace tg::fakebmc
