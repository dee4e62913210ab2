// Run-time certificate material: EC P-256 keys, a self-signed CA and leaves
// for one DNS name, all through OpenSSL's C API and held in RAII handles.
#include "fakebmc/tls_material.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>

namespace tg::fakebmc
{
namespace
{

struct KeyFree
{
    void operator()(EVP_PKEY* p) const
    {
        EVP_PKEY_free(p);
    }
};
struct CertFree
{
    void operator()(X509* p) const
    {
        X509_free(p);
    }
};
struct BioFree
{
    void operator()(BIO* p) const
    {
        BIO_free(p);
    }
};
struct ExtFree
{
    void operator()(X509_EXTENSION* p) const
    {
        X509_EXTENSION_free(p);
    }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, ExtFree>;

constexpr long kValiditySeconds = 24L * 3600L;

// Takes the oldest entry of this thread's OpenSSL error queue and clears the rest, so that
// leftovers are not reported for a later, unrelated failure. An empty queue gives "unknown error".
Error opensslError(const std::string& what)
{
    const unsigned long code = ERR_get_error();
    char buf[256] = "unknown error";
    if (code != 0)
    {
        ERR_error_string_n(code, buf, sizeof buf);
    }
    ERR_clear_error();
    return makeError("tls material: " + what + ": " + buf);
}

Result<KeyPtr> newKey()
{
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key)
    {
        return {nullptr, opensslError("EC key generation")};
    }
    return {std::move(key), Error()};
}

// Builds the extension from OpenSSL's configuration-style text; without a configuration database
// the value cannot refer to other sections. X509_add_ext stores a copy, so ext is still freed
// here, and -1 appends it after those already present.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// The length -1 makes OpenSSL measure the string itself, and the last two arguments append a new,
// separate name entry. OpenSSL limits a CN to 64 characters, so a longer name fails here.
bool setName(X509_NAME* name, const std::string& commonName)
{
    return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(commonName.c_str()),
                                      -1, -1, 0) == 1;
}

// A certificate for key, named commonName; self-signed when issuer is null.
Result<CertPtr> makeCert(EVP_PKEY* key, const std::string& commonName, X509* issuer,
                         EVP_PKEY* issuerKey, bool isCa, const std::string& dnsName)
{
    // Shared by all authorities in the process and atomic, so no two certificates get the same
    // serial number, even when tests issue from several threads.
    static std::atomic<long> serial{1};
    CertPtr cert(X509_new());
    // Version fields count from zero, so 2 means X.509 v3, which extensions require. Validity
    // starts an hour in the past, which tolerates small clock differences, and ends
    // kValiditySeconds (86400, one day) from now. The public key has to be in place before the
    // extensions, because the subject key identifier is a hash of it.
    if (!cert || X509_set_version(cert.get(), 2) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial.fetch_add(1)) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds) == nullptr ||
        X509_set_pubkey(cert.get(), key) != 1 ||
        !setName(X509_get_subject_name(cert.get()), commonName))
    {
        return {nullptr, opensslError("certificate fields")};
    }
    // A self-signed certificate is its own signer, so its subject name must be filled in before it
    // is copied to the issuer field.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1)
    {
        return {nullptr, opensslError("issuer name")};
    }
    // The order matters for a self-signed certificate: the authority key identifier is copied from
    // the signer's subject key identifier, which here is the extension added just before. With
    // "always", a signer lacking that identifier makes the call fail.
    bool ok = addExtension(cert.get(), signer, NID_subject_key_identifier, "hash") &&
              addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (isCa)
    {
        // No path length is given, so this CA may sign further CAs, as issueIntermediate() needs.
        ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
             addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    else
    {
        // TLS clients match the host name against subjectAltName, so the name goes there as well
        // as into the CN; "localhost" becomes "DNS:localhost".
        const std::string san = "DNS:" + dnsName;
        ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
             addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
             addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
             addExtension(cert.get(), signer, NID_subject_alt_name, san.c_str());
    }
    if (!ok)
    {
        return {nullptr, opensslError("certificate extensions")};
    }
    // Signing comes last because the signature covers all fields and extensions; a later change
    // would invalidate it. issuer and issuerKey must be given together or both be null, or the
    // issuer name would not match the signing key. X509_sign returns the signature's size, hence
    // the test for 0.
    EVP_PKEY* signKey = issuerKey != nullptr ? issuerKey : key;
    if (X509_sign(cert.get(), signKey, EVP_sha256()) == 0)
    {
        return {nullptr, opensslError("signing")};
    }
    return {std::move(cert), Error()};
}

// The data pointer refers to memory owned by the BIO, so the text is copied out before the
// caller's handle frees it.
std::string bioText(BIO* bio)
{
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

Result<std::string> certToPem(X509* cert)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
    {
        return {{}, opensslError("writing certificate PEM")};
    }
    return {bioText(bio.get()), Error()};
}

Result<std::string> keyToPem(EVP_PKEY* key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    // The null cipher and callback write the key unencrypted, so it loads without a passphrase.
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    {
        return {{}, opensslError("writing key PEM")};
    }
    return {bioText(bio.get()), Error()};
}

} // namespace

// The PEM text is rendered once, when the CA is made, which lets certPem() return a reference and
// issue() append it without a failure path.
struct CertificateAuthority::Impl
{
    KeyPtr key;
    CertPtr cert;
    std::string pem;
};

CertificateAuthority::CertificateAuthority(Passkey, std::unique_ptr<Impl> impl) :
    impl_(std::move(impl))
{
}

// Defaulted here rather than in the header because unique_ptr needs the complete Impl to delete
// it.
CertificateAuthority::~CertificateAuthority() = default;

// Makes key, certificate and PEM in turn and moves them into impl only when all three succeeded,
// so a CertificateAuthority never holds a partly filled Impl.
Result<std::unique_ptr<CertificateAuthority::Impl>>
CertificateAuthority::makeImpl(const std::string& commonName, const Impl* issuer)
{
    auto impl = std::make_unique<Impl>();
    auto [key, kerr] = newKey();
    if (kerr)
    {
        return {nullptr, kerr};
    }
    auto [cert, cerr] =
        makeCert(key.get(), commonName, issuer != nullptr ? issuer->cert.get() : nullptr,
                 issuer != nullptr ? issuer->key.get() : nullptr, true, {});
    if (cerr)
    {
        return {nullptr, cerr};
    }
    auto [pem, perr] = certToPem(cert.get());
    if (perr)
    {
        return {nullptr, perr};
    }
    impl->key = std::move(key);
    impl->cert = std::move(cert);
    impl->pem = std::move(pem);
    return {std::move(impl), Error()};
}

Result<std::shared_ptr<CertificateAuthority>>
CertificateAuthority::create(const std::string& commonName)
{
    auto [impl, err] = makeImpl(commonName, nullptr);
    if (err)
    {
        return {nullptr, err};
    }
    // make_shared needs a public constructor; the private Passkey type is what keeps outside code
    // from calling it.
    return {std::make_shared<CertificateAuthority>(Passkey{}, std::move(impl)), Error()};
}

Result<std::shared_ptr<CertificateAuthority>>
CertificateAuthority::issueIntermediate(const std::string& commonName) const
{
    // The issuer's key and certificate are only read during this call. The new CA keeps no pointer
    // to them and may outlive this one.
    auto [impl, err] = makeImpl(commonName, impl_.get());
    if (err)
    {
        return {nullptr, err};
    }
    return {std::make_shared<CertificateAuthority>(Passkey{}, std::move(impl)), Error()};
}

const std::string& CertificateAuthority::certPem() const
{
    return impl_->pem;
}

Result<LeafPem> CertificateAuthority::issue(const std::string& dnsName) const
{
    auto [key, kerr] = newKey();
    if (kerr)
    {
        return {{}, kerr};
    }
    // The DNS name serves as both CN and subjectAltName; passing false for isCa selects the
    // server-leaf extensions.
    auto [cert, cerr] =
        makeCert(key.get(), dnsName, impl_->cert.get(), impl_->key.get(), false, dnsName);
    if (cerr)
    {
        return {{}, cerr};
    }
    auto [certPemText, perr] = certToPem(cert.get());
    if (perr)
    {
        return {{}, perr};
    }
    auto [keyPem, kperr] = keyToPem(key.get());
    if (kperr)
    {
        return {{}, kperr};
    }
    // The leaf comes first, as TLS requires of a served chain. An intermediate appends only its
    // own certificate, so the client must already have the root to complete the path.
    return {LeafPem{certPemText + impl_->pem, std::move(keyPem), certPemText}, Error()};
}

} // namespace tg::fakebmc
