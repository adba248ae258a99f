#include "gtk_host/loopback_media_server.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "core/thread.h"

namespace quarn::host::gtk {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

constexpr int kMostConnections = 32;
constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr auto kStopWait = std::chrono::seconds(5);
constexpr timeval kIdleTimeout{30, 0};

Result<std::string> random_token() {
    std::array<unsigned char, 32> bytes{};
    if (getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        return fail(os_error_text(errno));
    std::string token;
    for (unsigned char b : bytes) token += fmt::format("{:02x}", b);
    return token;
}

// Compares every byte of the prefix, so the time taken says nothing about the token.
bool has_prefix_constant_time(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    unsigned char differ = 0;
    for (std::size_t i = 0; i < prefix.size(); ++i) differ |= static_cast<unsigned char>(text[i] ^ prefix[i]);
    return differ == 0;
}

std::string_view reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        default: return "Internal Server Error";
    }
}

}  // namespace

struct LoopbackMediaServer::State {
    MediaHandler handler;
    std::string prefix;  // "/<token>/"
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread accept_thread;

    std::mutex mutex;
    std::condition_variable idle;
    std::set<int> open_sockets;
    bool stopping = false;

    void serve(tcp::socket& socket) {
        boost::beast::flat_buffer buffer;
        http::request_parser<http::empty_body> parser;
        parser.header_limit(kHeaderLimit);
        boost::system::error_code ec;
        http::read(socket, buffer, parser, ec);
        if (ec) return;
        const auto& request = parser.get();
        bool head = request.method() == http::verb::head;
        std::string_view target(request.target().data(), request.target().size());

        local_media::MediaResponse response;
        if (!head && request.method() != http::verb::get) {
            response.status = 405;
        } else if (has_prefix_constant_time(target, prefix)) {
            local_media::MediaHeaders headers;
            if (auto range = request.find(http::field::range); range != request.end())
                headers.emplace_back("range", std::string(range->value()));
            response = handler(target.substr(prefix.size() - 1), headers);
        }

        std::string head_text = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason_phrase(response.status));
        for (const auto& [name, value] : response.headers) head_text += fmt::format("{}: {}\r\n", name, value);
        if (!response.body) head_text += "content-length: 0\r\n";
        head_text += "connection: close\r\n\r\n";
        asio::write(socket, asio::buffer(head_text), ec);
        if (ec || head || !response.body) return;
        std::vector<char> chunk(kChunkBytes);
        while (true) {
            auto got = response.body->read(chunk);
            if (!got || *got == 0) return;  // a failing file ends the response short; the client sees it
            asio::write(socket, asio::buffer(chunk.data(), *got), ec);
            if (ec) return;
        }
    }

    void accept_loop(const std::shared_ptr<State>& self) {
        while (true) {
            tcp::socket socket(io);
            boost::system::error_code ec;
            acceptor.accept(socket, ec);
            std::unique_lock lock(mutex);
            if (stopping) return;
            if (ec) {
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            if (static_cast<int>(open_sockets.size()) >= kMostConnections) continue;  // closes the socket
            int fd = socket.native_handle();
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kIdleTimeout, sizeof kIdleTimeout);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kIdleTimeout, sizeof kIdleTimeout);
            open_sockets.insert(fd);
            lock.unlock();
            std::thread([self, socket = std::move(socket), fd]() mutable {
                core::run_guarded([&] { self->serve(socket); }, std::source_location::current());
                boost::system::error_code ignored;
                socket.shutdown(tcp::socket::shutdown_both, ignored);
                std::lock_guard done(self->mutex);
                self->open_sockets.erase(fd);
                socket.close(ignored);
                self->idle.notify_all();
            }).detach();
        }
    }
};

LoopbackMediaServer::LoopbackMediaServer(std::shared_ptr<State> state, std::string base_url)
    : m_state(std::move(state)), m_base_url(std::move(base_url)) {}

Result<std::unique_ptr<LoopbackMediaServer>> LoopbackMediaServer::start(MediaHandler handler) {
    auto token = TRY(random_token());
    auto state = std::make_shared<State>();
    state->handler = std::move(handler);
    state->prefix = fmt::format("/{}/", token);
    boost::system::error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    state->acceptor.open(endpoint.protocol(), ec);
    if (!ec) state->acceptor.bind(endpoint, ec);
    if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(fmt::format("media endpoint: {}", ec.message()));
    auto port = state->acceptor.local_endpoint().port();
    state->accept_thread = core::spawn_named_thread("quarn-media-http", [state] { state->accept_loop(state); });
    auto base = fmt::format("http://127.0.0.1:{}{}", port, state->prefix);
    return std::make_unique<LoopbackMediaServer>(std::move(state), std::move(base));
}

LoopbackMediaServer::~LoopbackMediaServer() {
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
        for (int fd : m_state->open_sockets) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(m_state->acceptor.native_handle(), SHUT_RDWR);  // wakes the blocked accept
    if (m_state->accept_thread.joinable()) m_state->accept_thread.join();
    boost::system::error_code ignored;
    m_state->acceptor.close(ignored);
    std::unique_lock lock(m_state->mutex);
    m_state->idle.wait_for(lock, kStopWait, [this] { return m_state->open_sockets.empty(); });
}

}  // namespace quarn::host::gtk
