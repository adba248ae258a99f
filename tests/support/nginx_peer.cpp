#include "support/nginx_peer.h"

#include <unistd.h>

#include <fstream>

#include <fmt/format.h>

#include "support/free_port.h"

namespace quarn::testing {
namespace {

namespace fs = std::filesystem;

void write_config(const fs::path& work, const fs::path& root, std::uint16_t port) {
    std::ofstream config(work / "nginx.conf");
    // As root the workers need a user of their own; otherwise the directive is ignored.
    config << "daemon off;\n"
           << (::geteuid() == 0 ? "user www-data www-data;\n" : "") << "worker_processes 1;\n"
           << fmt::format("pid {}/nginx.pid;\nerror_log {}/error.log;\n", work.string(), work.string())
           // tcp_nopush stays off, as nginx ships: corked, each keep-alive answer's last partial
           // segment waits for the client's delayed ACK, some 40 ms a request on loopback.
           << "events { worker_connections 64; }\nhttp {\n  access_log off;\n  sendfile on;\n  tcp_nopush off;\n"
           << "  types { audio/wav wav; }\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        config << fmt::format("  {}_temp_path {}/{}_temp;\n", temp, work.string(), temp);
    config << fmt::format("  server {{ listen 127.0.0.1:{}; root {}; }}\n}}\n", port, root.string());
}

// As root the workers run as www-data: every folder from root up is made searchable and every
// file below it readable by others.
void open_to_workers(const fs::path& root) {
    if (::geteuid() != 0) return;
    constexpr auto searchable = fs::perms::others_read | fs::perms::others_exec | fs::perms::group_read |
                                fs::perms::group_exec;
    std::error_code ignored;
    for (fs::path dir = fs::absolute(root); dir != dir.root_path(); dir = dir.parent_path())
        fs::permissions(dir, searchable, fs::perm_options::add, ignored);
    for (const auto& entry : fs::recursive_directory_iterator(root, ignored))
        fs::permissions(entry.path(), entry.is_directory() ? searchable : fs::perms::others_read | fs::perms::group_read,
                        fs::perm_options::add, ignored);
}

}  // namespace

std::unique_ptr<NginxPeer> NginxPeer::start(const fs::path& work, const fs::path& root) {
    if (!program_on_path("nginx") && !fs::exists("/usr/sbin/nginx")) return nullptr;
    std::unique_ptr<NginxPeer> peer(new NginxPeer());
    peer->m_port = free_port();
    if (peer->m_port == 0) return nullptr;
    write_config(work, root, peer->m_port);
    open_to_workers(root);
    const std::string program = program_on_path("nginx") ? "nginx" : "/usr/sbin/nginx";
    peer->m_process.start({program, "-p", work.string(), "-c", (work / "nginx.conf").string(), "-e",
                           (work / "error.log").string()},
                          std::nullopt, std::chrono::milliseconds(0));
    if (!peer->m_process.wait_listening(peer->m_port, std::chrono::seconds(10))) return nullptr;
    return peer;
}

std::string NginxPeer::url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", m_port, path); }

}  // namespace quarn::testing
