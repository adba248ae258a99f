#include "net/trust_store.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <vector>

namespace quarn::net {
namespace {

// Where this libcurl looks for the system's CAs when left alone.
struct SystemCaPlaces {
    std::string bundle, folder;
};

const SystemCaPlaces& system_ca_places() {
    static const SystemCaPlaces places = [] {
        SystemCaPlaces found;
        CURL* probe = curl_easy_init();
        char* text = nullptr;
        if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &text) == CURLE_OK && text) found.bundle = text;
        text = nullptr;
        if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &text) == CURLE_OK && text) found.folder = text;
        curl_easy_cleanup(probe);
        return found;
    }();
    return places;
}

// The system's CA certificates, parsed once and kept for the life of the process (never
// destroyed, so they stay reachable until the very end).
const std::vector<X509*>& system_certificates() {
    static const auto* certificates = [] {
        auto* all = new std::vector<X509*>();
        const std::string& bundle = system_ca_places().bundle;
        UniqueBio bio(bundle.empty() ? nullptr : BIO_new_file(bundle.c_str(), "r"));
        while (bio) {
            X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
            if (!cert) break;
            all->push_back(cert);
        }
        ERR_clear_error();  // the end of the bundle reads as an error
        return all;
    }();
    return *certificates;
}

}  // namespace

UniqueBio memory_bio(const std::string& text) {
    return UniqueBio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

bool any_certificate_in(const std::string& pem) {
    auto bio = memory_bio(pem);
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    ERR_clear_error();
    if (!cert) return false;
    X509_free(cert);
    return true;
}

std::shared_ptr<X509_STORE> make_trust_store(const std::optional<std::string>& extra_ca_pem) {
    std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
    for (X509* cert : system_certificates()) X509_STORE_add_cert(store.get(), cert);
    const std::string& folder = system_ca_places().folder;
    if (!folder.empty()) X509_STORE_load_path(store.get(), folder.c_str());
    if (extra_ca_pem) {
        auto bio = memory_bio(*extra_ca_pem);
        while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
            X509_STORE_add_cert(store.get(), cert);  // a certificate already there is no failure
            X509_free(cert);
        }
    }
    ERR_clear_error();
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    return store;
}

}  // namespace quarn::net
