#pragma once
// nginx on 127.0.0.1 serving one folder, as the yardstick for range serving; started and stopped
// by its own pid.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

namespace quarn::bench {

class NginxPeer {
public:
    // Serves `root` from a private configuration under `work`; none when nginx cannot start.
    static std::unique_ptr<NginxPeer> start(const std::filesystem::path& work, const std::filesystem::path& root);
    NginxPeer(const NginxPeer&) = delete;
    NginxPeer& operator=(const NginxPeer&) = delete;
    ~NginxPeer();

    std::string url(std::string_view path) const;

private:
    NginxPeer(pid_t pid, int port) : m_pid(pid), m_port(port) {}
    pid_t m_pid;
    int m_port;
};

}  // namespace quarn::bench
