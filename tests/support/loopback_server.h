#pragma once
// Inside the scripted servers only: an accept loop on 127.0.0.1, served by one named thread of
// its own, that hands every connection (after the TLS handshake when it speaks TLS) to a coroutine.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "core/thread.h"
#include "support/test_ca.h"

namespace quarn::testing::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
inline constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

class LoopbackServer {
public:
    using Plain = beast::tcp_stream;
    using Tls = ssl::stream<beast::tcp_stream>;

    explicit LoopbackServer(const std::optional<TlsIdentity>& tls) {
        if (tls) {
            m_ssl.emplace(ssl::context::tls_server);
            m_ssl->use_certificate_chain(asio::buffer(tls->certificate_pem));
            m_ssl->use_private_key(asio::buffer(tls->private_key_pem), ssl::context::pem);
        }
        tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
        m_acceptor.open(endpoint.protocol());
        m_acceptor.set_option(tcp::acceptor::reuse_address(true));
        m_acceptor.bind(endpoint);
        m_acceptor.listen();
        m_port = m_acceptor.local_endpoint().port();
    }
    ~LoopbackServer() { stop(); }

    // Starts serving: serve(stream) is a coroutine taking Plain& or Tls&.
    template <class Serve>
    void start(std::string thread_name, Serve serve) {
        asio::co_spawn(m_io, accept_loop(serve), asio::detached);
        m_thread = core::spawn_named_thread(thread_name, [this] { m_io.run(); });
    }

    // Ends every connection where it stands and joins the thread.
    void stop() {
        m_io.stop();
        if (m_thread.joinable()) m_thread.join();
    }

    std::uint16_t port() const { return m_port; }
    bool tls() const { return m_ssl.has_value(); }
    std::size_t connections() const { return m_connections.load(); }
    std::size_t open_connections() const { return m_open.load(); }

private:
    template <class Serve>
    asio::awaitable<void> accept_loop(Serve serve) {
        for (;;) {
            auto [error, socket] = co_await m_acceptor.async_accept(kAwait);
            if (error) co_return;
            ++m_connections;
            asio::co_spawn(m_io, connection(std::move(socket), serve), asio::detached);
        }
    }

    template <class Serve>
    asio::awaitable<void> connection(tcp::socket socket, Serve serve) {
        struct Open {
            std::atomic<std::size_t>& count;
            explicit Open(std::atomic<std::size_t>& c) : count(c) { ++count; }
            ~Open() { --count; }
        } open(m_open);
        try {
            if (m_ssl) {
                Tls stream(beast::tcp_stream(std::move(socket)), *m_ssl);
                auto [error] = co_await stream.async_handshake(ssl::stream_base::server, kAwait);
                if (error) co_return;  // the client refused the certificate
                co_await serve(stream);
            } else {
                Plain stream(std::move(socket));
                co_await serve(stream);
            }
        } catch (const std::exception&) {
            // A broken connection ends only itself.
        }
    }

    asio::io_context m_io{1};
    tcp::acceptor m_acceptor{m_io};
    std::optional<ssl::context> m_ssl;
    std::uint16_t m_port = 0;
    std::atomic<std::size_t> m_connections{0};
    std::atomic<std::size_t> m_open{0};
    std::thread m_thread;
};

// The TCP socket under either stream.
template <class Stream>
tcp::socket& socket_of(Stream& stream) {
    return beast::get_lowest_layer(stream).socket();
}

}  // namespace quarn::testing::detail
