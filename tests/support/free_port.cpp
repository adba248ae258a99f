#include "support/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace quarn::testing {

namespace {

// A socket bound to 127.0.0.1 at `port`, 0 for one of the system's choosing; its port, 0 on failure.
std::uint16_t bind_loopback(int fd, std::uint16_t port = 0) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname writes the bound address back into the same struct, which is how a request for
    // port 0 learns the port actually chosen.
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

}  // namespace

std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    std::uint16_t port = bind_loopback(fd);
    ::close(fd);
    return port;
}

SilentListener::SilentListener(std::uint16_t port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd >= 0) m_port = bind_loopback(m_fd, port);
    if (m_port != 0) ::listen(m_fd, 16);
}

SilentListener::~SilentListener() {
    if (m_fd >= 0) ::close(m_fd);
}

std::string SilentListener::url(std::string_view scheme) const {
    return fmt::format("{}://127.0.0.1:{}/", scheme, m_port);
}

}  // namespace quarn::testing
