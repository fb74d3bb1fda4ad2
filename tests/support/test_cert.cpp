/*
 * Builds a self-signed certificate with OpenSSL and hands it out as objects, as PEM text or as two
 * files. The constructor does the whole build and keeps the certificate's PEM, while the key's PEM
 * is encoded anew on each request. Both OpenSSL objects belong to the instance and are freed in
 * its destructor, or in the constructor when that fails.
 */
#include "support/test_cert.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace norvik::testing {

namespace {

// Takes over `bio` and frees it. `data` points into the BIO's own memory, so the text is copied
// out first.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // A failed open also ends here, and the flush brings out write errors that buffering would
    // hold back.
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

TestCertificate::TestCertificate(const std::string& alt_names, const std::string& common_name) {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    if (key_ == nullptr || cert_ == nullptr) {
        // No destructor runs when a constructor throws, so each failure path frees by hand; both
        // calls accept null.
        X509_free(cert_);
        EVP_PKEY_free(key_);
        throw std::runtime_error("cannot make a test certificate");
    }
    try {
        // X.509 versions count from 0, so 2 means v3, which extensions need.
        X509_set_version(cert_, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert_), 24 * 3600);
        X509_set_pubkey(cert_, key_);
        X509_NAME* name = X509_get_subject_name(cert_);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                   -1, -1, 0);
        X509_set_issuer_name(cert_, name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, cert_, cert_, nullptr, nullptr, 0);
        const auto add_extension = [&](const char* field, const char* value) {
            X509_EXTENSION* extension = X509V3_EXT_conf(nullptr, &v3, field, value);
            if (extension == nullptr) throw std::runtime_error("cannot make a test certificate");
            // X509_add_ext stores a copy, so the extension is still ours to free.
            X509_add_ext(cert_, extension, -1);
            X509_EXTENSION_free(extension);
        };
        add_extension("subjectAltName", alt_names.c_str());
        add_extension("basicConstraints", "critical,CA:TRUE");
        // Signing comes last because the signature covers the fields and extensions set above.
        if (X509_sign(cert_, key_, EVP_sha256()) == 0) throw std::runtime_error("cannot sign a test certificate");
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, cert_);
        cert_pem_ = bio_text(bio);
    } catch (...) {
        X509_free(cert_);
        EVP_PKEY_free(key_);
        throw;
    }
}

TestCertificate::~TestCertificate() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
}

std::string TestCertificate::key_pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key_, nullptr, nullptr, 0, nullptr, nullptr);
    return bio_text(bio);
}

// `folder` must exist already, as opening a file does not create directories.
TestCertificate::Files TestCertificate::write(const std::filesystem::path& folder) const {
    Files files{folder / "cert.pem", folder / "key.pem"};
    write_text(files.cert, cert_pem_);
    write_text(files.key, key_pem());
    return files;
}

}  // namespace norvik::testing
