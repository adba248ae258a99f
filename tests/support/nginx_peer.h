#pragma once
// nginx on 127.0.0.1 serving one folder with sendfile and keep-alive: the yardstick for serving
// files and ranges, and a plain peer for downloads.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "support/process.h"

namespace quarn::testing {

class NginxPeer {
public:
    // Serves `root` from a private configuration under `work`; none when nginx cannot start. Run as
    // root, it opens root's folders and files to nginx's workers (www-data) for reading.
    static std::unique_ptr<NginxPeer> start(const std::filesystem::path& work, const std::filesystem::path& root);
    NginxPeer(const NginxPeer&) = delete;
    NginxPeer& operator=(const NginxPeer&) = delete;

    std::uint16_t port() const { return m_port; }
    std::string url(std::string_view path) const;

private:
    NginxPeer() = default;
    RunningProgram m_process;
    std::uint16_t m_port = 0;
};

}  // namespace quarn::testing
