/*
 * Plain POSIX socket access for tests. The constructor tries one connect to the loopback port and
 * records the outcome. Both reads poll before each recv, so neither blocks waiting for data past
 * its limit. m_closed is set once a recv returns end of stream or an error.
 */
#include "support/raw_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quarn::testing {

RawConnection::RawConnection(std::uint16_t port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket or connect leaves connected() false, and any descriptor is still closed by
    // the destructor.
    m_connected = m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

RawConnection::~RawConnection() {
    if (m_fd >= 0) ::close(m_fd);
}

// MSG_NOSIGNAL stops a write to a closed peer from raising SIGPIPE, and the result is dropped.
void RawConnection::send(std::string_view bytes) { (void)!::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

std::string RawConnection::read_until_closed(std::chrono::milliseconds limit) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd wait{m_fd, POLLIN, 0};
        // 20 ms polls keep the loop checking the deadline even when nothing arrives.
        if (::poll(&wait, 1, 20) <= 0) continue;
        char buffer[65536];
        ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        // Zero and an error both count as the server having closed.
        if (n <= 0) {
            m_closed = true;
            break;
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

std::string RawConnection::read_some(std::size_t most, std::chrono::milliseconds limit) {
    pollfd wait{m_fd, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(limit.count())) <= 0) return "";
    std::string got(most, '\0');
    ssize_t n = ::recv(m_fd, got.data(), most, 0);
    if (n <= 0) {
        m_closed = true;
        return "";
    }
    got.resize(static_cast<std::size_t>(n));
    return got;
}

}  // namespace quarn::testing
