/*
 * Makes TLS material in memory with OpenSSL. Each certificate gets a fresh P-256 key, is filled in
 * and signed by make_certificate, and leaves as PEM text. TestCa keeps its certificate and key
 * only as PEM, so issue parses both back before signing a server certificate; self_signed_identity
 * signs with the subject's own key. Failures throw runtime_error through check, and the
 * Free-backed unique_ptr aliases release each OpenSSL object on any way out.
 */
#include "support/test_ca.h"

#include <arpa/inet.h>

#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace quarn::testing {
namespace {

// One deleter overloaded per OpenSSL type, so Key, Cert and Bio each free with the matching call.
struct Free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(X509* cert) const { X509_free(cert); }
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    // A memory BIO's data is not NUL-terminated, so the reported length bounds the copy.
    long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

std::string key_pem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key to PEM");
    return bio_text(bio.get());
}

std::string cert_pem(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate to PEM");
    return bio_text(bio.get());
}

Key read_key(const std::string& pem) {
    // The BIO reads directly from pem's buffer, which stays alive for the whole call.
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    check(key != nullptr, "reading a key");
    return key;
}

Cert read_cert(const std::string& pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    check(cert != nullptr, "reading a certificate");
    return cert;
}

// Chooses between IP and DNS entries in the subject alternative name. 16 bytes fit an IPv6
// address, the larger of the two kinds.
bool is_ip_address(const std::string& name) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The context names both issuer and subject, so extensions such as the authority key
    // identifier are computed from the issuer.
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "making an extension");
    // X509_add_ext stores its own copy, so this extension is freed here.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// Signs a certificate for subject_key; issuer and issuer_key null make it self-signed.
Cert make_certificate(EVP_PKEY* subject_key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                      bool is_ca, const std::vector<std::string>& names) {
    Cert cert(X509_new());
    // Version value 2 means an X.509 v3 certificate, the version that carries extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the 128-bit random serial positive as a signed ASN.1 integer.
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
    BN_free(number);
    // -3600 s and 24 * 3600 = 86400 s give a validity window from an hour ago to a day from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), subject_key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    // With no issuer the certificate names itself as issuer, and later the subject key signs it.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    // Only an issued certificate gets an authority key identifier, pointing at the CA's key.
    if (issuer) add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    // A CA may sign certificates and revocation lists. A leaf is marked non-CA and limited to
    // server authentication.
    if (is_ca) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    }
    if (!names.empty()) {
        std::string alt;
        for (const auto& entry : names) {
            if (!alt.empty()) alt += ",";
            alt += (is_ip_address(entry) ? "IP:" : "DNS:") + entry;
        }
        add_extension(cert.get(), signer, NID_subject_alt_name, alt);
    }
    // SHA-256 with issuer_key when one is given, otherwise with the subject's own key.
    check(X509_sign(cert.get(), issuer_key ? issuer_key : subject_key, EVP_sha256()) > 0, "signing");
    return cert;
}

Key new_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "making a key");
    return key;
}

}  // namespace

TestCa TestCa::create(std::string_view common_name) {
    Key key = new_key();
    Cert cert = make_certificate(key.get(), std::string(common_name), nullptr, nullptr, true, {});
    return TestCa(TlsIdentity{cert_pem(cert.get()), key_pem(key.get())});
}

TlsIdentity TestCa::issue(const std::vector<std::string>& names) const {
    Key ca_key = read_key(m_ca.private_key_pem);
    Cert ca_cert = read_cert(m_ca.certificate_pem);
    Key key = new_key();
    // The common name is the first name, or "server" when names is empty; an empty list also
    // leaves out the subject alternative name.
    Cert cert = make_certificate(key.get(), names.empty() ? "server" : names.front(), ca_cert.get(), ca_key.get(),
                                 false, names);
    return TlsIdentity{cert_pem(cert.get()), key_pem(key.get())};
}

TlsIdentity self_signed_identity(const std::vector<std::string>& names) {
    Key key = new_key();
    // Like issue, but with no issuer, so there is no authority key identifier and the subject key
    // signs.
    Cert cert = make_certificate(key.get(), names.empty() ? "server" : names.front(), nullptr, nullptr, false, names);
    return TlsIdentity{cert_pem(cert.get()), key_pem(key.get())};
}

}  // namespace quarn::testing
