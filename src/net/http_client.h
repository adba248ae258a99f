#pragma once
// The HTTP client every module uses (libcurl underneath, kept out of this header). A client holds
// the TLS trust and the connections it may reuse; its transfers run on one thread of its own
// ("quarn-http"), so neither the runtime's workers nor its blocking pool wait on the network.
// Certificates and host names are always verified against the system CAs, plus an extra CA or a
// pinned certificate of the client's. Errors name their URL through redact_url.
//
// Coroutines await a transfer with net::send_async (net/http_async.h); blocking callers (the
// blocking pool) use send().

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.h"

namespace quarn::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, its name compared without case.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// Why a header cannot be sent as given, if it cannot: a name that is not an HTTP token, or a value
// holding a line break or NUL (which would end the header and let the rest pose as another).
std::optional<std::string> header_fault(std::string_view name, std::string_view value);

// The usual reason phrase of a status ("Not Found"), none for codes without one.
std::optional<std::string_view> reason_phrase(int status);

struct RedirectPolicy {
    int max = 10;  // 0: a redirect is the answer itself
    static RedirectPolicy none() { return RedirectPolicy{0}; }
    static RedirectPolicy follow(int most) { return RedirectPolicy{most}; }
};

enum class AuthScheme {
    basic,   // sent with the first request over https; over http only after a challenge
    digest,  // always after the server's challenge
    any,     // whichever the server's challenge asks for
};

struct Credentials {
    std::string user;
    std::string password;
    AuthScheme scheme = AuthScheme::any;
};

// Connecting is curl's own (real time); the stall and the whole transfer are measured on core's
// clock, so a test's ManualClock moves them.
struct Timeouts {
    std::optional<std::chrono::milliseconds> connect = std::chrono::seconds(15);  // TCP and TLS
    std::optional<std::chrono::milliseconds> stall;  // no byte moving either way for this long
    std::optional<std::chrono::milliseconds> total;  // the whole transfer
};

struct Progress {
    std::uint64_t received = 0;                 // body bytes so far, a resumed part included
    std::optional<std::uint64_t> receive_total;  // when the server announced it
    std::uint64_t sent = 0;
    std::optional<std::uint64_t> send_total;
};

// The answer's body into a file: created or replaced, or with `resume` continued from its
// current size through a Range request (a server that ignores the range gets it rewritten).
// Only a 2xx answer touches the file (or a sink); any other answer's body goes to
// HttpResponse::body.
struct SaveToFile {
    std::filesystem::path path;
    bool resume = false;
};

// Receives the body piece by piece on the client's thread; an error ends the transfer.
using BodySink = std::function<Result<void>(std::string_view piece)>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    Headers headers;
    // None, bytes from memory, or a file streamed from disk.
    std::variant<std::monostate, std::string, std::filesystem::path> body;
    // Where the answer's body goes: memory (HttpResponse::body), a file or a sink.
    std::variant<std::monostate, SaveToFile, BodySink> response_to;
    // A larger body fails ("... is larger than the limit ..."), whatever its target.
    std::uint64_t max_response_bytes = 64u << 20;
    RedirectPolicy redirects;
    Timeouts timeouts;
    std::optional<Credentials> credentials;
    // Called on the client's thread whenever bytes move; keep it short.
    std::function<void(const Progress&)> on_progress;
    std::stop_token stop;  // cancels from any thread
};

struct HttpResponse {
    int status = 0;
    Headers headers;         // the final response's, names as sent
    std::string body;        // when the body went to memory
    std::string url;         // where the transfer ended, after redirects
    std::uint64_t body_bytes = 0;  // received in this transfer (without a resumed part)
    bool resumed = false;    // the server continued a SaveToFile at its old size

    std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

struct HttpError {
    enum class Kind {
        builder,    // the URL or request cannot be made
        connect,    // connecting, TLS, or sending the request failed
        redirect,   // a redirect was refused or too many came
        status,     // an error status (error_for_status)
        body,       // the answer broke off or could not be read
        too_large,  // the body passed max_response_bytes
        sink,       // the file or sink refused the body
        cancelled,
    };
    Kind kind = Kind::connect;
    bool timed_out = false;
    int status = 0;       // for Kind::status
    std::string url;      // redacted
    std::string text;     // the whole description, URL redacted
};

template <typename T>
using HttpResult = std::expected<T, HttpError>;

// An answer with status 400 to 599 as its error ("HTTP status client error (404 Not Found) for
// url (...)"), any other answer as it is.
HttpResult<HttpResponse> error_for_status(HttpResponse response);

// An answer whose body the caller could not read as what it expected (not JSON, for one), in the
// shared words: "error decoding response body for url (...): <cause>".
HttpError body_error(const HttpResponse& response, std::string_view cause);

// Connections meant for host:port go to to_host:to_port instead; the request, its Host header and
// the certificate's check still name host. How tests reach a service's own host names on loopback.
struct ConnectTo {
    std::string host;
    std::uint16_t port = 0;
    std::string to_host;
    std::uint16_t to_port = 0;
};

// The head of an answer whose body is read as it arrives (HttpClient::open).
struct HttpHead {
    int status = 0;
    Headers headers;  // names as sent
    std::string url;  // where the transfer ended, after redirects

    std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

// The body of an open transfer, read piece by piece in order. While the reader holds pieces back
// the transfer pauses (so the server slows down), which keeps memory bounded whatever is sent.
// Dropping it ends the transfer.
class HttpBodyStream {
public:
    // A piece exactly as it arrived; none once the body has ended; or why the transfer failed (a
    // cut-off body, a time-out, the size limit, "request cancelled").
    using Piece = HttpResult<std::optional<std::string>>;
    using ReadDone = std::move_only_function<void(Piece)>;

    struct State;
    explicit HttpBodyStream(std::shared_ptr<State> state);
    ~HttpBodyStream();
    HttpBodyStream(const HttpBodyStream&) = delete;
    HttpBodyStream& operator=(const HttpBodyStream&) = delete;

    // The next piece; one read at a time. `done` runs at once on the calling thread when a piece
    // (or the end) is waiting, else later on the client's thread.
    void read(ReadDone done);
    // Ends the transfer, from any thread; what was not read yet is dropped.
    void cancel();

private:
    std::shared_ptr<State> m_state;
};

struct HttpStreamResponse {
    HttpHead head;
    std::unique_ptr<HttpBodyStream> body;
};

struct HttpClientOptions {
    std::optional<std::string> extra_ca_pem;  // trusted beside the system CAs
    // A server certificate (PEM) the user accepted: a server presenting exactly its key is
    // trusted whatever its issuer and names; every other server is verified as usual.
    std::optional<std::string> pinned_certificate_pem;
    std::string user_agent;  // empty: no User-Agent header
    std::vector<ConnectTo> connect_to;
    // The user's own server with a certificate of its own making: any certificate is accepted,
    // for this client's transfers only. Last, so positional initialisers of the fields above
    // never set it by accident (a "" user agent converts to true).
    bool accept_any_certificate = false;
};

class Transfer;

class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options = {});
    ~HttpClient();  // cancels what still runs and joins the client's thread
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    using Completion = std::move_only_function<void(HttpResult<HttpResponse>)>;
    // Starts the transfer; `done` runs on the client's thread (post it where it belongs). Never
    // destroy the client from inside its own callbacks.
    void start(HttpRequest request, Completion done);
    // Blocks the calling thread until the transfer ends: not for the runtime's workers.
    HttpResult<HttpResponse> send(HttpRequest request);

    using HeadCompletion = std::move_only_function<void(HttpResult<HttpStreamResponse>)>;
    // Starts the transfer and calls `done` on the client's thread once the head of the final
    // answer has arrived (any status), or the transfer failed before it; the body then comes
    // through HttpStreamResponse::body. The request's response_to is not used; its size limit and
    // time-outs hold for the whole transfer.
    void open(HttpRequest request, HeadCompletion done);

    struct Engine;

private:
    void enqueue(std::unique_ptr<Transfer> transfer);
    std::shared_ptr<Engine> m_engine;
};

}  // namespace quarn::net
