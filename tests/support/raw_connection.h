#pragma once
// A bare TCP connection to a server on 127.0.0.1, for what a well-behaved client never sends.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarn::testing {

class RawConnection {
public:
    explicit RawConnection(std::uint16_t port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return m_connected; }
    void send(std::string_view bytes);
    // What arrives until the server closes the connection or the limit passes.
    std::string read_until_closed(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // One receive of at most `most` bytes, waiting up to the limit; "" when nothing came or the
    // server closed the connection (then closed() says so).
    std::string read_some(std::size_t most, std::chrono::milliseconds limit = std::chrono::seconds(5));
    bool closed() const { return m_closed; }

private:
    int m_fd = -1;
    bool m_connected = false;
    bool m_closed = false;
};

}  // namespace quarn::testing
