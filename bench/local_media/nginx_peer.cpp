/*
 * Runs nginx as a child process that serves one folder on a loopback port, and stops it again in
 * the destructor. start picks a free port, writes a private configuration into the work folder,
 * spawns nginx with stdout and stderr sent to /dev/null, and then polls until a connection
 * succeeds, the child exits or ten seconds pass. The destructor signals the pid held in the peer,
 * and it does nothing when that pid is -1.
 */
#include "nginx_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace quarn::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Binding port 0 makes the kernel choose an unused port, which getsockname reads back; 0 is
// returned when either call fails, and start treats 0 as failure.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// A single connect attempt: success means nginx is already listening on the port.
bool accepts_connections(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// "daemon off" keeps nginx in the foreground, so the spawned pid is the master that the destructor
// signals.
void write_config(const fs::path& work, const fs::path& root, int port) {
    std::ofstream config(work / "nginx.conf");
    // As root the workers need a user of their own; otherwise the directive is ignored.
    config << "daemon off;\n"
           << (::geteuid() == 0 ? "user www-data www-data;\n" : "") << "worker_processes 1;\n"
           << fmt::format("pid {}/nginx.pid;\nerror_log {}/error.log;\n", work.string(), work.string())
           << "events { worker_connections 64; }\nhttp {\n  access_log off;\n  sendfile on;\n"
           << "  types { audio/wav wav; }\n";
    // Every temp path points inside work, so nginx writes nothing to its default directories.
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        config << fmt::format("  {}_temp_path {}/{}_temp;\n", temp, work.string(), temp);
    config << fmt::format("  server {{ listen 127.0.0.1:{}; root {}; }}\n}}\n", port, root.string());
}

}  // namespace

std::unique_ptr<NginxPeer> NginxPeer::start(const fs::path& work, const fs::path& root) {
    const int port = free_port();
    if (port == 0) return nullptr;
    write_config(work, root, port);
    std::vector<std::string> args{"nginx", "-p", work.string(), "-c", (work / "nginx.conf").string(),
                                  "-e", (work / "error.log").string()};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "nginx", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return nullptr;
    std::unique_ptr<NginxPeer> peer(new NginxPeer(pid, port));
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // If the child has not exited and the deadline has not passed, connects are retried every 10
    // ms.
    while (!accepts_connections(port)) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            // The child has already been reaped, so -1 stops the destructor, which runs when peer
            // is freed here, from signalling that pid.
            peer->m_pid = -1;
            return nullptr;
        }
        // On timeout peer still holds the live pid, so freeing it terminates the unresponsive
        // nginx.
        if (Clock::now() > deadline) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return peer;
}

NginxPeer::~NginxPeer() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    // SIGTERM gets five seconds, polled every 10 ms, before SIGKILL and a blocking wait.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The path is appended as given, so it needs its leading "/", as in "/meeting.wav".
std::string NginxPeer::url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", m_port, path); }

}  // namespace quarn::bench
