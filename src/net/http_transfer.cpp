/*
 * Builds one curl easy handle per HttpRequest and turns curl's callbacks and final code into an
 * HttpResult. make_client_setup reads the extra CA and the pin once per client. Transfer::create
 * runs configure, which checks the URL, headers and credentials before any curl option is set and
 * registers the Transfer as the data pointer of every callback. While curl runs, header_line and
 * body_piece follow the response of the chain being read, keep the first callback-side failure in
 * m_failure, and send body bytes to memory, a sink, a file or a stream. outcome or a finish_*
 * method then builds the result, and complete hands it on.
 */
#include "net/http_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/digest.h"
#include "net/curl_url.h"
#include "net/http_texts.h"
#include "net/trust_store.h"

namespace quarn::net {
namespace {

// Used for the first request and for every redirect, so curl itself refuses any other scheme at
// either point.
constexpr const char* kProtocols = "http,https";
// More header bytes than this in one response end the transfer.
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;
// Reads of this size keep a fast download cheap in system calls.
constexpr long kBufferBytes = 512 * 1024;

// The URL as curl will send it; http and https only.
HttpResult<std::string> checked_url(std::string_view url) {
    // curl parses and normalizes the URL. A URL it cannot parse gets an empty URL, so the message
    // carries the headline only.
    CurlUrl parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
        return std::unexpected(make_error(HttpError::Kind::builder, kBuilderError, {}, false, {}));
    std::string normalized = url_part(parsed.get(), CURLUPART_URL);
    std::string scheme = ascii_lower(url_part(parsed.get(), CURLUPART_SCHEME));
    if (scheme != "http" && scheme != "https")
        return std::unexpected(make_error(HttpError::Kind::builder, kBuilderError, normalized, false, {}));
    return normalized;
}

// Hands the client's store to the transfer's TLS context instead of one curl would read again.
CURLcode use_trust_store(CURL*, void* ssl_context, void* store) {
    // The set1 call takes a reference of its own on the store, so the TLS context and the client's
    // shared_ptr each keep it alive.
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_context), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

// "sha256//<base64>" of the certificate's public key, as curl compares pins.
Result<std::string> public_key_pin(const std::string& pem) {
    // Only the first PEM certificate in the text is read. The pin hashes the DER of its public key
    // structure, not the whole certificate, so a reissued certificate with the same key still
    // matches.
    auto bio = memory_bio(pem);
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!cert) return fail("the pinned certificate is not a PEM certificate");
    unsigned char* der = nullptr;
    // With der null on entry, i2d allocates the buffer itself. It is freed right after hashing.
    int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    X509_free(cert);
    if (length <= 0) return fail("the pinned certificate has no public key");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    EVP_Digest(der, static_cast<std::size_t>(length), digest, &digest_length, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    // digest_length is 32 for SHA-256; those bytes are base64-encoded behind the "sha256//" prefix
    // curl expects.
    return "sha256//" + core::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), digest_length));
}

// Codes meaning the TLS handshake or a certificate or pin check failed. transport_cause prefixes
// curl's text for these with "TLS: ".
bool is_tls_failure(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ISSUER_ERROR:
            return true;
        default:
            return false;
    }
}

// Why no answer came, in words a user can act on; curl's own text where no better word exists.
std::string transport_cause(CURLcode code, long os_errno, std::string_view curl_text) {
    // TLS failures keep curl's error-buffer text, because the code alone does not say which check
    // failed.
    if (is_tls_failure(code)) return fmt::format("TLS: {}", curl_text);
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return "host not found";
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "proxy not found";
        case CURLE_COULDNT_CONNECT:
            // os_errno is the system error curl recorded for the failed connect, and 0 when it
            // recorded none.
            if (os_errno == ECONNREFUSED) return "connection refused";
            if (os_errno == ENETUNREACH) return "network unreachable";
            if (os_errno == EHOSTUNREACH) return "host unreachable";
            return os_errno != 0 ? fmt::format("cannot connect: {}", os_error_text(static_cast<int>(os_errno)))
                                 : "cannot connect";
        case CURLE_GOT_NOTHING:
            return "the server closed the connection without answering";
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            if (os_errno == ECONNRESET) return "connection reset by the server";
            return os_errno != 0 ? fmt::format("connection broken: {}", os_error_text(static_cast<int>(os_errno)))
                                 : "connection broken";
        default:
            // Uses the transfer's error buffer, which carries the detail, and falls back to curl's
            // generic text for the code only when the buffer is empty.
            return curl_text.empty() ? std::string(curl_easy_strerror(code)) : std::string(curl_text);
    }
}

}  // namespace

// Errors are kept in trust_error rather than returned, so every later Transfer::create fails with
// a builder error carrying this text. When both the extra CA and the pin are bad, the pin's error
// overwrites the CA's.
ClientSetup make_client_setup(HttpClientOptions options) {
    ClientSetup setup;
    if (options.extra_ca_pem && !any_certificate_in(*options.extra_ca_pem))
        setup.trust_error = "the extra CA is not a PEM certificate";
    if (options.pinned_certificate_pem) {
        auto pin = public_key_pin(*options.pinned_certificate_pem);
        if (pin) setup.pin = *pin;
        else setup.trust_error = pin.error();
    }
    // The store is built only when nothing failed and no pin is set: a pinned transfer turns chain
    // checks off and needs no CA store. This parse happens once per client, not once per
    // connection.
    if (!setup.trust_error && setup.pin.empty()) setup.trust = make_trust_store(options.extra_ca_pem);
    setup.options = std::move(options);
    return setup;
}

Transfer::Transfer(HttpRequest request, std::uint64_t id) : m_request(std::move(request)), m_id(id) {}

// Each resource is checked before release, because configure can stop early and leave any of them
// unset. The easy handle is cleaned up before the lists it points at are freed.
Transfer::~Transfer() {
    if (m_easy) curl_easy_cleanup(m_easy);
    if (m_header_list) curl_slist_free_all(m_header_list);
    if (m_connect_to) curl_slist_free_all(m_connect_to);
    if (m_upload_fd >= 0) ::close(m_upload_fd);
    if (m_file_fd >= 0) ::close(m_file_fd);
}

HttpResult<std::unique_ptr<Transfer>> Transfer::create(HttpRequest request, const ClientSetup& setup,
                                                       std::uint64_t id) {
    // A caller only ever receives a handle that configure accepted. On failure the unique_ptr
    // destroys the partly built Transfer, and its destructor frees whatever configure took.
    std::unique_ptr<Transfer> transfer(new Transfer(std::move(request), id));
    auto configured = transfer->configure(setup);
    if (!configured) return std::unexpected(std::move(configured).error());
    return transfer;
}

// Errors raised during the transfer name the URL curl is at now, which after a redirect differs
// from the one asked for.
HttpError Transfer::failure(HttpError::Kind kind, std::string_view headline, bool timed_out, std::string_view cause) {
    return make_error(kind, headline, current_url(), timed_out, cause);
}

// curl's effective URL follows redirects. Before the handle exists, or when curl reports none, the
// URL checked in configure is used.
std::string Transfer::current_url() const {
    char* effective = nullptr;
    if (m_easy && curl_easy_getinfo(m_easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        return effective;
    return m_url;
}

// Checks that need no handle come first, so a bad request fails before curl_easy_init. Later
// options override earlier ones, and the TLS block below relies on that order.
HttpResult<void> Transfer::configure(const ClientSetup& setup) {
    // m_url holds curl's normalized form. It is used in every builder error below and serves as
    // current_url until curl reports one.
    m_url = TRY(checked_url(m_request.url));
    auto builder_error = [&](std::string_view cause) {
        return std::unexpected(make_error(HttpError::Kind::builder, kBuilderError, m_url, false, cause));
    };
    // Checked after the URL, so the client's trust error is reported together with the URL.
    if (setup.trust_error) return builder_error(*setup.trust_error);
    for (const auto& [name, value] : m_request.headers)
        if (auto fault = header_fault(name, value)) return builder_error(*fault);
    if (m_request.credentials && m_request.credentials->user.find_first_of("\r\n") != std::string::npos)
        return builder_error("the user name holds a line break");
    m_easy = curl_easy_init();
    if (!m_easy) return builder_error("no transfer handle");
    CURL* h = m_easy;
    // Lets anyone holding only the easy handle get back to this Transfer through CURLINFO_PRIVATE.
    curl_easy_setopt(h, CURLOPT_PRIVATE, this);
    curl_easy_setopt(h, CURLOPT_URL, m_url.c_str());
    // curl writes its detailed error text here. The buffer lives as long as the Transfer, and so
    // as long as the handle.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, m_error_text);
    // Stops curl from using signals such as SIGALRM for resolver time-outs, which do not mix with
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kProtocols);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kBufferBytes);
    // A proxy's answer to CONNECT is not the server's answer.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Each entry becomes "host:port:to_host:to_port". For example, host a, port 443, to_host b,
    // to_port 8443 gives "a:443:b:8443", which sends that connection elsewhere without changing
    // the URL.
    for (const ConnectTo& to : setup.options.connect_to)
        m_connect_to = curl_slist_append(m_connect_to,
                                         fmt::format("{}:{}:{}:{}", to.host, to.port, to.to_host, to.to_port).c_str());
    if (m_connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, m_connect_to);

    // Redirects: curl follows them; on_header refuses a downgrade or another scheme first.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, m_request.redirects.max > 0 ? 1L : 0L);
    // With max 5, curl follows five redirects and fails the sixth with CURLE_TOO_MANY_REDIRECTS,
    // which outcome reports as a redirect error.
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(m_request.redirects.max));

    // The stall and total limits are the client thread's checks on core's clock.
    const auto& timeouts = m_request.timeouts;
    // The connect limit is the only time limit handed to curl; stalled and expired handle the
    // others.
    if (timeouts.connect) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect->count()));

    // TLS: always verified; an extra CA adds to the system's, a pin replaces chain and name checks.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // Level 2 makes curl require that the certificate's name matches the host.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // With a pin, the key match is the only check: chain and name checks are off, so a self-signed
    // certificate carrying the pinned key passes.
    if (!setup.pin.empty()) {
        curl_easy_setopt(h, CURLOPT_PINNEDPUBLICKEY, setup.pin.c_str());
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    // Applied after the pin block, so it turns verification off whatever was set before. A pin, if
    // present, is still compared by curl.
    if (setup.options.accept_any_certificate) {
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    // curl's own CA file and path are cleared and its CA cache disabled. The client's pre-built
    // store, installed by use_trust_store at each handshake, is then the only source of trust.
    if (setup.trust) {
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, use_trust_store);
        // curl receives only the raw pointer. The ClientSetup's shared_ptr must keep the store
        // alive for as long as the transfer runs.
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, setup.trust.get());
    }
    if (!setup.options.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, setup.options.user_agent.c_str());

    if (const auto& credentials = m_request.credentials) {
        curl_easy_setopt(h, CURLOPT_USERNAME, credentials->user.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, credentials->password.c_str());
        const bool https = m_url.starts_with("https:");
        // With both bits set, curl first asks the server which scheme it wants and answers with
        // that one.
        unsigned long scheme = CURLAUTH_BASIC | CURLAUTH_DIGEST;
        if (credentials->scheme == AuthScheme::digest) scheme = CURLAUTH_DIGEST;
        // Basic goes with the first request only where nobody can read it on the way.
        if (credentials->scheme == AuthScheme::basic) scheme = https ? CURLAUTH_BASIC : (CURLAUTH_BASIC | CURLAUTH_ONLY);
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, scheme);
    }

    // Method and body.
    const std::string& method = m_request.method;
    // Any body alternative, even an empty string, counts as a body and takes the upload path
    // below.
    const bool has_body = !std::holds_alternative<std::monostate>(m_request.body);
    if (auto* bytes = std::get_if<std::string>(&m_request.body)) {
        m_upload_size = bytes->size();
    } else if (auto* file = std::get_if<std::filesystem::path>(&m_request.body)) {
        // The file is opened now so its size is known for the declared length. on_read then reads
        // it with pread at m_upload_offset, so a rewind needs no lseek.
        m_upload_fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        if (m_upload_fd < 0 || ::fstat(m_upload_fd, &info) != 0)
            return builder_error(fmt::format("cannot read {}: {}", file->string(), last_os_error_text()));
        m_upload_size = static_cast<std::uint64_t>(info.st_size);
    }
    // HEAD wins over a body. Otherwise a body, or POST even without one, makes curl upload through
    // on_read. CUSTOMREQUEST renames the method, so a PUT with a body goes out as an upload
    // labelled PUT.
    if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method == "POST" || has_body) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_upload_size));
        curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(h, CURLOPT_READDATA, this);
        // curl rewinds through on_seek when it must send the body again, for example after a 401
        // answer.
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, this);
        if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    // The answer: a resumption asks for the rest of the file itself, so curl does not refuse a
    // server that answers with everything instead.
    if (auto* target = std::get_if<SaveToFile>(&m_request.response_to); target && target->resume) {
        // The file is opened without truncation, so its size is the offset to ask for. With 1000
        // bytes already saved, the request carries "Range: bytes=1000-"; an empty or new file asks
        // for no range.
        TRY(open_target_file());
        struct stat info {};
        ::fstat(m_file_fd, &info);
        m_resume_from = static_cast<std::uint64_t>(info.st_size);
        if (m_resume_from > 0)
            m_header_list = curl_slist_append(m_header_list, fmt::format("Range: bytes={}-", m_resume_from).c_str());
    }
    // "Name:" would tell curl to drop the header; "Name;" sends it with an empty value.
    for (const auto& [name, value] : m_request.headers)
        m_header_list = curl_slist_append(
            m_header_list, (value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value)).c_str());
    // curl would otherwise label every body as a form.
    if (has_body && !find_header(m_request.headers, "content-type"))
        m_header_list = curl_slist_append(m_header_list, "Content-Type:");
    // Left unset when no header is added, so curl sends only its defaults.
    if (m_header_list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, m_header_list);

    // Every callback gets this Transfer as its data pointer. The static trampolines below cast it
    // back.
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    // curl calls the XFERINFOFUNCTION only when progress reporting is on.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    return {};
}

// Opens the file at most once: configure opens it for a resumption, and body_piece or outcome open
// it otherwise. O_CREAT without O_TRUNC keeps existing bytes; any truncation waits until the
// status is known. Callers must have checked that response_to holds SaveToFile.
HttpResult<void> Transfer::open_target_file() {
    if (m_file_fd >= 0) return {};
    const auto& target = std::get<SaveToFile>(m_request.response_to);
    m_file_fd = ::open(target.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (m_file_fd < 0)
        return std::unexpected(failure(HttpError::Kind::sink, "cannot write response body", false,
                                       fmt::format("{}: {}", target.path.string(), last_os_error_text())));
    return {};
}

// Makes the transfer an open one. body_piece feeds the stream, and the head goes to on_head at
// most once, from header_line, body_piece or complete, whichever gets there first.
void Transfer::stream_to(std::shared_ptr<HttpBodyStream::State> stream, HttpClient::HeadCompletion on_head) {
    m_stream = std::move(stream);
    m_on_head = std::move(on_head);
}

bool Transfer::stalled(core::SteadyTime now) {
    // For example, with a 30 s stall limit and the last activity 31 s ago, the result is true,
    // unless the stream is paused at that moment.
    if (m_stream && m_stream->is_paused()) m_last_activity = now;  // waiting for its reader, not the server
    return m_request.timeouts.stall && now - m_last_activity > *m_request.timeouts.stall;
}

bool Transfer::expired(core::SteadyTime now) const {
    // Measured from construction, since m_started is set when the Transfer is made.
    return m_request.timeouts.total && now - m_started > *m_request.timeouts.total;
}

// Whether the head just read is the answer's own, not one that curl follows or answers itself.
bool Transfer::is_final_head() const {
    // No status yet, or an interim 1xx such as 100 Continue, is never final. A 3xx with a Location
    // while following is allowed is a hop curl will take. A 401 or 407 with credentials is one
    // curl will answer.
    if (m_status == 0 || m_status / 100 == 1) return false;
    if (m_status / 100 == 3 && m_request.redirects.max > 0 && m_response.header("location")) return false;
    return !((m_status == 401 || m_status == 407) && m_request.credentials);
}

void Transfer::send_head(HttpHead head) {
    // m_on_head is moved out and cleared before the call, so it cannot run twice even if the
    // callback re-enters. The body stream shares m_stream's state with this transfer.
    m_head_sent = true;
    auto done = std::move(m_on_head);
    m_on_head = nullptr;
    done(HttpStreamResponse{std::move(head), std::make_unique<HttpBodyStream>(m_stream)});
}

bool Transfer::response_started() const {
    // Decides whether a failure reads as a broken body or as a failed send. Unlike is_final_head,
    // any 3xx while following, and any 401 or 407, counts as not started. For example, a dropped
    // connection after a 302 becomes a connect error.
    if (m_body_started) return true;
    if (m_status == 0 || m_status / 100 == 1 || m_status == 401 || m_status == 407) return false;
    return !(m_status / 100 == 3 && m_request.redirects.max > 0);
}

// A redirect is followed only to http or https, and never from https down to http.
bool Transfer::check_redirect(std::string_view location) {
    CurlUrl target(curl_url());
    const std::string base = current_url();
    curl_url_set(target.get(), CURLUPART_URL, base.c_str(), 0);
    std::string text(location);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // CURLU_NON_SUPPORT_SCHEME lets a URL with an unknown scheme parse, so it reaches the scheme
    // check below instead of failing here as unreadable.
    if (curl_url_set(target.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        m_failure = make_error(HttpError::Kind::redirect, kRedirectError, text, false, {});
        return false;
    }
    const std::string scheme = ascii_lower(url_part(target.get(), CURLUPART_SCHEME));
    const std::string resolved = url_part(target.get(), CURLUPART_URL);
    const bool downgrade = base.starts_with("https:") && scheme == "http";
    if ((scheme != "http" && scheme != "https") || downgrade) {
        m_failure = make_error(HttpError::Kind::redirect, kRedirectError, resolved, false,
                               downgrade ? "refused to leave https for http" : "");
        return false;
    }
    return true;
}

size_t Transfer::header_line(std::string_view line) {
    // curl calls this once per line of every head in the chain, including the status line and the
    // closing blank line. Returning 0 makes curl abort, and m_failure then supplies the message in
    // outcome.
    m_last_activity = core::clock().steady_now();
    // The blank line closes a head. An open transfer delivers its first final head here, before
    // any body byte arrives.
    if (m_stream && !m_head_sent && (line == "\r\n" || line == "\n") && is_final_head()) {
        send_head(HttpHead{m_status, m_response.headers, current_url()});
        return line.size();
    }
    if (line.starts_with("HTTP/")) {
        // A new response of the chain (redirect, authentication, 100 Continue): start over.
        m_response.headers.clear();
        m_header_bytes = 0;
        auto space = line.find(' ');
        // Reads the three characters after the first space: "HTTP/1.1 404 Not Found" gives 404 and
        // "HTTP/2 200" gives 200. A line without a space leaves 0.
        m_status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    }
    m_header_bytes += line.size();
    // The 256 KiB limit counts one response's head; the counter restarts at each status line.
    if (m_header_bytes > kMaxHeaderBytes) {
        m_failure = failure(HttpError::Kind::body, kBodyError, false, "response headers are too large");
        return 0;
    }
    auto colon = line.find(':');
    // The status line and lines without a colon, such as the blank line, are counted but not
    // stored.
    if (line.starts_with("HTTP/") || colon == std::string_view::npos) return line.size();
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    // The Location of a hop curl will follow is checked before curl follows it.
    if (m_status / 100 == 3 && m_request.redirects.max > 0 && ascii_lower(name) == "location" && !check_redirect(value)) return 0;
    m_response.headers.emplace_back(std::move(name), std::string(value));
    return line.size();
}

size_t Transfer::body_piece(std::string_view piece) {
    m_last_activity = core::clock().steady_now();
    m_body_started = true;
    // Checked before anything is delivered, so a piece that would cross the limit is dropped
    // whole. For example, with a limit of 1000 and 900 bytes received, a 200-byte piece fails.
    if (m_response.body_bytes + piece.size() > m_request.max_response_bytes) {
        m_failure = failure(HttpError::Kind::too_large,
                            fmt::format("response body is larger than the limit of {} bytes", m_request.max_response_bytes),
                            false);
        return CURL_WRITEFUNC_ERROR;
    }
    if (m_stream) {
        if (!m_head_sent) send_head(HttpHead{m_status, m_response.headers, current_url()});
        // A refused piece is not counted, so when curl hands it again it is counted only once.
        if (!m_stream->offer(piece)) return CURL_WRITEFUNC_PAUSE;  // curl hands the piece again later
        m_response.body_bytes += piece.size();
        return piece.size();
    }
    m_response.body_bytes += piece.size();
    // An error page never lands in the file or sink meant for the content: it goes to memory.
    const bool content = m_status >= 200 && m_status <= 299;
    if (std::holds_alternative<std::monostate>(m_request.response_to) || !content) {
        m_response.body.append(piece);
        return piece.size();
    }
    if (auto* sink = std::get_if<BodySink>(&m_request.response_to)) {
        auto written = (*sink)(piece);
        if (written) return piece.size();
        m_failure = failure(HttpError::Kind::sink, "error writing response body", false, written.error());
        return CURL_WRITEFUNC_ERROR;
    }
    if (!m_file_checked) {
        m_file_checked = true;
        if (auto opened = open_target_file(); !opened) {
            m_failure = opened.error();
            return CURL_WRITEFUNC_ERROR;
        }
        // Continue only what the server really continues; anything else is written afresh.
        auto range = m_response.header("content-range");
        // For example, with 1000 bytes saved, a 206 whose Content-Range starts "bytes 1000-"
        // continues the file. A 200, or a range starting elsewhere, empties it and writes from 0.
        m_response.resumed = m_resume_from > 0 && m_status == 206 && range &&
                             range->starts_with(fmt::format("bytes {}-", m_resume_from));
        if (!m_response.resumed) {
            m_resume_from = 0;
            if (::ftruncate(m_file_fd, 0) != 0) {
                m_failure = failure(HttpError::Kind::sink, "error writing response body", false, last_os_error_text());
                return CURL_WRITEFUNC_ERROR;
            }
        }
    }
    const std::size_t taken = piece.size();
    // body_bytes already includes this piece, so it is subtracted. With 1000 bytes resumed and a
    // first piece of 500, writing starts at offset 1000.
    std::uint64_t offset = m_resume_from + m_response.body_bytes - piece.size();
    // Loops over short writes and retries EINTR. A write of 0 is treated as a failure so the loop
    // cannot spin.
    while (!piece.empty()) {
        ssize_t wrote = ::pwrite(m_file_fd, piece.data(), piece.size(), static_cast<off_t>(offset));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            m_failure = failure(HttpError::Kind::sink, "error writing response body", false, last_os_error_text());
            return CURL_WRITEFUNC_ERROR;
        }
        piece.remove_prefix(static_cast<std::size_t>(wrote));
        offset += static_cast<std::uint64_t>(wrote);
    }
    return taken;
}

size_t Transfer::on_header(char* data, size_t size, size_t count, void* self) {
    return static_cast<Transfer*>(self)->header_line(std::string_view(data, size * count));
}

size_t Transfer::on_body(char* data, size_t size, size_t count, void* self) {
    return static_cast<Transfer*>(self)->body_piece(std::string_view(data, size * count));
}

// Copies at most curl's buffer room from what is left, starting at m_upload_offset. For example,
// with 10 bytes left and 16384 of room, it copies 10. Returning 0 tells curl the body has ended.
size_t Transfer::on_read(char* data, size_t size, size_t count, void* self) {
    auto& transfer = *static_cast<Transfer*>(self);
    transfer.m_last_activity = core::clock().steady_now();
    const std::size_t room = size * count;
    const std::size_t left = static_cast<std::size_t>(transfer.m_upload_size - transfer.m_upload_offset);
    const std::size_t n = std::min(room, left);
    if (n == 0) return 0;
    if (auto* bytes = std::get_if<std::string>(&transfer.m_request.body)) {
        std::memcpy(data, bytes->data() + transfer.m_upload_offset, n);
    } else {
        ssize_t got;
        do {
            got = ::pread(transfer.m_upload_fd, data, n, static_cast<off_t>(transfer.m_upload_offset));
        } while (got < 0 && errno == EINTR);
        if (got <= 0) return CURL_READFUNC_ABORT;  // the file shrank or failed
        // A short pread advances the offset only by what was actually read; curl asks again for
        // the rest.
        transfer.m_upload_offset += static_cast<std::uint64_t>(got);
        return static_cast<size_t>(got);
    }
    transfer.m_upload_offset += n;
    return n;
}

int Transfer::on_seek(void* self, curl_off_t offset, int origin) {
    auto& transfer = *static_cast<Transfer*>(self);
    // Only absolute seeks inside the body are accepted, such as offset 0 to rewind for a resend.
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > transfer.m_upload_size)
        return CURL_SEEKFUNC_FAIL;
    transfer.m_upload_offset = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

int Transfer::on_progress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    auto& transfer = *static_cast<Transfer*>(self);
    // curl calls this often even when nothing moved. Unchanged counters return early, so
    // m_last_activity advances only on real progress.
    if (dlnow == transfer.m_seen_down && ulnow == transfer.m_seen_up) return 0;
    transfer.m_seen_down = dlnow;
    transfer.m_seen_up = ulnow;
    transfer.m_last_activity = core::clock().steady_now();
    if (transfer.m_request.on_progress) {
        Progress progress;
        progress.received = transfer.m_resume_from + transfer.m_response.body_bytes;
        // Adds the bytes already saved, so a resumed download reports whole-file figures. With
        // 1000 saved and dltotal 4000, receive_total is 5000.
        if (dltotal > 0) progress.receive_total = transfer.m_resume_from + static_cast<std::uint64_t>(dltotal);
        progress.sent = static_cast<std::uint64_t>(ulnow);
        if (ultotal > 0) progress.send_total = static_cast<std::uint64_t>(ultotal);
        transfer.m_request.on_progress(progress);
    }
    return 0;
}

HttpResult<HttpResponse> Transfer::outcome(CURLcode code) {
    // A failure recorded by a callback wins over curl's code, because curl reports such stops only
    // as write or abort errors.
    if (m_failure) return std::unexpected(*m_failure);
    const bool timed_out = code == CURLE_OPERATION_TIMEDOUT;
    switch (code) {
        case CURLE_OK:
            break;
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_UNSUPPORTED_PROTOCOL:  // the first URL was checked: a redirect led elsewhere
        case CURLE_URL_MALFORMAT:
            return std::unexpected(failure(HttpError::Kind::redirect, kRedirectError, false));
        case CURLE_FILESIZE_EXCEEDED:
            return std::unexpected(failure(
                HttpError::Kind::too_large,
                fmt::format("response body is larger than the limit of {} bytes", m_request.max_response_bytes), false));
        default: {
            long os_errno = 0;
            curl_easy_getinfo(m_easy, CURLINFO_OS_ERRNO, &os_errno);
            const std::string cause = transport_cause(code, os_errno, m_error_text);
            // The same curl code is a body error once the response has started and a send error
            // before it.
            if (response_started()) return std::unexpected(failure(HttpError::Kind::body, kBodyError, timed_out, cause));
            return std::unexpected(failure(HttpError::Kind::connect, kSendError, timed_out, cause));
        }
    }
    long status = 0;
    // The status is the one curl ends with, that of the last response in the chain.
    curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &status);
    m_response.status = static_cast<int>(status);
    m_response.url = current_url();
    const bool content = m_response.status >= 200 && m_response.status <= 299;
    // Reached when a 2xx file download ended with no body byte through body_piece, such as a 204.
    // The file is still created; anything but a 206 is emptied.
    if (std::holds_alternative<SaveToFile>(m_request.response_to) && content && !m_file_checked &&
        m_request.method != "HEAD") {
        // An empty answer still makes (or empties) the file.
        if (auto opened = open_target_file(); !opened) return std::unexpected(opened.error());
        if (m_response.status != 206 && ::ftruncate(m_file_fd, 0) != 0)
            return std::unexpected(
                failure(HttpError::Kind::sink, "error writing response body", false, last_os_error_text()));
    }
    // m_response is moved out, so outcome gives a usable response only once.
    return std::move(m_response);
}

void Transfer::complete(HttpResult<HttpResponse> result) {
    // For an open transfer, a failure before the head sends the error to on_head instead of the
    // head. Otherwise the head goes out first if still unsent, and the stream is then finished
    // with the error or with nothing.
    if (m_stream) {
        if (!m_head_sent && !result) {
            auto done = std::move(m_on_head);
            m_on_head = nullptr;
            if (done) done(std::unexpected(result.error()));
        } else if (!m_head_sent) {
            send_head(HttpHead{result->status, result->headers, result->url});
        }
        m_stream->finish(result ? std::nullopt : std::optional<HttpError>(result.error()));
        return;
    }
    // m_done is moved out and cleared, so a second completion calls nothing, and neither does a
    // transfer that never had on_complete.
    if (!m_done) return;
    auto done = std::move(m_done);
    m_done = nullptr;
    done(std::move(result));
}

void Transfer::finish_with_code(CURLcode code) { complete(outcome(code)); }

void Transfer::finish_timed_out() {
    // Called when stalled or expired holds. It uses the same started rule as outcome, with
    // timed_out set.
    const bool started = response_started();
    complete(std::unexpected(
        failure(started ? HttpError::Kind::body : HttpError::Kind::connect, started ? kBodyError : kSendError, true)));
}

void Transfer::finish_cancelled(std::string_view why) {
    // The cancel reason appears as the cause after the URL.
    complete(std::unexpected(failure(HttpError::Kind::cancelled, kCancelled, false, why)));
}

}  // namespace quarn::net
