#pragma once
// TestCertificate: a self-signed EC (P-256) certificate and its key, made in
// memory for the loopback TLS servers of the tests. It is its own CA
// (basicConstraints CA:TRUE), so a client trusts it by taking cert_pem() as
// its CA; valid from an hour ago for a day.

#include <filesystem>
#include <string>

#include <openssl/types.h>

namespace norvik::testing {

class TestCertificate {
public:
    // `alt_names`: the subjectAltName ("DNS:localhost,IP:127.0.0.1");
    // `common_name`: the subject's CN (a client that checks host names falls
    // back to it when the names hold no DNS entry).
    explicit TestCertificate(const std::string& alt_names = "DNS:localhost,IP:127.0.0.1",
                             const std::string& common_name = "localhost");
    ~TestCertificate();
    TestCertificate(const TestCertificate&) = delete;
    TestCertificate& operator=(const TestCertificate&) = delete;

    // Owned by this object (a TLS context takes references of its own).
    X509* x509() const noexcept { return cert_; }
    EVP_PKEY* key() const noexcept { return key_; }
    const std::string& cert_pem() const noexcept { return cert_pem_; }
    // The private key, unencrypted PKCS#8 PEM.
    std::string key_pem() const;

    struct Files {
        std::filesystem::path cert;
        std::filesystem::path key;
    };
    // Writes cert.pem and key.pem into `folder`.
    Files write(const std::filesystem::path& folder) const;

private:
    X509* cert_ = nullptr;
    EVP_PKEY* key_ = nullptr;
    std::string cert_pem_;
};

}  // namespace norvik::testing
