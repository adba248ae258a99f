#include "http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

namespace quarn::storage::testing {
namespace {

constexpr int kPollMs = 20;
constexpr auto kRequestLimit = std::chrono::seconds(5);

// The request line's target; empty when no whole header block arrives in time.
std::string read_request_path(int fd) {
    std::string request;
    const auto deadline = std::chrono::steady_clock::now() + kRequestLimit;
    // Polling in kPollMs steps lets the loop recheck the kRequestLimit deadline, so a silent
    // client occupies the server for about 5 seconds at most.
    while (request.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd poll_fd{fd, POLLIN, 0};
        if (::poll(&poll_fd, 1, kPollMs) <= 0) continue;
        char buffer[2048];
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return {};
        request.append(buffer, static_cast<size_t>(got));
    }
    // The target lies between the first two spaces: "GET /a.wav HTTP/1.1" gives "/a.wav"; with
    // fewer than two spaces the result is empty.
    size_t start = request.find(' ');
    size_t end = start == std::string::npos ? start : request.find(' ', start + 1);
    return end == std::string::npos ? std::string() : request.substr(start + 1, end - start - 1);
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a peer that has closed into an error return instead of SIGPIPE, which
        // would end the test process; on any error the rest is dropped.
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
}

}  // namespace

Reply Reply::status(int code, std::string_view reason, std::string_view body, std::string_view content_type) {
    return {fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                        code, reason, content_type, body.size(), body)};
}

Reply Reply::redirect(std::string_view location) {
    return {fmt::format("HTTP/1.1 302 Found\r\nLocation: {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                        location)};
}

Reply Reply::chunked(std::string_view body) {
    // One chunk with its size in hex, then the zero-length last chunk: body "hello" gives
    // "5\r\nhello\r\n0\r\n\r\n".
    return {fmt::format("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                        body.size(), body)};
}

Reply Reply::headers_then_stall(std::size_t length) {
    // Only the 7 bytes of "partial" follow, so with length 100 the client waits for 93 bytes that
    // never come; hold keeps the socket open.
    return {fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\npartial", length), true};
}

HttpTestServer::HttpTestServer(Route route) : m_route(std::move(route)) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the kernel choose a free port, which getsockname reads back; if bind, listen or
    // getsockname fails, m_port stays 0.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(m_listener, 16) == 0 &&
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
}

HttpTestServer::~HttpTestServer() {
    // serve sees m_stop within one poll timeout; closing held sockets after the join means the
    // server thread no longer touches m_held.
    m_stop = true;
    m_thread.join();
    for (int fd : m_held) ::close(fd);
    ::close(m_listener);
}

std::string HttpTestServer::url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", m_port, path); }

void HttpTestServer::serve() {
    while (!m_stop) {
        pollfd poll_fd{m_listener, POLLIN, 0};
        if (::poll(&poll_fd, 1, kPollMs) <= 0) continue;
        int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::string path = read_request_path(client);
        // Counted even when the target came back empty, so requests() reflects every accepted
        // connection.
        ++m_requests;
        Reply reply = m_route(path);
        send_all(client, reply.raw);
        if (reply.hold) {
            m_held.push_back(client);
        } else {
            ::shutdown(client, SHUT_WR);
            ::close(client);
        }
    }
}

}  // namespace quarn::storage::testing
