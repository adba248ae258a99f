/*
 * Turns scripted HttpReply values into bytes on a loopback connection and records what clients
 * send. ScriptedHttpServer owns an Impl whose LoopbackServer accepts on its own thread and runs
 * Impl::serve for each connection. serve parses one request at a time, records it under the mutex,
 * asks the route for a reply and hands it to deliver. deliver waits out the delay, renders the
 * reply with wire_form, cuts it at cut_after, writes it in trickled pieces, and then decides by
 * After whether the loop reads another request.
 */
#include "support/http_server.h"

#include <algorithm>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "support/loopback_server.h"

namespace quarn::testing {
namespace {

using namespace detail;
namespace http = beast::http;

// Header names compare without case; tolower is given unsigned char so that bytes above 127 are
// not passed as negative values.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool has_header(const HeaderList& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); });
}

// Statuses 1xx, 204 and 304 get neither a body nor a computed Content-Length.
bool is_bodiless(int status) { return status / 100 == 1 || status == 204 || status == 304; }

// One chunk: its size in lower-case hex, CRLF, the data, CRLF; "hello" becomes 5\r\nhello\r\n.
std::string chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

// The reply as bytes on the wire.
std::string wire_form(const HttpReply& reply, bool head) {
    // raw overrides every other field, and neither HEAD nor the bodiless statuses trim it.
    if (!reply.raw.empty()) return reply.raw;
    std::string reason = reply.reason;
    if (reason.empty()) reason = std::string(http::obsolete_reason(static_cast<http::status>(reply.status)));
    std::string text = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason);
    for (const auto& [name, value] : reply.headers) text += fmt::format("{}: {}\r\n", name, value);
    const bool chunked = reply.chunked || reply.endless;
    if (chunked) text += "Transfer-Encoding: chunked\r\n";
    else if (!is_bodiless(reply.status) && !has_header(reply.headers, "content-length"))
        text += fmt::format("Content-Length: {}\r\n", reply.content_length.value_or(reply.body.size()));
    if (reply.after == HttpReply::After::close) text += "Connection: close\r\n";
    text += "\r\n";
    if (head || is_bodiless(reply.status)) return text;
    if (!chunked) return text + reply.body;
    if (!reply.body.empty()) text += chunk(reply.body);
    // An endless body gets no closing zero chunk; deliver goes on appending chunks after these
    // bytes.
    if (!reply.endless) text += "0\r\n\r\n";
    return text;
}

RecordedRequest record(const http::request<http::string_body>& request) {
    RecordedRequest recorded;
    recorded.method = std::string(request.method_string());
    recorded.target = std::string(request.target());
    for (const auto& field : request) recorded.headers.emplace_back(field.name_string(), field.value());
    recorded.body = request.body();
    return recorded;
}

template <class Stream>
asio::awaitable<bool> write_bytes(Stream& stream, std::string_view bytes, const HttpReply& reply) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    // trickle_bytes 10 on 25 bytes gives writes of 10, 10 and 5, with trickle_pause between them
    // but not after the last.
    const std::size_t piece = reply.trickle_bytes ? reply.trickle_bytes : bytes.size();
    while (!bytes.empty()) {
        auto part = bytes.substr(0, std::max<std::size_t>(piece, 1));
        auto [error, written] = co_await asio::async_write(stream, asio::buffer(part.data(), part.size()), kAwait);
        if (error) co_return false;
        bytes.remove_prefix(part.size());
        if (reply.trickle_pause.count() > 0 && !bytes.empty()) {
            pause.expires_after(reply.trickle_pause);
            co_await pause.async_wait(kAwait);
        }
    }
    co_return true;
}

// Writes the reply with its faults; whether the connection may serve another request.
template <class Stream>
asio::awaitable<bool> deliver(Stream& stream, const HttpReply& reply, bool head, bool client_keeps) {
    if (reply.delay.count() > 0) {
        asio::steady_timer wait(co_await asio::this_coro::executor, reply.delay);
        co_await wait.async_wait(kAwait);
    }
    std::string bytes = wire_form(reply, head);
    // cut_after counts bytes of the whole wire form, headers included; a cut at or beyond the full
    // length sends everything and does not count as a cut.
    const bool cut = reply.cut_after && *reply.cut_after < bytes.size();
    if (cut) bytes.resize(*reply.cut_after);
    if (!co_await write_bytes(stream, bytes, reply)) co_return false;
    // Endless replies stream 64 KiB chunks until a write fails, so the connection never serves
    // another request; a cut or a HEAD reply goes on to the After handling instead.
    if (reply.endless && !cut && !head) {
        const std::string piece = chunk(std::string(64 * 1024, 'x'));
        while (co_await write_bytes(stream, piece, reply)) {
        }
        co_return false;
    }
    auto& socket = socket_of(stream);
    boost::system::error_code ignored;
    switch (reply.after) {
        case HttpReply::After::keep_alive:
            // Keep-alive holds only when the whole reply went out and the client asked to keep the
            // connection; otherwise it is handled as close.
            if (!cut && client_keeps) co_return true;
            [[fallthrough]];
        case HttpReply::After::close:
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            co_return false;
        case HttpReply::After::hold: {
            char sink[4096];
            // hold discards whatever the client sends until the client closes or a read fails.
            for (;;) {
                auto [error, got] = co_await socket.async_read_some(asio::buffer(sink), kAwait);
                if (error) co_return false;
            }
        }
        case HttpReply::After::reset:
            // A zero linger timeout makes close send a reset instead of a normal FIN.
            socket.set_option(tcp::socket::linger(true, 0), ignored);
            socket.close(ignored);
            co_return false;
    }
    co_return false;
}

// The value of one parameter of a Digest Authorization header (quoted or not).
std::string digest_parameter(std::string_view header, std::string_view name) {
    // name must start the header or follow a space or comma and be followed directly by '=';
    // searching nonce in cnonce="a", nonce="b" skips the match inside cnonce and yields b. A name
    // that never appears yields an empty string.
    std::size_t at = 0;
    while ((at = header.find(name, at)) != std::string_view::npos) {
        const bool starts = at == 0 || header[at - 1] == ' ' || header[at - 1] == ',';
        std::size_t after = at + name.size();
        if (!starts || after >= header.size() || header[after] != '=') {
            at = after;
            continue;
        }
        ++after;
        if (after < header.size() && header[after] == '"') {
            auto end = header.find('"', after + 1);
            return std::string(header.substr(after + 1, end - after - 1));
        }
        auto end = header.find(',', after);
        return std::string(header.substr(after, end == std::string_view::npos ? end : end - after));
    }
    return {};
}

}  // namespace

std::string md5_hex(std::string_view text) {
    // EVP_Digest sets length to the digest's real size, 16 bytes for MD5, which gives 32 hex
    // digits.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (same_name(key, name)) return value;
    return std::nullopt;
}

// With no '?', find returns npos and substr keeps the whole target.
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

HttpReply HttpReply::ok(std::string body, std::string content_type) {
    HttpReply reply;
    reply.body = std::move(body);
    reply.headers.emplace_back("Content-Type", std::move(content_type));
    return reply;
}

HttpReply HttpReply::status_only(int status, std::string body) {
    HttpReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

HttpReply HttpReply::redirect(int status, std::string location) {
    HttpReply reply;
    reply.status = status;
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
}

HttpReply HttpReply::stall() {
    HttpReply reply;
    // Nothing is written, and hold then keeps reading, so the client waits for a status line that
    // never comes.
    reply.cut_after = 0;
    reply.after = After::hold;
    return reply;
}

HttpReply HttpReply::headers_then_stall(std::uint64_t length, std::string first) {
    HttpReply reply;
    reply.content_length = length;
    reply.body = std::move(first);
    reply.after = After::hold;
    return reply;
}

HttpReply HttpReply::drop() {
    HttpReply reply;
    // Nothing is written and close then shuts down the sending side, so the client reads end of
    // stream where a response was expected.
    reply.cut_after = 0;
    reply.after = After::close;
    return reply;
}

struct ScriptedHttpServer::Impl {
    HttpRoute route;
    LoopbackServer server;
    mutable std::mutex mutex;
    std::vector<RecordedRequest> requests;

    Impl(HttpRoute r, const std::optional<TlsIdentity>& tls) : route(std::move(r)), server(tls) {}

    // The request is stored before the route runs, and the lock is released first, so a slow route
    // does not block requests() or request_count().
    HttpReply answer(RecordedRequest request) {
        {
            std::lock_guard lock(mutex);
            requests.push_back(request);
        }
        return route(request);
    }

    template <class Stream>
    asio::awaitable<void> serve(Stream& stream) {
        beast::flat_buffer buffer;
        // Each request gets a fresh parser, but the buffer carries over, so bytes read past one
        // request begin the next.
        for (;;) {
            http::request_parser<http::string_body> parser;
            // Limits of 1 MiB for headers and 4 GiB for the body keep large test uploads from
            // being rejected.
            parser.header_limit(1u << 20);
            parser.body_limit(std::uint64_t{1} << 32);
            auto [error, read] = co_await http::async_read(stream, buffer, parser, kAwait);
            if (error) co_return;
            const auto& request = parser.get();
            HttpReply reply = answer(record(request));
            if (!co_await deliver(stream, reply, request.method() == http::verb::head, request.keep_alive())) co_return;
        }
    }
};

ScriptedHttpServer::ScriptedHttpServer(HttpRoute route, std::optional<TlsIdentity> tls)
    : m_impl(std::make_unique<Impl>(std::move(route), tls)) {
    // The raw Impl pointer outlives every serve call because the destructor stops the server and
    // joins its thread before unique_ptr frees Impl.
    m_impl->server.start("test-http", [impl = m_impl.get()](auto& stream) { return impl->serve(stream); });
}

ScriptedHttpServer::~ScriptedHttpServer() { m_impl->server.stop(); }

std::uint16_t ScriptedHttpServer::port() const { return m_impl->server.port(); }

std::string ScriptedHttpServer::url(std::string_view path, std::string_view host) const {
    // host changes only the name in the URL; the server still listens on 127.0.0.1.
    return fmt::format("{}://{}:{}{}", m_impl->server.tls() ? "https" : "http", host, port(), path);
}

std::vector<RecordedRequest> ScriptedHttpServer::requests() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->requests;
}

std::size_t ScriptedHttpServer::request_count() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->requests.size();
}

std::size_t ScriptedHttpServer::connection_count() const { return m_impl->server.connections(); }
std::size_t ScriptedHttpServer::open_connections() const { return m_impl->server.open_connections(); }

std::string digest_challenge(std::string_view realm, std::string_view nonce) {
    return fmt::format("Digest realm=\"{}\", nonce=\"{}\", qop=\"auth\", algorithm=MD5", realm, nonce);
}

bool digest_authorized(const RecordedRequest& request, std::string_view user, std::string_view password,
                       std::string_view realm, std::string_view nonce) {
    auto header = request.header("authorization");
    if (!header || !header->starts_with("Digest ")) return false;
    const std::string& value = *header;
    if (digest_parameter(value, "username") != user || digest_parameter(value, "realm") != realm ||
        digest_parameter(value, "nonce") != nonce)
        return false;
    // The expected response is MD5(HA1:nonce:nc:cnonce:qop:HA2), with HA1 =
    // MD5(user:realm:password) and HA2 = MD5(method:uri), using the client's nc, cnonce and qop as
    // sent.
    const std::string ha1 = md5_hex(fmt::format("{}:{}:{}", user, realm, password));
    const std::string ha2 = md5_hex(fmt::format("{}:{}", request.method, digest_parameter(value, "uri")));
    const std::string expected = md5_hex(fmt::format("{}:{}:{}:{}:{}:{}", ha1, nonce, digest_parameter(value, "nc"),
                                                     digest_parameter(value, "cnonce"), digest_parameter(value, "qop"),
                                                     ha2));
    // The uri parameter must also equal the target actually requested, so a response computed for
    // another path is refused.
    return digest_parameter(value, "uri") == request.target && digest_parameter(value, "response") == expected;
}

}  // namespace quarn::testing
