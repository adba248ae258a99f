#pragma once
// Inside net: one transfer on a curl easy handle: its set-up from an HttpRequest, the callbacks
// that fill the response and enforce the limits, and the outcome as an HttpResult.

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "net/http_body_stream.h"
#include "net/http_client.h"

struct x509_store_st;  // OpenSSL's X509_STORE

namespace quarn::net {

// What every transfer of one client shares: its trust and identity. The certificates to trust are
// read into `trust` once, when the client is made: parsing the system's CA bundle costs real CPU
// time, which would otherwise fall inside each TLS connection's connect time-out.
struct ClientSetup {
    HttpClientOptions options;
    std::optional<std::string> trust_error;  // the extra CA or the pin could not be read
    std::string pin;                          // "sha256//<base64>" of the pinned key
    std::shared_ptr<x509_store_st> trust;     // the system's CAs plus the extra CA
};
ClientSetup make_client_setup(HttpClientOptions options);

class Transfer {
public:
    // The handle is ready to be added to a multi handle, or the request cannot be made.
    static HttpResult<std::unique_ptr<Transfer>> create(HttpRequest request, const ClientSetup& setup,
                                                        std::uint64_t id);
    void on_complete(HttpClient::Completion done) { m_done = std::move(done); }
    // An open transfer: its head goes to on_head, its body into the stream.
    void stream_to(std::shared_ptr<HttpBodyStream::State> stream, HttpClient::HeadCompletion on_head);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    CURL* easy() const { return m_easy; }
    std::uint64_t id() const { return m_id; }
    const std::stop_token& stop() const { return m_request.stop; }

    // Whether no byte moved for longer than the stall limit (a transfer paused for its reader
    // counts as moving), or the whole transfer has taken longer than its limit.
    bool stalled(core::SteadyTime now);
    bool expired(core::SteadyTime now) const;
    // Ends it with this outcome: curl's code when curl finished it, a time-out or cancellation.
    void finish_with_code(CURLcode code);
    void finish_timed_out();
    void finish_cancelled(std::string_view why);

private:
    Transfer(HttpRequest request, std::uint64_t id);
    HttpResult<void> configure(const ClientSetup& setup);
    HttpResult<HttpResponse> outcome(CURLcode code);
    HttpError failure(HttpError::Kind kind, std::string_view headline, bool timed_out, std::string_view cause = {});
    bool response_started() const;
    bool is_final_head() const;
    void send_head(HttpHead head);
    std::string current_url() const;
    void complete(HttpResult<HttpResponse> result);

    static size_t on_header(char* data, size_t size, size_t count, void* self);
    static size_t on_body(char* data, size_t size, size_t count, void* self);
    static size_t on_read(char* data, size_t size, size_t count, void* self);
    static int on_seek(void* self, curl_off_t offset, int origin);
    static int on_progress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);

    size_t header_line(std::string_view line);
    size_t body_piece(std::string_view piece);
    HttpResult<void> open_target_file();
    bool check_redirect(std::string_view location);

    HttpRequest m_request;
    HttpClient::Completion m_done;
    std::uint64_t m_id;
    CURL* m_easy = nullptr;
    curl_slist* m_header_list = nullptr;
    curl_slist* m_connect_to = nullptr;
    char m_error_text[CURL_ERROR_SIZE] = {};
    std::string m_url;  // as handed to curl

    HttpResponse m_response;
    int m_status = 0;                 // of the response being read
    std::size_t m_header_bytes = 0;   // of the response being read
    bool m_body_started = false;
    std::optional<HttpError> m_failure;  // set by a callback that stopped the transfer

    // The request body.
    std::uint64_t m_upload_size = 0;
    std::uint64_t m_upload_offset = 0;
    int m_upload_fd = -1;

    // A file target.
    int m_file_fd = -1;
    std::uint64_t m_resume_from = 0;  // the file's size when a resumption was asked for
    bool m_file_checked = false;      // the first body byte has decided resume or rewrite

    // An open transfer's.
    std::shared_ptr<HttpBodyStream::State> m_stream;
    HttpClient::HeadCompletion m_on_head;
    bool m_head_sent = false;

    core::SteadyTime m_started = core::clock().steady_now();
    core::SteadyTime m_last_activity = m_started;
    curl_off_t m_seen_down = 0, m_seen_up = 0;
};

}  // namespace quarn::net
