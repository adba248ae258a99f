#pragma once
// Inside net: the certificates the HTTP and WebSocket clients trust. The system's CA bundle is
// parsed once per process (OpenSSL 3 takes tenths of a second for it, seconds on a loaded machine);
// a store for a client or a connection is then put together from the parsed certificates, so no
// connection parses certificates within its connect time-out or on a runtime worker.

#include <openssl/bio.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>

namespace quarn::net {

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using UniqueBio = std::unique_ptr<BIO, BioDeleter>;

// Reads from the text, which must outlive it.
UniqueBio memory_bio(const std::string& text);

// Whether the PEM text holds at least one certificate.
bool any_certificate_in(const std::string& pem);

// The system's CAs (the bundle curl was built with, and its CA folder read on demand), partial
// chains allowed as curl allows them, plus every certificate of `extra_ca_pem`.
std::shared_ptr<X509_STORE> make_trust_store(const std::optional<std::string>& extra_ca_pem);

}  // namespace quarn::net
